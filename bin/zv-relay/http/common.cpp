#include "bin/zv-relay/http/common.hpp"

#include "bin/zv-relay/auth/credentials.hpp"
#include "bin/zv-relay/views.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::zv_relay::http {

std::optional<Caller> authenticate(Relay& relay, const ServerRequest& request) {
  if (request.header("Authorization")) {
    const auto token = auth::bearer_token(request);
    if (!token) return std::nullopt;
    auto user = relay.store.user_for_token(*token);
    if (!user || !*user) return std::nullopt;
    return Caller{**user, false};
  }
  const auto cookie = auth::session_cookie(request);
  if (!cookie) return std::nullopt;
  auto user = relay.store.user_for_session(*cookie);
  if (!user || !*user) return std::nullopt;
  return Caller{**user, true};
}

ServerReply authentication_required() {
  return error_reply(401, "authentication required");
}

ServerReply too_many_attempts() {
  return error_reply(429, "too many attempts");
}

ServerReply storage_failure() {
  return error_reply(503, "storage unavailable");
}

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
