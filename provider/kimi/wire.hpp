#pragma once

// The wire mode of a Kimi worker: JSON-RPC 2.0 messages, one compact object per line, in both
// directions. Everything here is a pure function of its arguments.

#include <optional>
#include <string>
#include <string_view>

#include "provider/conversation/decision.hpp"
#include "provider/event_builders.hpp"
#include "provider/kimi/kimi.hpp"
#include "runtime/child_process.hpp"

namespace zorvane::provider::kimi {

/// The text form of a JSON-RPC id: a string as it is, a number as its JSON text; nullopt for
/// any other value.
std::optional<std::string> json_id_to_string(const Json& id);

/// How a message read from a worker is handled.
enum class WireKind {
  Event,         ///< "method" "event": a progress event
  Request,       ///< "method" "request": the worker asks the agent something
  Notification,  ///< any other string "method"
  Reply,         ///< no string "method" but a usable "id": the answer to one of our messages
  Ignored,       ///< anything else, including values that are not objects
};

/// Classifies one message read from a worker.
WireKind classify_wire(const Json& message);

/// The "kimi/stream" fields of an Event or Notification message read as the line `raw`.
StreamFields notification_fields(const Json& message, std::string raw);

/// What a worker's request asks for, by its "type" in lower case.
enum class RequestKind {
  Approval,     ///< the type contains "approval"
  ToolCall,     ///< the type contains "toolcall"
  Unsupported,  ///< anything else
};

/// A worker's request as the agent reads it.
struct WireRequest {
  Json id;              ///< as received; answers echo it unchanged
  std::string id_text;  ///< json_id_to_string(id)
  std::string type;     ///< params "type" when a string, else empty; as received
  Json payload;         ///< params "payload", null when absent
  RequestKind kind = RequestKind::Unsupported;
};

/// Reads a Request message; nullopt when its "id" is unusable (it is then dropped unanswered).
std::optional<WireRequest> read_request(const Json& message);

/// The payload's "id" when it is a string, else `fallback`.
std::string payload_id(const Json& payload, std::string_view fallback);

/// How a worker answered a prompt.
struct PromptReply {
  std::string status;         ///< "error: <message>", the result's "status", or "finished"
  std::optional<Json> steps;  ///< the result's "steps" when an array
};

/// Reads a Reply message as the answer to a prompt.
PromptReply read_prompt_reply(const Json& message);

/// {"jsonrpc", "id": prompt_id, "method": "prompt", "params": {"user_input": text}}.
Json prompt_message(std::string_view prompt_id, std::string_view text);

/// {"jsonrpc", "id": id, "method": "cancel", "params": {}}.
Json cancel_message(std::string_view id);

/// {"jsonrpc", "id": request_id, "result": {"request_id": approval_id, "response": response}}.
Json approval_answer(const Json& request_id, std::string_view approval_id,
                     std::string_view response);

/// The answer refusing a tool call the agent cannot run.
Json tool_call_refusal(const Json& request_id, std::string_view tool_call_id);

/// The error answer to a request of a type the agent does not serve.
Json request_type_refusal(const Json& request_id);

/// One line of the wire (without its line feed): compact JSON, any text that is not valid
/// UTF-8 replaced by U+FFFD.
std::string wire_line(const Json& message);

/// The worker's word for a decision: "approve_for_session", "approve" or "reject".
std::string_view approval_response(conversation::Decision decision);

/// "<bin> --wire", then "--model", "--agent" and "--config-file" with the values given.
runtime::ProcessCommand worker_command(const KimiSettings& settings);

/// A start failure as the adapter reports it: a missing pipe becomes "failed to open kimi
/// stdin|stdout|stderr"; the operating system's start error stays as it is.
Error start_error(Error error);

/// How a worker ended: its exit status, or why waiting for it failed; "worker exited" when
/// there is no text.
std::string exit_text(const Result<runtime::ExitStatus>& status);

}  // namespace zorvane::provider::kimi
