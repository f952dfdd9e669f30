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
  auto session = relay.store.new_session((*redeemed)->id, relay.settings.session_lifetime);
  if (!session) {
    refusal = storage_failure();
    return std::nullopt;
  }
  user = **redeemed;
  return auth::session_cookie_header(
      *session, static_cast<long>(relay.settings.session_lifetime.count()), relay.settings.tls);
}

}  // namespace

ServerReply signin(Relay& relay, const ServerRequest& request) {
  ServerReply refusal;
  const auto body = json_object_body(request, refusal);
  if (!body) return refusal;
  Fields fields(*body);
  const std::string code = fields.text("code", 256);
  if (fields.problem()) return error_reply(400, *fields.problem());
  // A browser's session is replaced only when its user said so: a link cannot switch the
  // browser to another account behind its back.
  const auto current = authenticate(relay, request);
  const bool replace = body->contains("replace") && body->at("replace") == true;
  if (current && current->session && !replace) {
    return json_reply(409,
                      Json{{"error", "already signed in"}, {"user", views::user(current->user)}});
  }
  storage::User user;
  const auto cookie = start_session(relay, request, code, user, refusal);
  if (!cookie) return refusal;
  if (current && current->session) {
    if (!relay.store.end_session(*auth::session_cookie(request))) return storage_failure();
    relay.connections.close_credential(current->key);
  }
  auto reply = json_reply(200, Json{{"user", views::user(user)}});
  reply.response.headers.push_back({"Set-Cookie", *cookie});
  return reply;
}

ServerReply signout(Relay& relay, const ServerRequest& request) {
  const auto caller = authenticate(relay, request);
  if (!caller || !caller->session) return error_reply(401, "no console session");
  if (!relay.store.end_session(*auth::session_cookie(request))) return storage_failure();
  relay.connections.close_credential(caller->key);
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
