#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zorvane::relay_link {

/// The id of a request when it is a non-negative whole number that fits 64 bits.
std::optional<std::uint64_t> request_id(const nlohmann::json& id);

/// What an opened message asks for, decided by its "method" (a string, else none) and "id"
/// (any value, null included; only a missing member is none).
enum class IncomingKind {
  Workspace,        ///< method "fs/..." with an id: answered by the workspace service
  Notification,     ///< a method without an id: the provider's notify, no reply
  ProviderRequest,  ///< any other method with an id: the provider's call, replied to
  Answer,           ///< no method, a numeric id: the provider's respond, no reply
  Ignored,          ///< no method and no numeric id
};

/// An opened message taken apart for handle_incoming.
struct Incoming {
  IncomingKind kind = IncomingKind::Ignored;
  std::string method;           ///< set for Workspace, Notification and ProviderRequest
  nlohmann::json id;            ///< as received, for Workspace and ProviderRequest
  nlohmann::json params;        ///< "params", null when absent
  std::uint64_t answer_id = 0;  ///< the id of an Answer
  nlohmann::json answer;        ///< an Answer's "result", else {"error": error}, else null
};

/// Takes an opened message apart; never fails (anything unusable is Ignored).
Incoming classify_incoming(nlohmann::json message);

/// The reply for request `id` from the value a provider call returned: a value that is
/// already a reply (an object with "result" or "error") gets "id" set to `id`; anything
/// else becomes {"id", "result"}.
nlohmann::json normalize_call_response(std::uint64_t id, nlohmann::json value);

}  // namespace zorvane::relay_link
