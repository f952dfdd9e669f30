/*
 * Holds the request vocabulary that the adapters share. It maps method names to Method, formats
 * the common error texts, and builds the answers of thread/list, thread/read, thread/resume,
 * turn/start and turn/interrupt as JSON objects.
 */
#include "provider/conversation/vocabulary.hpp"

#include <utility>

namespace zorvane::provider::conversation {

// Matching is exact and case-sensitive. Any other name, the empty one included, is
// Method::Unsupported.
Method parse_method(std::string_view method) {
  if (method == "thread/list") return Method::ThreadList;
  if (method == "thread/read") return Method::ThreadRead;
  if (method == "thread/resume") return Method::ThreadResume;
  if (method == "turn/start") return Method::TurnStart;
  if (method == "turn/interrupt") return Method::TurnInterrupt;
  return Method::Unsupported;
}

// Gives, for example, "turn already running for thread t1 (turnId=u7)". TurnTable::register_turn
// returns this error when the thread already has a running turn.
Error turn_already_running(std::string_view thread_id, std::string_view running_turn_id) {
  std::string message = "turn already running for thread ";
  message += thread_id;
  message += " (turnId=";
  message += running_turn_id;
  message += ')';
  return Error(std::move(message));
}

Error unsupported_method(std::string_view provider, std::string_view method) {
  std::string message = "unsupported method for ";
  message += provider;
  message += ": ";
  message += method;
  return Error(std::move(message));
}

// When string_param yields no "threadId", the error is kThreadIdRequired.
Result<std::string> require_thread_id(const Json& params) {
  auto thread_id = runtime::string_param(params, "threadId");
  if (!thread_id) return Error(std::string(kThreadIdRequired));
  return std::move(*thread_id);
}

Json thread_list_entry(std::string_view thread_id, std::string_view title,
                       std::string_view session_id, std::uint64_t created_ms,
                       std::string_view preview) {
  return Json{{"createdMs", created_ms},
              {"preview", preview},
              {"sessionId", session_id},
              {"threadId", thread_id},
              {"title", title}};
}

Json thread_read_answer(std::string_view thread_id, std::string_view session_id, Json turns,
                        bool memory) {
  return Json{{"memory", memory},
              {"sessionId", session_id},
              {"threadId", thread_id},
              {"turns", std::move(turns)}};
}

// A resume answers with the same fields as a read.
Json thread_resume_answer(std::string_view thread_id, std::string_view session_id, Json turns,
                          bool memory) {
  return thread_read_answer(thread_id, session_id, std::move(turns), memory);
}

Json turn_start_answer(std::string_view turn_id) {
  return Json{{"turnId", turn_id}};
}

// An interrupt of a turn that was not running still names the turn, with ok false and the
// kTurnNotActive warning.
Json interrupt_answer(bool was_running, std::string_view turn_id) {
  if (was_running) return Json{{"ok", true}, {"turnId", turn_id}};
  return Json{{"ok", false}, {"turnId", turn_id}, {"warning", kTurnNotActive}};
}

}  // namespace zorvane::provider::conversation
