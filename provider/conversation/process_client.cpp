/*
 * Serves conversation requests for adapters that run one program per turn. call dispatches thread
 * requests to the ConversationCore; start_turn registers a turn with an interrupt watch and spawns
 * turn_task on a strand of its own. turn_task publishes "turn/started" and the prompt, then hands
 * over to the adapter's run_turn, which is expected to finish with run_command. run_command feeds
 * each output line through the translator into events and completes the turn. If the task fails
 * instead, end_failed completes the turn.
 */
#include "provider/conversation/process_client.hpp"

#include <boost/asio/strand.hpp>
#include <exception>
#include <utility>

#include "runtime/task.hpp"

namespace zorvane::provider::conversation {
namespace asio = boost::asio;

ProcessThread new_process_thread() {
  return new_session_thread<ProcessThread>();
}

ProcessConversation::ProcessConversation(asio::any_io_executor executor, std::string provider,
                                         std::size_t event_capacity, TurnTimings timings,
                                         bool memory)
    : executor_(std::move(executor)),
      timings_(timings),
      core_(std::move(provider), event_capacity, memory) {}

asio::awaitable<Result<Json>> ProcessConversation::call(std::string method, Json params) {
  switch (parse_method(method)) {
    case Method::ThreadList:
      co_return core_.thread_list();
    case Method::ThreadRead:
      co_return core_.thread_read(params, new_process_thread);
    case Method::ThreadResume:
      co_return core_.thread_resume(params, new_process_thread);
    case Method::TurnStart:
      co_return start_turn(params);
    case Method::TurnInterrupt:
      // Sends true on the turn's watch, whose receiving side the turn task holds.
      co_return core_.interrupt(params, [](ProcessTurnHandle& turn) { turn.interrupt.send(true); });
    case Method::Unsupported:
      break;
  }
  co_return core_.unsupported(method);
}

asio::awaitable<Result<void>> ProcessConversation::notify(std::string method, Json params) {
  Result<Json> result = co_await call(std::move(method), std::move(params));
  // Only a failure survives; notify drops any successful result value.
  if (!result) co_return std::move(result).error();
  co_return Result<void>{};
}

Result<Json> ProcessConversation::start_turn(const Json& params) {
  auto request = core_.check_turn_start(params);
  if (!request) return std::move(request).error();
  const ProcessThread thread = core_.ensure_thread(request->thread_id, new_process_thread);
  // The watch starts at false, meaning not interrupted. The sender goes into the turn table and
  // the receiver into the task.
  auto [sender, receiver] = runtime::make_watch(false);
  auto turn_id = core_.register_turn(request->thread_id, ProcessTurnHandle{std::move(sender)});
  // If registration fails, nothing is recorded and no task starts, though ensure_thread has
  // already run.
  if (!turn_id) return std::move(turn_id).error();
  core_.record_turn(request->thread_id, *turn_id, request->text);
  TurnStart turn{std::move(request->thread_id), *turn_id, thread.session_id,
                 std::move(request->text), std::move(request->model)};
  // The task keeps `self`, so the adapter outlives the caller's reference until the turn ends.
  auto self = shared_from_this();
  // A turn whose work failed (an exception, out of memory included) is ended here; one that
  // ran its course completed in run_command.
  runtime::TaskEnd end_failed = [self, thread_id = turn.thread_id, turn_id = turn.turn_id](
                                    std::exception_ptr failure) -> asio::awaitable<void> {
    // A task that ran its course passes a null failure and does nothing here, since run_command
    // has already completed the turn.
    if (!failure) co_return;
    const std::string why = "turn failed: " + runtime::failure_text(failure);
    (void)self->core_.emit_error_event(thread_id, turn_id, why);
    self->core_.complete_turn(thread_id, turn_id, why);
  };
  runtime::spawn_task(asio::make_strand(executor_), core_.provider() + " turn " + *turn_id,
                      turn_task(self, std::move(turn), std::move(receiver)), std::move(end_failed));
  // Answers right away; the turn runs later on its strand.
  return turn_start_answer(*turn_id);
}

asio::awaitable<void> ProcessConversation::turn_task(std::shared_ptr<ProcessConversation> self,
                                                     TurnStart turn, InterruptReceiver interrupt) {
  (void)self->core_.emit_turn_event("turn/started", turn.thread_id, turn.turn_id);
  self->core_.emit_user_message(turn.thread_id, turn.turn_id, turn.text);
  co_await self->run_turn(turn, interrupt);
}

asio::awaitable<void> ProcessConversation::run_command(const TurnStart& turn, TurnCommand command,
                                                       InterruptReceiver& interrupt,
                                                       TurnLineObserver observe) {
  // The sink captures these locals of the frame by reference, so it may only be called while this
  // call is awaiting run_turn_process.
  ProcessCore& core = core_;
  const std::unique_ptr<OutputTranslator> items = translator(turn);
  TurnLineSink sink = [&core, &turn, &items, observe = std::move(observe)](std::string_view stream,
                                                                           std::string line) {
    // The observer and parser must run before the event is built, because `line` is moved into the
    // event.
    if (observe) observe(stream, line);
    std::optional<Json> json;
    // A line that does not parse leaves `json` empty, and the translator receives nullptr.
    if (auto parsed = runtime::parse_json(line); parsed.ok()) json = std::move(*parsed);
    ItemSteps steps;
    if (items) steps = items->line(stream, json ? &*json : nullptr);
    (void)core.emit_stream_event(
        turn.thread_id, turn.turn_id,
        StreamFields{std::string(stream), std::nullopt, std::move(line), std::move(json)});
    // A line's items are published after its stream event.
    core.emit_items(turn.thread_id, turn.turn_id, steps);
  };
  auto status = co_await run_turn_process(std::move(command), interrupt, std::move(sink), timings_);
  // On a start failure, the translator's finish() is not called, so items it left open are not
  // closed.
  if (!status.ok()) {
    const std::string cause = status.error().message();
    (void)core.emit_error_event(turn.thread_id, turn.turn_id,
                                "failed to spawn " + core.provider() + ": " + cause);
    core.complete_turn(turn.thread_id, turn.turn_id, "spawn error: " + cause);
    co_return;
  }
  // Open items are closed before the turn completes; the translator's own failure text is passed
  // as the detail.
  if (items) core.emit_items(turn.thread_id, turn.turn_id, items->finish());
  core.complete_turn(turn.thread_id, turn.turn_id, *status,
                     items ? items->failure() : std::nullopt);
}

}  // namespace zorvane::provider::conversation
