/*
 * Sorts an opened JSON message into the kind handle_incoming acts on, and shapes provider call
 * results into replies. The kind depends on whether "method" is a string and whether "id" is
 * present.
 */
#include "bin/zorvane/relay_link/incoming.hpp"

#include <utility>

namespace zorvane::relay_link {
using Json = nlohmann::json;

std::optional<std::uint64_t> request_id(const Json& id) {
  // Only unsigned integers pass: 7 gives 7, while -1 and 1.5 give none.
  if (!id.is_number_unsigned()) return std::nullopt;
  return id.get<std::uint64_t>();
}

Incoming classify_incoming(Json message) {
  Incoming out;
  if (!message.is_object()) return out;
  bool has_method = false;
  bool has_id = false;
  if (auto it = message.find("method"); it != message.end() && it->is_string()) {
    out.method = it->get<std::string>();
    has_method = true;
  }
  if (auto it = message.find("id"); it != message.end()) {
    out.id = *it;
    has_id = true;
  }
  if (auto it = message.find("params"); it != message.end()) out.params = std::move(*it);

  if (has_method) {
    if (!has_id) {
      out.kind = IncomingKind::Notification;
    } else if (out.method.size() >= 3 && out.method.starts_with("fs/")) {
      out.kind = IncomingKind::Workspace;
    } else {
      out.kind = IncomingKind::ProviderRequest;
    }
    return out;
  }
  const auto n = has_id ? request_id(out.id) : std::nullopt;
  // Returns a fresh Incoming, so params that were read earlier do not leak into an Ignored result.
  if (!n) return Incoming{};
  out.kind = IncomingKind::Answer;
  out.answer_id = *n;
  out.id = nullptr;
  out.params = nullptr;
  if (auto it = message.find("result"); it != message.end()) {
    out.answer = std::move(*it);
  } else if (auto err = message.find("error"); err != message.end()) {
    out.answer = Json{{"error", std::move(*err)}};
  }
  return out;
}

Json normalize_call_response(std::uint64_t id, Json value) {
  if (value.is_object() && (value.contains("result") || value.contains("error"))) {
    // Overwrites any id the provider put in its reply with the request's own id.
    value["id"] = id;
    return value;
  }
  return Json{{"id", id}, {"result", std::move(value)}};
}

}  // namespace zorvane::relay_link
