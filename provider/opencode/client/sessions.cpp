/*
 * Maps threads to OpenCode sessions and answers thread list, read and resume. ensure_session uses
 * the recorded session, otherwise asks the server for a session with the thread's id, otherwise
 * creates one, and records the pairing. list_threads reads the server's sessions and registers
 * unseen ones as threads of their own; when that yields nothing it falls back to the core's list.
 * read_thread builds turns from the server's messages, or from the transcript when those cannot be
 * read, with the running turn patched in.
 */
#include "provider/opencode/client/sessions.hpp"

#include <utility>

#include "provider/conversation/vocabulary.hpp"
#include "provider/opencode/client/turn_items.hpp"
#include "provider/opencode/protocol.hpp"
#include "runtime/json.hpp"

namespace zorvane::provider::opencode {
namespace asio = boost::asio;
namespace net = runtime::net;

namespace {

constexpr std::string_view kUntitled = "New session - ";

/// The reply's body as JSON, or null when it is not JSON.
Json body_json(const net::Response& reply) {
  auto parsed = runtime::parse_json(reply.body);
  // With null, the extract_ helpers find no id and no sessions.
  return parsed ? std::move(*parsed) : Json(nullptr);
}

asio::awaitable<std::optional<std::string>> get_session(Backend& backend,
                                                        const std::string& thread_id) {
  auto reply = co_await backend.send(backend.request(net::Method::Get, session_path(thread_id)));
  // Any failure, including a missing session, reads as no such session, and the caller then
  // creates one.
  if (!reply || !reply->status.success()) co_return std::nullopt;
  // A 2xx body without an id takes the thread id as the session id.
  co_return extract_session_id(body_json(*reply)).value_or(thread_id);
}

asio::awaitable<Result<std::string>> create_session(Backend& backend) {
  net::Request request = backend.request(net::Method::Post, "/session");
  request.json(Json::object());
  auto reply = net::require_success(co_await backend.send(std::move(request)),
                                    "opencode session creation failed: ");
  if (!reply) co_return std::move(reply).error();
  if (auto id = extract_session_id(body_json(*reply))) co_return std::move(*id);
  // A 2xx reply without a session id is an error, not a new session.
  co_return Error("missing session id");
}

/// The thread's turns as the server keeps them (a running turn under its own id), else as the
/// transcript has them.
asio::awaitable<Json> thread_turns(Backend& backend, const std::string& thread_id,
                                   const std::string& session_id) {
  std::optional<Json> messages = co_await session_messages(backend, session_id);
  if (!messages) co_return backend.core().transcript().turns(thread_id);
  Json turns = history_turns(*messages);
  // The last history turn is taken as the running one: it gets the active turn's id and
  // in-progress status, and its error is cleared. With no history turns, nothing is patched.
  if (auto running = backend.core().turns().active_turn(thread_id); running && !turns.empty()) {
    turns.back()["id"] = *running;
    turns.back()["status"] = conversation::kTurnInProgress;
    turns.back()["error"] = nullptr;
  }
  co_return turns;
}

}  // namespace

asio::awaitable<Result<std::string>> ensure_session(Backend& backend,
                                                    const std::string& thread_id) {
  // A recorded pairing is used without any request to the server.
  if (auto record = backend.core().threads().find(thread_id)) co_return record->session_id;
  std::optional<std::string> session = co_await get_session(backend, thread_id);
  if (!session) {
    auto created = co_await create_session(backend);
    if (!created) co_return std::move(created).error();
    session = std::move(*created);
  }
  backend.register_thread(thread_id, *session);
  // A racing call may have recorded its own session first: every caller gets the recorded one.
  if (auto record = backend.core().threads().find(thread_id)) co_return record->session_id;
  co_return std::move(*session);
}

asio::awaitable<Json> list_threads(Backend& backend) {
  Json threads = Json::array();
  auto reply = co_await backend.send(backend.request(net::Method::Get, "/session"));
  if (reply && reply->status.success()) {
    for (const Json& session : extract_session_list(body_json(*reply))) {
      const std::optional<std::string> session_id = extract_session_id(session);
      if (!session_id) continue;
      // An unseen session becomes a thread with the same id and is registered, so later events and
      // reads find it.
      std::optional<std::string> thread_id = backend.thread_of_session(*session_id);
      if (!thread_id) {
        backend.register_thread(*session_id, *session_id);
        thread_id = session_id;
      }
      const auto title = session.find("title");
      const auto created = session.find("createdMs");
      // The server names a session "New session - <time>" until it has made up a title; the
      // first prompt says more.
      const std::optional<std::string> prompt = backend.core().transcript().title(*thread_id);
      std::string name =
          title != session.end() && title->is_string() ? title->get<std::string>() : *session_id;
      // A title such as "New session - <time>" with a first prompt "fix build" is shown as "fix
      // build"; a real title, or one with no prompt recorded, is kept.
      if (prompt && name.starts_with(kUntitled)) name = *prompt;
      // A createdMs that is missing or not an unsigned number is given as 0.
      threads.push_back(conversation::thread_list_entry(
          *thread_id, name, *session_id,
          created != session.end() && created->is_number_unsigned() ? created->get<std::uint64_t>()
                                                                    : 0,
          prompt.value_or("")));
    }
  }
  // An empty list, whether from a failed request, a list with no ids or no sessions at all, falls
  // back to the core's own thread list.
  if (threads.empty()) co_return backend.core().thread_list();
  co_return Json{{"threads", std::move(threads)}};
}

asio::awaitable<Result<Json>> read_thread(Backend& backend, const Json& params, bool resume) {
  // A missing thread id returns that error before any request is sent.
  auto thread_id = conversation::require_thread_id(params);
  if (!thread_id) co_return std::move(thread_id).error();
  auto session = co_await ensure_session(backend, *thread_id);
  if (!session) co_return std::move(session).error();
  Json turns = co_await thread_turns(backend, *thread_id, *session);
  // Resume and read differ only in the answer builder; both get the same session and turns.
  if (resume) {
    co_return conversation::thread_resume_answer(*thread_id, *session, std::move(turns), true);
  }
  co_return conversation::thread_read_answer(*thread_id, *session, std::move(turns), true);
}

}  // namespace zorvane::provider::opencode
