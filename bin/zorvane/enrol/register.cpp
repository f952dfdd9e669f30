/*
 * Sends the agent's registration to the relay server. server_endpoint joins the configured server
 * with the API path, registration_body supplies the JSON, and register_agent posts both under the
 * configured bearer token.
 */
#include "bin/zorvane/enrol/register.hpp"

#include <nlohmann/json.hpp>

#include "runtime/net/client.hpp"

namespace zorvane::app {
namespace net = runtime::net;

std::string server_endpoint(std::string_view server, std::string_view path) {
  while (server.ends_with('/')) server.remove_suffix(1);
  std::string out(server);
  out += path;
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
  net::Client client;
  auto reply = co_await client.send(std::move(request));
  auto checked = net::require_success(std::move(reply), "agent register failed: ");
  if (!checked) co_return std::move(checked).error();
  co_return Result<void>{};
}

}  // namespace zorvane::app
