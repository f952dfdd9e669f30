// Ending connections whose grant ended. Within the server, whatever ends a session, a token,
// an agent or a user closes its connections as it does so; the watcher covers the rest:
// sessions that expire, and the admin commands, which change the store from another process
// (SQLite's data_version tells the server when that happened).
#include "bin/zv-relay/sessions/grants.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <set>

#include "bin/zv-relay/sessions/connection.hpp"
#include "bin/zv-relay/sessions/sessions.hpp"

namespace zorvane::zv_relay::sessions {
namespace asio = boost::asio;

namespace {

/// How often expiries and the store's changes are looked at.
constexpr std::chrono::seconds kWatchPeriod{1};

/// Ends the connections of every grant that is no longer valid.
void recheck(Relay& relay) {
  std::set<std::string> credentials;
  std::set<std::pair<std::int64_t, std::string>> agents;
  for (auto& grant : relay.connections.grants()) {
    if (!grant.credential.empty()) credentials.insert(std::move(grant.credential));
    if (grant.agent_id) agents.emplace(grant.user_id, std::move(*grant.agent_id));
  }
  for (const auto& credential : credentials) {
    if (auto valid = relay.store.credential_valid(credential); valid && !*valid) {
      relay.connections.close_credential(credential);
    }
  }
  for (const auto& [user_id, agent_id] : agents) {
    if (auto agent = relay.store.find_agent(user_id, agent_id); agent && !*agent) {
      relay.connections.close_agent(user_id, agent_id);
    }
  }
}

}  // namespace

bool grant_valid(Relay& relay, const Grant& grant) {
  if (auto valid = relay.store.credential_valid(grant.credential); valid && !*valid) return false;
  if (!grant.agent_id) return true;
  auto agent = relay.store.find_agent(grant.user_id, *grant.agent_id);
  return !agent || agent->has_value();
}

std::uint64_t hold(Relay& relay, Grant grant, const std::shared_ptr<Connection>& connection) {
  // Recorded first, checked second: a revocation either sees the record or precedes the check.
  const Grant copy = grant;
  const std::uint64_t id = relay.connections.add(std::move(grant), connection);
  if (!grant_valid(relay, copy)) connection->revoked();
  return id;
}

asio::awaitable<void> watch_grants(Relay& relay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto seen = relay.store.data_version();
  for (;;) {
    timer.expires_after(kWatchPeriod);
    const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    relay.connections.close_expired(relay.store.now());
    auto version = relay.store.data_version();
    if (!version || (seen && *version == *seen)) continue;
    seen = std::move(version);
    recheck(relay);
  }
}

}  // namespace zorvane::zv_relay::sessions
