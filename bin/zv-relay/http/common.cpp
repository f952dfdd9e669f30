/*
 * Identifies the caller of a request and builds the refusals that endpoints share. authenticate
 * returns a Caller from a bearer token or the session cookie, and the other functions give fixed
 * error replies through error_reply.
 */
#include "bin/zv-relay/http/common.hpp"

#include "bin/zv-relay/auth/credentials.hpp"
#include "bin/zv-relay/views.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::zv_relay::http {

std::optional<Caller> authenticate(Relay& relay, const ServerRequest& request) {
  // Once an Authorization header is present, the cookie is never consulted, even when the header
  // holds no usable bearer token.
  if (request.header("Authorization")) {
    const auto token = auth::bearer_token(request);
    if (!token) return std::nullopt;
    auto found = relay.store.find_token(*token);
    // A store failure and an unknown token both give nullopt, so endpoints answer 401 in either
    // case.
    if (!found || !*found) return std::nullopt;
    auto& credential = **found;
    // A token caller carries no expiry; only sessions pass on expires_at.
    return Caller{std::move(credential.user), false, std::move(credential.key),
                  std::move(credential.id), std::nullopt};
  }
  const auto cookie = auth::session_cookie(request);
  if (!cookie) return std::nullopt;
  auto found = relay.store.find_session(*cookie);
  if (!found || !*found) return std::nullopt;
  auto& credential = **found;
  return Caller{std::move(credential.user), true, std::move(credential.key),
                std::move(credential.id), credential.expires_at};
}

ServerReply authentication_required() {
  return error_reply(401, "authentication required");
}

ServerReply too_many_attempts(std::optional<std::chrono::seconds> retry_after) {
  auto reply = error_reply(429, "too many attempts");
  if (retry_after) {
    reply.response.headers.push_back({"Retry-After", std::to_string(retry_after->count())});
  }
  return reply;
}

ServerReply storage_failure() {
  return error_reply(503, "storage unavailable");
}

// Only ForeignOwner and TooManyAgents refuse; Claimed, and any value the switch does not list,
// gives nullopt.
std::optional<ServerReply> claim_refusal(storage::AgentClaim claim) {
  switch (claim) {
    case storage::AgentClaim::ForeignOwner:
      return error_reply(403, "agent belongs to another user");
    case storage::AgentClaim::TooManyAgents:
      return error_reply(403, "too many agents: remove one or raise --max-agents-per-user");
    case storage::AgentClaim::Claimed:
      break;
  }
  return std::nullopt;
}

}  // namespace zorvane::zv_relay::http
