/*
 * Keeps the relay's open connections in a map keyed by id under one mutex, each entry holding the
 * grant it was opened with and a weak pointer to the connection. add hands out ids and remove
 * drops an entry by id. Every close_ function goes through close_if, which erases each matching
 * entry and then tells each connection still alive that it was revoked.
 */
#include "bin/zv-relay/sessions/open_connections.hpp"

#include "bin/zv-relay/sessions/connection.hpp"

namespace zorvane::zv_relay::sessions {

std::uint64_t OpenConnections::add(Grant grant, const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and only grow, so a removed id is not handed out again and a late remove()
  // cannot drop a newer entry.
  const std::uint64_t id = next_id_++;
  entries_.emplace(id, Entry{std::move(grant), connection});
  return id;
}

void OpenConnections::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

template <class Match>
std::size_t OpenConnections::close_if(Match match) {
  std::vector<std::shared_ptr<Connection>> closing;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (!match(it->second.grant)) {
        ++it;
        continue;
      }
      // An entry whose connection is already destroyed is still erased but not counted, so the
      // result counts only connections actually told to end.
      if (auto connection = it->second.connection.lock()) closing.push_back(std::move(connection));
      it = entries_.erase(it);
    }
  }
  for (const auto& connection : closing) connection->revoked();
  return closing.size();
}

std::size_t OpenConnections::close_credential(std::string_view credential) {
  return close_if([&](const Grant& g) { return g.credential == credential; });
}

std::size_t OpenConnections::close_user(std::int64_t user_id) {
  return close_if([&](const Grant& g) { return g.user_id == user_id; });
}

std::size_t OpenConnections::close_agent(std::int64_t user_id, std::string_view agent_id) {
  return close_if([&](const Grant& g) { return g.user_id == user_id && g.agent_id == agent_id; });
}

std::size_t OpenConnections::close_expired(storage::Millis now) {
  // A grant with no expires_at never matches; one expiring exactly at now does.
  return close_if([&](const Grant& g) { return g.expires_at && *g.expires_at <= now; });
}

std::vector<Grant> OpenConnections::grants() const {
  std::lock_guard lock(mutex_);
  std::vector<Grant> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry.grant);
  return out;
}

}  // namespace zorvane::zv_relay::sessions
