#include "bin/zv-relay/auth/credentials.hpp"
#include "bin/zv-relay/http/endpoints.hpp"
#include "bin/zv-relay/views.hpp"

namespace zorvane::zv_relay::http {
namespace {

/// Exchanges a one-time code for a new session: the session's cookie value, or the refusal.
/// The code is looked up before the failure count: a valid code works however many wrong
/// ones came from the same address, and only the wrong ones are answered 429 once too many.
std::optional<std::string> start_session(Relay& relay, const ServerRequest& request,
                                         std::string_view code, storage::User& user,
                                         ServerReply& refusal) {
  auto redeemed = relay.store.redeem_signin_code(code);
  if (!redeemed) {
    refusal = storage_failure();
    return std::nullopt;
  }
  if (!*redeemed) {
    const auto blocked = relay.failures.record_failure("signin:" + request.remote_address);
    refusal =
        blocked ? too_many_attempts(blocked) : error_reply(401, "invalid or expired sign-in code");
    return std::nullopt;
  }
  auto session = relay.store.new_session((*redeemed)->id, kSessionLifetime);
  if (!session) {
    refusal = storage_failure();
    return std::nullopt;
  }
  user = **redeemed;
  return auth::session_cookie_header(*session, static_cast<long>(kSessionLifetime.count()),
                                     relay.settings.tls);
}

}  // namespace

ServerReply signin_link(Relay& relay, const ServerRequest& request) {
  const auto code = request.query_value("code");
  if (!code) return error_reply(400, "missing code");
  ServerReply refusal;
  storage::User user;
  const auto cookie = start_session(relay, request, *code, user, refusal);
  if (!cookie) return refusal;
  runtime::net::ServerResponse response;
  response.status = 303;
  response.headers = {{"Location", "/"}, {"Set-Cookie", *cookie}, {"Cache-Control", "no-store"}};
  return ServerReply{std::move(response), {}};
}

ServerReply signin(Relay& relay, const ServerRequest& request) {
  ServerReply refusal;
  const auto body = json_object_body(request, refusal);
  if (!body) return refusal;
  Fields fields(*body);
  const std::string code = fields.text("code", 256);
  if (fields.problem()) return error_reply(400, *fields.problem());
  storage::User user;
  const auto cookie = start_session(relay, request, code, user, refusal);
  if (!cookie) return refusal;
  auto reply = json_reply(200, Json{{"user", views::user(user)}});
  reply.response.headers.push_back({"Set-Cookie", *cookie});
  return reply;
}

ServerReply signout(Relay& relay, const ServerRequest& request) {
  const auto caller = authenticate(relay, request);
  if (!caller || !caller->session) return error_reply(401, "no console session");
  if (!relay.store.end_session(*auth::session_cookie(request))) return storage_failure();
  auto reply = json_reply(200, Json::object());
  reply.response.headers.push_back(
      {"Set-Cookie", auth::clear_session_cookie_header(relay.settings.tls)});
  return reply;
}

ServerReply session(Relay& relay, const ServerRequest& request) {
  const auto caller = authenticate(relay, request);
  if (!caller) return authentication_required();
  return json_reply(200, Json{{"user", views::user(caller->user)}});
}

}  // namespace zorvane::zv_relay::http
