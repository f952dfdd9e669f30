#pragma once

// What the adapter sends to the OpenCode server and reads from its replies: pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/conversation/decision.hpp"
#include "provider/provider.hpp"

namespace zorvane::provider::opencode {

/// "/session/<id><suffix>" with the id percent-encoded as one path segment.
std::string session_path(std::string_view session_id, std::string_view suffix = {});

/// "/session/<session>/permissions/<permission>", both ids percent-encoded as one segment.
std::string permission_path(std::string_view session_id, std::string_view permission_id);

/// The session id a value names: a string is itself the id; else the string "sessionID" or
/// "sessionId" (the first present); else, for a value without "type", the string "id".
std::optional<std::string> extract_session_id(const Json& value);

/// The sessions of a listing: the reply itself when it is an array, else its "sessions" or
/// "items" array; empty otherwise.
std::vector<Json> extract_session_list(const Json& reply);

/// One text part {"type": "text", "text"} per input item of type "text" whose text is not
/// blank, text unchanged, in order; other items are skipped.
Json build_parts(const Json& input);

/// The "model" of a message: a trimmed text that is a JSON object is that object; else it is
/// split at its first ":" (or, without one, its first "/") into {"providerID", "modelID"};
/// without either {"modelID"}. A blank text gives none.
std::optional<Json> parse_model_value(std::string_view text);

/// The body of a message: {"parts"}, with "model" when `model` parses and "agent" when given.
Json message_body(Json parts, const std::optional<std::string>& model,
                  const std::optional<std::string>& agent);

/// The server's word for a decision: "always", "once" or "reject".
std::string_view permission_reply(conversation::Decision decision);

/// The body answering a permission prompt: {"response": <the decision read deny by default
/// from `answer`>}, with the answer's "acceptSettings" as "remember" when present.
Json permission_reply_body(const Json& answer);

/// The failure a message reply reports in "info.error" (its "data.message", else its
/// "message", else its "name", else its text); none when it reports none.
std::optional<std::string> reply_error(const Json& reply);

/// "<code> <reason phrase>", with "<unknown status code>" for a code without a phrase.
std::string status_text(unsigned code);

}  // namespace zorvane::provider::opencode
