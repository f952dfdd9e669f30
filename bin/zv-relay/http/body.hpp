#pragma once

// JSON replies and the reading of JSON request bodies, shared by every endpoint.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/json.hpp"
#include "runtime/net/server.hpp"

namespace zorvane::zv_relay::http {

using runtime::Json;
using runtime::net::ServerReply;
using runtime::net::ServerRequest;

/// A JSON reply that no cache keeps.
ServerReply json_reply(unsigned status, const Json& body);
/// A refusal: `status` with {"error": message}.
ServerReply error_reply(unsigned status, std::string_view message);

/// The request's body when it is a JSON object sent as application/json; otherwise the
/// refusal to send (415 or 400) is stored in `refusal`.
std::optional<Json> json_object_body(const ServerRequest& request, ServerReply& refusal);

/// Reads string members of a JSON body, remembering the first problem: callers read every
/// member they need, then refuse with problem() if there is one.
class Fields {
 public:
  explicit Fields(const Json& body) : body_(body) {}
  /// A string member of at most `max_bytes` bytes; empty (and a problem) otherwise.
  std::string text(std::string_view key, std::size_t max_bytes);
  /// The same, where absence and null are allowed (nullopt).
  std::optional<std::string> optional_text(std::string_view key, std::size_t max_bytes);
  const std::optional<std::string>& problem() const { return problem_; }

 private:
  const Json& body_;
  std::optional<std::string> problem_;
};

}  // namespace zorvane::zv_relay::http
