// A worker is watched by three tasks (runtime::LineChild's watchers): its standard output,
// its standard error and its exit. They hold the worker weakly and the adapter's state
// strongly. The output task never writes to the worker's standard input itself: the
// refusals it owes are written by tasks of their own, so a worker that stops reading its
// input while its output pipe is full cannot stall the reader. The exit task first waits
// for the output task to finish (or for kOutputGrace), so that a reply read just before
// the end completes its turn as the reply says; it then closes the worker's turns and
// completes only the turn it took out itself.

#include "provider/kimi/client/worker_tasks.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <vector>

#include "provider/kimi/wire.hpp"
#include "runtime/json.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

namespace zorvane::provider::kimi {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoTurn = "-";

/// Writes `message` to the worker; a write error is dropped.
asio::awaitable<void> write_in_background(std::shared_ptr<KimiWorker> worker, Json message) {
  (void)co_await worker->send_wire(message);
}

std::string turn_or_none(const std::optional<std::string>& turn_id) {
  return turn_id ? *turn_id : std::string(kNoTurn);
}

/// Forwards an approval request to the remote user under a new ticket.
void forward_approval(Backend& backend, const std::shared_ptr<KimiWorker>& worker,
                      WireRequest request) {
  const std::optional<std::string> turn_id = worker->turns().running_turn_id();
  std::string approval_id = payload_id(request.payload, "approval");
  const std::uint64_t ticket = backend.approvals.add(
      ApprovalTicket{worker->thread_id(), request.id, approval_id, turn_id, worker});
  // A ticket added after the exit task swept this worker's tickets would never be answered.
  if (worker->turns().closed()) {
    (void)backend.approvals.take(ticket);
    return;
  }
  Json params{{"approvalId", std::move(approval_id)},
              {"request", std::move(request.payload)},
              {"requestId", std::move(request.id_text)},
              {"threadId", worker->thread_id()}};
  if (turn_id) params["turnId"] = *turn_id;
  (void)backend.core.emit(server_request_event(ticket, "kimi/approval", std::move(params)));
}

void handle_request_message(Backend& backend, const std::shared_ptr<KimiWorker>& worker,
                            const asio::any_io_executor& ex, const Json& message) {
  std::optional<WireRequest> request = read_request(message);
  if (!request) return;
  if (request->kind == RequestKind::Approval) {
    forward_approval(backend, worker, std::move(*request));
    return;
  }
  Json refusal;
  std::string complaint;
  if (request->kind == RequestKind::ToolCall) {
    refusal = tool_call_refusal(request->id, payload_id(request->payload, "toolcall"));
    complaint = "unsupported tool call request";
  } else {
    refusal = request_type_refusal(request->id);
    complaint = "unsupported kimi request type: " + request->type;
  }
  runtime::spawn_task(ex, "a refusal to the kimi worker",
                      write_in_background(worker, std::move(refusal)));
  const std::string turn_id = turn_or_none(worker->turns().running_turn_id());
  (void)backend.core.emit_error_event(worker->thread_id(), turn_id, complaint);
}

void handle_response_message(Backend& backend, KimiWorker& worker, const Json& message) {
  const auto id = message.find("id");
  if (id == message.end()) return;
  const std::optional<std::string> prompt_id = json_id_to_string(*id);
  if (!prompt_id) return;
  const std::optional<std::string> turn_id = worker.turns().answer(*prompt_id);
  if (!turn_id) return;
  PromptReply reply = read_prompt_reply(message);
  if (reply.steps) {
    Json steps{{"steps", std::move(*reply.steps)}};
    (void)backend.core.emit_stream_event(
        worker.thread_id(), *turn_id,
        StreamFields{.stream = "result", .event = "prompt.steps", .raw = {}, .json = steps});
  }
  backend.core.emit_items(worker.thread_id(), *turn_id, worker.finish_items(*turn_id));
  backend.core.publish_turn_completed(worker.thread_id(), *turn_id, reply.status);
}

/// Handles one line of a worker's standard output.
void read_stdout_line(Backend& backend, const std::shared_ptr<KimiWorker>& worker,
                      const asio::any_io_executor& ex, std::string line) {
  Result<Json> message = runtime::parse_json(line);
  if (!message.ok()) {
    (void)backend.core.emit_error_event(worker->thread_id(), kNoTurn,
                                        "parse error: " + message.error().message());
    return;
  }
  const WireKind kind = classify_wire(*message);
  switch (kind) {
    case WireKind::Event:
    case WireKind::Notification: {
      const std::optional<std::string> running = worker->turns().running_turn_id();
      const std::string turn_id = turn_or_none(running);
      (void)backend.core.emit_stream_event(worker->thread_id(), turn_id,
                                           notification_fields(*message, std::move(line)));
      if (running && kind == WireKind::Event) {
        const Json* params = conversation::member(*message, "params");
        if (params != nullptr) {
          backend.core.emit_items(worker->thread_id(), *running,
                                  worker->translate(*running, *params));
        }
      }
      return;
    }
    case WireKind::Request:
      handle_request_message(backend, worker, ex, *message);
      return;
    case WireKind::Reply:
      handle_response_message(backend, *worker, *message);
      return;
    case WireKind::Ignored:
      return;
  }
}

/// Reports the end of a worker's process and ends what it left open: its approvals, then its
/// running turn.
void handle_worker_exit(Backend& backend, const std::weak_ptr<KimiWorker>& weak,
                        const std::string& thread_id, const std::string& text) {
  (void)backend.core.emit(codex_exit_event(text, kProvider, thread_id));
  const std::shared_ptr<KimiWorker> worker = weak.lock();
  if (!worker) return;  // the adapter is gone
  const std::optional<std::string> turn_id = worker->turns().close();
  backend.remove_worker(worker);
  auto tickets = backend.approvals.take_if([&](std::uint64_t, const ApprovalTicket& ticket) {
    return same_worker(ticket.worker, worker);
  });
  std::sort(tickets.begin(), tickets.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [id, ticket] : tickets) {
    (void)backend.core.emit_error_event(thread_id, turn_or_none(ticket.turn_id),
                                        "kimi worker exited before approval response");
  }
  if (turn_id) {
    (void)backend.core.emit_error_event(thread_id, *turn_id, "kimi worker exited (" + text + ")");
    backend.core.emit_items(thread_id, *turn_id, worker->finish_items(*turn_id));
    backend.core.publish_turn_completed(thread_id, *turn_id, "exited: " + text);
  }
}

/// Waits until `output_done` fires (or its sender is gone), or `grace` has passed.
asio::awaitable<void> wait_for_output_end(runtime::OneshotReceiver<bool>& output_done,
                                          std::chrono::milliseconds grace) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  (void)co_await (output_done.recv() || timer.async_wait(asio::use_awaitable));
}

}  // namespace

Result<std::shared_ptr<KimiWorker>> spawn_worker(const std::shared_ptr<Backend>& backend,
                                                 asio::any_io_executor ex,
                                                 const std::string& thread_id) {
  auto worker = std::make_shared<KimiWorker>(thread_id);
  const std::weak_ptr<KimiWorker> weak = worker;
  auto [done_sender, done_receiver] = runtime::make_oneshot<bool>();
  auto output_done = std::make_shared<runtime::OneshotSender<bool>>(std::move(done_sender));
  auto output_end = std::make_shared<runtime::OneshotReceiver<bool>>(std::move(done_receiver));

  runtime::LineChildHandlers handlers;
  // The watchers run on `ex`, where the line handlers are called.
  handlers.stdout_line = [backend, weak, ex](std::string_view line) {
    if (const std::shared_ptr<KimiWorker> worker = weak.lock()) {
      read_stdout_line(*backend, worker, ex, std::string(line));
    }
  };
  handlers.stdout_cut = [backend, thread_id](runtime::Line line) {
    (void)backend->core.emit_error_event(thread_id, kNoTurn,
                                         "parse error: " + runtime::too_long_text(line));
  };
  handlers.stdout_closed = [output_done]() -> asio::awaitable<void> {
    output_done->send(true);
    co_return;
  };
  handlers.stderr_line = [backend, thread_id](std::string_view line) {
    (void)backend->core.emit_stream_event(
        thread_id, kNoTurn,
        StreamFields{.stream = "stderr", .event = {}, .raw = std::string(line), .json = {}});
  };
  handlers.exited = [backend, weak, thread_id,
                     output_end](Result<runtime::ExitStatus> status) -> asio::awaitable<void> {
    co_await wait_for_output_end(*output_end, kOutputGrace);
    handle_worker_exit(*backend, weak, thread_id, exit_text(status));
  };

  auto child = runtime::LineChild::start(std::move(ex), worker_command(backend->settings),
                                         std::move(handlers));
  if (!child.ok()) return start_error(std::move(child).error());
  worker->attach(std::move(*child));
  return worker;
}

}  // namespace zorvane::provider::kimi
