#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "provider/provider.hpp"

namespace zorvane::provider::codex {

/// How a message read from the app-server is routed.
enum class MessageKind {
  ServerRequest,  ///< a request of the app-server: string "method" and a numeric id
  Response,       ///< an answer to one of our requests: numeric id, no string "method"
  Notification,   ///< string "method" and no numeric id
  Unknown,        ///< anything else, including values that are not objects
};

struct Classified {
  MessageKind kind = MessageKind::Unknown;
  std::uint64_t id = 0;  ///< meaningful for ServerRequest and Response only
};

/// The message's "id" when it is a non-negative integer that fits 64 bits.
std::optional<std::uint64_t> message_id(const Json& message);

/// Classifies one app-server message; a numeric id with a non-string "method" is a response.
Classified classify_message(const Json& message);

/// The provider event a message other than a matched response becomes.
Json event_for(MessageKind kind, Json message);

/// One line of the app-server's output, decoded: either a response for the request waiting
/// for `response_id` (`response` is the message), or an event to publish.
struct OutputLine {
  std::optional<std::uint64_t> response_id;
  Json response;
  Event event;
};

/// Decodes one non-blank output line. A line that is not valid UTF-8 or not JSON becomes a
/// "parse_error" event whose "raw" has each invalid sequence replaced by U+FFFD.
OutputLine decode_output_line(std::string_view line);

/// {"id": id, "method": method, "params": params}.
Json request_message(std::uint64_t id, std::string_view method, Json params);
/// {"method": method, "params": params}.
Json notification_message(std::string_view method, Json params);
/// {"id": id, "result": result}.
Json response_message(std::uint64_t id, Json result);

/// One line of the wire format (without its line feed): compact JSON, any text that is not
/// valid UTF-8 replaced by U+FFFD.
std::string serialize_line(const Json& message);

/// True when `params` names a model: a "model" string that is not blank.
bool has_model(const Json& params);

/// A copy of an object `params` with "model" set; any other value comes back unchanged.
Json with_model(Json params, const std::string& model);

/// The model a "model/list" response offers: the first "isDefault" entry's "id" (else its
/// "model"), otherwise the first entry naming one; follows up to five nested "result" objects.
std::optional<std::string> pick_model_from_list(const Json& response);

}  // namespace zorvane::provider::codex
