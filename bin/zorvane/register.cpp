/*
 * Registers the agent with the relay server. It builds the endpoint URL, posts the agent's
 * configuration as JSON with its token as bearer, and turns a non-success status into an error
 * message that names the status and the body.
 */
#include "bin/zorvane/register.hpp"

#include <nlohmann/json.hpp>

#include "runtime/net/client.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::app {
namespace net = runtime::net;

std::string server_endpoint(std::string_view server, std::string_view path) {
  while (server.ends_with('/')) server.remove_suffix(1);
  std::string out(server);
  out += path;
  return out;
}

std::string failed_status_message(std::string_view prefix, const net::Status& status,
                                  std::string_view body) {
  std::string out(prefix);
  out += status.describe();
  out += ' ';
  // The body is decoded lossily, so invalid UTF-8 in a response cannot break the message text.
  out += runtime::utf8_lossy(body);
  return out;
}

nlohmann::json registration_body(const config::AgentConfig& config) {
  return {{"agentId", config.agent_id},
          {"machineId", config.machine_id},
          {"name", config.name},
          {"pairingKey", config.pairing_key},
          {"server", config.server}};
}

boost::asio::awaitable<Result<void>> register_agent(const config::AgentConfig& config) {
  net::Request request;
  request.method = net::Method::Post;
  request.url = server_endpoint(config.server, "/api/agent/register");
  request.bearer = config.token;
  request.json(registration_body(config));
  // A fresh client is used for each registration; a transport failure returns its error before any
  // status is checked.
  net::Client client;
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return std::move(reply).error();
  if (!reply->status.success()) {
    co_return Error(failed_status_message("agent register failed: ", reply->status, reply->body));
  }
  co_return Result<void>{};
}

}  // namespace zorvane::app
