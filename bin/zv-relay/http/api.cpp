/*
 * Dispatches every HTTP request of the relay. route first checks the Host header against
 * relay.site for every path, then checks the Origin for paths under "/api/". It then either hands
 * the request to the static file server or looks it up in kEndpoints by exact path and method.
 * handle_request adds two headers to each reply except a WebSocket upgrade and logs every reply
 * with status 400 or above. serve_request only wraps it for the coroutine server.
 */
#include "bin/zv-relay/http/api.hpp"

#include <array>

#include "bin/zv-relay/auth/credentials.hpp"
#include "bin/zv-relay/http/endpoints.hpp"
#include "bin/zv-relay/http/static_files.hpp"
#include "bin/zv-relay/log.hpp"

namespace zorvane::zv_relay::http {
namespace asio = boost::asio;

namespace {

struct Endpoint {
  std::string_view method;
  std::string_view path;
  ServerReply (*handle)(Relay&, const ServerRequest&);
};

// Paths are matched exactly. Two entries may share a path under different methods, which is why
// route keeps scanning after a path match.
constexpr std::array kEndpoints = {
    Endpoint{"POST", "/api/device/start", device_start},
    Endpoint{"GET", "/api/device/poll", device_poll},
    Endpoint{"POST", "/api/device/approve", device_approve},
    Endpoint{"POST", "/api/signin", signin},
    Endpoint{"POST", "/api/signout", signout},
    Endpoint{"GET", "/api/session", session},
    Endpoint{"POST", "/api/agent/register", agent_register},
    Endpoint{"GET", "/api/agents", agents_list},
    Endpoint{"POST", "/api/agents/provider", agent_provider},
    Endpoint{"POST", "/api/notifications/emit", notification_emit},
    Endpoint{"GET", "/api/notifications", notifications_list},
    Endpoint{"POST", "/api/notifications/ack", notifications_ack},
    Endpoint{"GET", "/api/relay", relay_socket},
    Endpoint{"GET", "/api/account", account},
    Endpoint{"POST", "/api/sessions/revoke", sessions_revoke},
    Endpoint{"POST", "/api/tokens/revoke", tokens_revoke},
    Endpoint{"POST", "/api/agents/remove", agents_remove},
};

ServerReply route(Relay& relay, const ServerRequest& request) {
  // A page of another site whose name was made to resolve to this relay reaches it with its
  // own name in Host: answering it would make that page same-origin with the relay.
  const auto host = request.header("Host");
  // A missing Host is refused the same way as a foreign one, and this check runs before static
  // files are served too.
  if (!host || !relay.site.host_allowed(*host)) return error_reply(421, "unknown host");
  // The prefix test requires the trailing slash, so "/api" itself is served as a static file.
  const bool api = request.path.rfind("/api/", 0) == 0;
  if (api && !auth::origin_allowed(request, relay.site)) {
    return error_reply(403, "forbidden origin");
  }
  // The sign-in link "/signin?code=" is the console's page like any other route: its script
  // signs in with a POST of the code, which no other site can make.
  if (!api) return relay.static_files.serve(request);

  bool path_known = false;
  for (const auto& endpoint : kEndpoints) {
    if (endpoint.path != request.path) continue;
    path_known = true;
    if (endpoint.method == request.method) return endpoint.handle(relay, request);
  }
  // Example: GET /api/signin finds the path only under POST, so 405; GET /api/nothing gives 404.
  return path_known ? error_reply(405, "method not allowed") : error_reply(404, "not found");
}

void log_refused_request(const ServerRequest& request,
                         const runtime::net::ServerResponse& response) {
  std::string line = "refused " + log_value(request.method, 16) + " " + log_value(request.path) +
                     " from " + log_value(request.remote_address, 64) + ": " +
                     std::to_string(response.status);
  // Only the "error" member of a JSON reply is added; a body that is not JSON adds nothing.
  if (const auto body = runtime::parse_json(response.body)) {
    if (auto message = runtime::string_param(*body, "error")) line += " " + log_value(*message);
  }
  log_refusal(line);
}

}  // namespace

ServerReply handle_request(Relay& relay, const ServerRequest& request) {
  ServerReply reply = route(relay, request);
  // A reply carrying a session is an accepted WebSocket upgrade; it is returned untouched, neither
  // given headers nor logged.
  if (reply.session) return reply;
  auto& headers = reply.response.headers;
  headers.push_back({"X-Content-Type-Options", "nosniff"});
  headers.push_back({"Referrer-Policy", "no-referrer"});
  if (reply.response.status >= 400) log_refused_request(request, reply.response);
  return reply;
}

asio::awaitable<ServerReply> serve_request(Relay& relay, ServerRequest request) {
  co_return handle_request(relay, request);
}

}  // namespace zorvane::zv_relay::http
