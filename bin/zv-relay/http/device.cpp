/*
 * Device login endpoints. A device starts a login and gets a device code and a user code, then
 * polls with the device code while a signed-in console user approves the user code. Three limiters
 * guard them: starts per remote address, unknown polls per address, and failed approvals per user.
 * The store holds the codes and decides whether a start is accepted, what a poll returns, and
 * which device an approval names.
 */
#include "bin/zv-relay/auth/secrets.hpp"
#include "bin/zv-relay/http/endpoints.hpp"

namespace zorvane::zv_relay::http {

ServerReply device_start(Relay& relay, const ServerRequest& request) {
  ServerReply refusal;
  const auto body = json_object_body(request, refusal);
  if (!body) return refusal;
  Fields fields(*body);
  const auto name = fields.optional_text("name", 256);
  if (fields.problem()) return error_reply(400, *fields.problem());
  const std::string key = "device-start:" + request.remote_address;
  // Every issued code is recorded on this key after a successful start, so the limit counts codes
  // handed out, not errors. Starts refused for storage or a full queue are not counted.
  if (relay.device_starts.blocked(key)) {
    return error_reply(429, "too many device codes from this address; try again later");
  }

  const auto lifetime = relay.settings.device_code_lifetime;
  auto started = relay.store.start_device(name.value_or(std::string()), lifetime);
  if (!started) return storage_failure();
  // An inner nullopt means the store would not start another waiting code; this is reported as
  // 503, not 429.
  if (!*started) return error_reply(503, "too many device codes are waiting; try again later");
  relay.device_starts.record_failure(key);
  const auto& code = **started;
  return json_reply(200, Json{{"deviceCode", code.device_code},
                              {"userCode", code.user_code},
                              {"verificationUrl", relay.settings.public_url + "/device"},
                              {"expiresIn", lifetime.count()},
                              {"interval", kPollInterval}});
}

ServerReply device_poll(Relay& relay, const ServerRequest& request) {
  const auto code = request.query_value("device_code");
  if (!code) return error_reply(400, "missing device_code");
  // A known code is answered whatever the address's failures: only unknown codes count.
  auto outcome = relay.store.poll_device(*code);
  if (!outcome) return storage_failure();
  switch (outcome->status) {
    case storage::PollStatus::Pending:
      return json_reply(200, Json{{"status", "pending"}, {"interval", kPollInterval}});
    case storage::PollStatus::Approved:
      return json_reply(200, Json{{"status", "approved"}, {"token", *outcome->token}});
    case storage::PollStatus::Consumed:
      return json_reply(200, Json{{"status", "consumed"}});
    case storage::PollStatus::Expired:
      return json_reply(200, Json{{"status", "expired"}});
    case storage::PollStatus::NotFound:
      break;
  }
  // The failure is recorded first. record_failure returns a wait when the address is now blocked,
  // and the 429 carries it as Retry-After.
  if (const auto blocked = relay.failures.record_failure("poll:" + request.remote_address)) {
    return too_many_attempts(blocked);
  }
  return json_reply(200, Json{{"status", "not_found"}});
}

ServerReply device_approve(Relay& relay, const ServerRequest& request) {
  const auto caller = authenticate(relay, request);
  if (!caller) return authentication_required();
  // Approval needs a console session, so an access token cannot approve further devices.
  if (!caller->session) return error_reply(403, "a console session is required");
  // User codes are short enough to guess: a user's failures block that user's approvals
  // before the code is looked up. Only the user's own sessions count, so no address (shared
  // by everyone behind one proxy) can block other users.
  const std::string user_key = "approve-user:" + std::to_string(caller->user.id);
  // The block is checked before the body is read, so a blocked user is refused whatever code is
  // sent.
  if (const auto blocked = relay.failures.blocked(user_key)) return too_many_attempts(blocked);

  ServerReply refusal;
  const auto body = json_object_body(request, refusal);
  if (!body) return refusal;
  Fields fields(*body);
  const std::string typed = fields.text("userCode", 64);
  if (fields.problem()) return error_reply(400, *fields.problem());

  std::optional<std::string> name;
  // A code that does not normalize never reaches the store but still counts as a failure below.
  if (const auto user_code = auth::normalize_user_code(typed)) {
    // nullopt from the store is a failure (503); an inner nullopt means no code matched and leaves
    // name empty.
    auto approved = relay.store.approve_device(*user_code, caller->user.id);
    if (!approved) return storage_failure();
    name = std::move(*approved);
  }
  if (!name) {
    // The returned wait is ignored here, so a block takes effect from the user's next approval.
    relay.failures.record_failure(user_key);
    return error_reply(404, "unknown or expired code");
  }
  return json_reply(200, Json{{"approved", true}, {"name", *name}});
}

}  // namespace zorvane::zv_relay::http
