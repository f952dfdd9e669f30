#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "bin/zv-relay/http/body.hpp"
#include "bin/zv-relay/relay.hpp"
#include "runtime/json.hpp"
#include "runtime/net/server.hpp"

namespace zorvane::zv_relay::http {

/// Who a request is made for.
struct Caller {
  storage::User user;
  /// True for a console session cookie, false for an access token.
  bool session = false;
  /// The credential's key, public id and expiry (storage::Credential).
  std::string key;
  std::string id;
  std::optional<storage::Millis> expires_at;
};

/// The caller by "Authorization: Bearer" or, without that header, by the session cookie;
/// nullopt when neither names a user.
std::optional<Caller> authenticate(Relay& relay, const ServerRequest& request);

/// The 401 refusal of a request without valid credentials.
ServerReply authentication_required();

/// The 429 refusal of a key with too many failures, with "Retry-After" when `retry_after` is
/// given.
ServerReply too_many_attempts(std::optional<std::chrono::seconds> retry_after = std::nullopt);

/// The 503 reply when the store failed.
ServerReply storage_failure();

/// The refusal of an agent the store would not record for the caller (403), if any.
std::optional<ServerReply> claim_refusal(storage::AgentClaim claim);

}  // namespace zorvane::zv_relay::http
