// A turn is one "message" request to the thread's session, sent by a task of its own. The
// server answers it only when the turn is over, so the task races the request against the
// turn's interrupt signal (and the end of the adapter); an interrupted request is abandoned
// and the server is told to abort the session. Whatever happens, the task ends the turn with
// exactly one "turn/completed".

#include "provider/opencode/client/turns.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "provider/opencode/client/sessions.hpp"
#include "provider/opencode/client/turn_items.hpp"
#include "provider/opencode/protocol.hpp"
#include "runtime/json.hpp"
#include "runtime/task.hpp"

namespace zorvane::provider::opencode {
namespace asio = boost::asio;
namespace net = runtime::net;

namespace {

/// A turn's message waits for the whole turn, permission prompts included.
constexpr std::chrono::milliseconds kTurnLimit = std::chrono::hours(24);
/// How long a failed message waits to learn whether the started server has exited.
constexpr std::chrono::milliseconds kExitNotice = std::chrono::milliseconds(500);

struct TurnJob {
  std::string thread_id;
  std::string turn_id;
  std::string session_id;
  Json parts;
  std::optional<std::string> model;
  std::string text;  ///< the prompt as the console shows it
};

/// Asks the server to abort `session_id`; a failure becomes an "opencode/error" event.
asio::awaitable<void> abort_session(Backend& backend, const std::string& thread_id,
                                    const std::string& turn_id, const std::string& session_id) {
  auto reply =
      co_await backend.send(backend.request(net::Method::Post, session_path(session_id, "/abort")));
  if (!reply) {
    (void)backend.core().emit_error_event(thread_id, turn_id,
                                          "opencode abort error: " + reply.error().message());
  } else if (!reply->status.success()) {
    (void)backend.core().emit_error_event(
        thread_id, turn_id, "opencode abort failed: " + status_text(reply->status.code));
  }
}

/// The status of a turn whose message was answered; reports what went wrong on the way.
std::string answered(Backend& backend, const TurnJob& job, const net::Response& reply) {
  auto parsed = runtime::parse_json(reply.body);
  Json value = parsed ? std::move(*parsed) : Json(nullptr);
  std::optional<std::string> failure;
  if (reply.status.success()) failure = reply_error(value);
  StreamFields fields;
  fields.stream = "response";
  fields.json = std::move(value);
  (void)backend.core().emit_stream_event(job.thread_id, job.turn_id, std::move(fields));
  if (!failure) return status_text(reply.status.code);
  (void)backend.core().emit_error_event(job.thread_id, job.turn_id,
                                        "opencode turn failed: " + *failure);
  return "error: " + *failure;
}

asio::awaitable<void> run_turn(std::shared_ptr<Backend> backend, TurnJob job,
                               runtime::WatchReceiver<bool> interrupt) {
  using namespace asio::experimental::awaitable_operators;
  Core& core = backend->core();
  backend->turn_items().begin(job.turn_id);
  (void)core.emit_turn_event("turn/started", job.thread_id, job.turn_id);
  core.emit_user_message(job.thread_id, job.turn_id, job.text);
  net::Request request =
      backend->request(net::Method::Post, session_path(job.session_id, "/message"));
  request.json(message_body(std::move(job.parts), job.model, backend->settings().agent));
  request.total_timeout = kTurnLimit;

  auto message = backend->send(std::move(request));
  auto raced = std::move(message) || interrupt.changed();
  auto outcome = co_await backend->unless_ended(std::move(raced));

  std::string status = "interrupted";
  std::optional<Json> reply_value;
  if (!outcome) {
    if (auto reason = backend->failure()) {
      const std::string cause = "opencode server failed: " + *reason;
      (void)core.emit_error_event(job.thread_id, job.turn_id, "request error: " + cause);
      status = "error: " + cause;
    }
  } else if (outcome->index() == 0) {
    const Result<net::Response>& reply = std::get<0>(*outcome);
    if (!reply) {
      std::string cause = reply.error().message();
      // A started server that dies takes its connections with it; its exit, noticed a moment
      // later, is the reason to give.
      if (!backend->settings().attach_url && !co_await backend->sleep(kExitNotice)) {
        if (auto reason = backend->failure()) cause = "opencode server failed: " + *reason;
      }
      (void)core.emit_error_event(job.thread_id, job.turn_id, "request error: " + cause);
      status = "error: " + cause;
    } else {
      status = answered(*backend, job, *reply);
      if (auto parsed = runtime::parse_json(reply->body)) reply_value = std::move(*parsed);
    }
  }
  const bool interrupted = outcome && outcome->index() == 1 && interrupt.borrow();
  if (interrupted) co_await abort_session(*backend, job.thread_id, job.turn_id, job.session_id);
  if (!backend->ended()) {
    co_await finish_turn_items(*backend, job.thread_id, job.turn_id, job.session_id,
                               std::move(reply_value));
  }
  core.complete_turn(job.thread_id, job.turn_id, status);
}

}  // namespace

asio::awaitable<Result<Json>> start_turn(std::shared_ptr<Backend> backend, const Json& params) {
  auto checked = backend->core().check_turn_start(params);
  if (!checked) co_return std::move(checked).error();
  if (auto open = backend->check_server(); !open) co_return std::move(open).error();
  auto session = co_await ensure_session(*backend, checked->thread_id);
  if (!session) co_return std::move(session).error();

  auto [sender, receiver] = runtime::make_watch(false);
  auto turn_id = backend->core().register_turn(checked->thread_id, TurnHandle{std::move(sender)});
  if (!turn_id) co_return std::move(turn_id).error();
  backend->core().record_turn(checked->thread_id, *turn_id, checked->text);

  TurnJob job{checked->thread_id,
              *turn_id,
              std::move(*session),
              build_parts(params.at("input")),
              checked->model ? checked->model : backend->settings().model,
              checked->text};
  // A turn whose work failed is completed here; one that ran its course completed itself.
  runtime::TaskEnd end = [backend, thread_id = job.thread_id, turn_id = job.turn_id](
                             std::exception_ptr failure) -> asio::awaitable<void> {
    if (!failure) co_return;
    const std::string why = "turn failed: " + runtime::failure_text(failure);
    (void)backend->core().emit_error_event(thread_id, turn_id, why);
    backend->core().complete_turn(thread_id, turn_id, why);
  };
  runtime::spawn_task(co_await asio::this_coro::executor, "opencode turn " + job.turn_id,
                      run_turn(backend, std::move(job), std::move(receiver)), std::move(end));
  co_return conversation::turn_start_answer(*turn_id);
}

asio::awaitable<Result<Json>> interrupt_turn(std::shared_ptr<Backend> backend, const Json& params) {
  auto& turns = backend->core().turns();
  auto turn_id = turns.interrupt_target(params);
  if (!turn_id) co_return std::move(turn_id).error();
  std::optional<std::string> thread_id = runtime::string_param(params, "threadId");
  if (!thread_id) thread_id = turns.thread_of(*turn_id);
  const bool running =
      turns.with_turn(*turn_id, [](const TurnHandle& handle) { handle.interrupt.send(true); });
  if (running && thread_id) {
    if (auto record = backend->core().threads().find(*thread_id)) {
      co_await abort_session(*backend, *thread_id, *turn_id, record->session_id);
    }
  }
  co_return conversation::interrupt_answer(running, *turn_id);
}

}  // namespace zorvane::provider::opencode
