#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "provider/provider.hpp"
#include "runtime/json.hpp"

namespace zorvane::provider::conversation {

/// The requests a conversation adapter serves; anything else is Unsupported.
enum class Method { ThreadList, ThreadRead, ThreadResume, TurnStart, TurnInterrupt, Unsupported };

/// Classifies a method name, compared as a whole string.
Method parse_method(std::string_view method);

inline constexpr std::string_view kThreadIdRequired = "threadId required";
inline constexpr std::string_view kInputRequired = "input required";
inline constexpr std::string_view kInputTextRequired = "input text required";
inline constexpr std::string_view kTurnIdOrThreadIdRequired = "turnId or threadId required";
inline constexpr std::string_view kTurnNotActive = "turn not active";

/// "turn already running for thread <thread_id> (turnId=<running_turn_id>)".
Error turn_already_running(std::string_view thread_id, std::string_view running_turn_id);

/// "unsupported method for <provider>: <method>".
Error unsupported_method(std::string_view provider, std::string_view method);

/// The string "threadId" of params, or Error("threadId required").
Result<std::string> require_thread_id(const Json& params);

/// One element of a "thread/list" answer; `preview` is the thread's first prompt, "" when
/// it is not known.
Json thread_list_entry(std::string_view thread_id, std::string_view title,
                       std::string_view session_id, std::uint64_t created_ms,
                       std::string_view preview = {});

/// {"threadId", "sessionId", "turns", "memory"}: the thread's turns with their items, and
/// whether a turn knows the turns before it.
Json thread_read_answer(std::string_view thread_id, std::string_view session_id, Json turns,
                        bool memory);

/// The answer to "thread/resume": the same as thread_read_answer.
Json thread_resume_answer(std::string_view thread_id, std::string_view session_id, Json turns,
                          bool memory);

/// {"turnId": turn_id}.
Json turn_start_answer(std::string_view turn_id);

/// {"ok": true, "turnId"} when the turn was running, otherwise
/// {"ok": false, "warning": "turn not active", "turnId"}.
Json interrupt_answer(bool was_running, std::string_view turn_id);

}  // namespace zorvane::provider::conversation
