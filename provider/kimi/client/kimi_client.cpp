/*
 * Routes the adapter's requests. Thread listing, reading and resuming go to the shared core, while
 * turn start and interrupt go through the thread's worker, which is found or started under that
 * thread's spawn lock. A turn starts when it is marked running on the worker and announced in the
 * same locked step. Its prompt line is then written to the worker's input. The turn completes
 * later, when the worker's tasks see the reply to that prompt or the worker's exit. An approval
 * answer goes back only to the worker that asked for it.
 */
#include "provider/kimi/client/kimi_client.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "provider/conversation/decision.hpp"
#include "provider/conversation/input.hpp"
#include "provider/conversation/vocabulary.hpp"
#include "provider/kimi/client/worker_tasks.hpp"
#include "provider/kimi/wire.hpp"
#include "runtime/random.hpp"

namespace zorvane::provider::kimi {

namespace asio = boost::asio;
using conversation::Method;

KimiClient::KimiClient(KimiSettings settings)
    : backend_(std::make_shared<Backend>(std::move(settings))) {}

KimiClient::~KimiClient() {
  // The worker tasks hold workers only weakly, so dropping the table's references releases each
  // worker and closes its standard input.
  backend_->workers.clear();
}

asio::awaitable<Result<Json>> KimiClient::call(std::string method, Json params) {
  // Used by the core only when it has to create the thread's record.
  const auto make_thread = [] { return ThreadState{unix_millis()}; };
  switch (conversation::parse_method(method)) {
    case Method::ThreadList:
      co_return backend_->core.thread_list();
    case Method::ThreadRead:
      co_return backend_->core.thread_read(params, make_thread);
    case Method::ThreadResume:
      co_return backend_->core.thread_resume(params, make_thread);
    case Method::TurnStart:
      co_return co_await start_turn(params);
    case Method::TurnInterrupt:
      co_return co_await interrupt(params);
    case Method::Unsupported:
      break;
  }
  co_return backend_->core.unsupported(method);
}

asio::awaitable<Result<void>> KimiClient::notify(std::string method, Json params) {
  // Runs the method as a call and keeps only its success or its error, dropping the returned
  // value.
  Result<Json> result = co_await call(std::move(method), std::move(params));
  if (!result) co_return std::move(result).error();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> KimiClient::respond(std::uint64_t id, Json result) {
  // take() removes the ticket, so a second answer to the same id finds nothing and returns success
  // without effect.
  std::optional<ApprovalTicket> ticket = backend_->approvals.take(id);
  if (!ticket) co_return Result<void>{};
  // The decision is read before the worker is checked; per the header, anything that does not
  // plainly allow becomes a denial.
  const std::string_view response = approval_response(conversation::read_decision(result));
  const std::shared_ptr<KimiWorker> worker = backend_->live_worker(ticket->thread_id);
  // If the thread has since got a new worker, the old request cannot be answered, even though the
  // thread has a live worker.
  if (!worker || !same_worker(ticket->worker, worker)) {
    co_return Error("kimi worker not found for thread " + ticket->thread_id);
  }
  const Json answer = approval_answer(ticket->rpc_id, ticket->approval_id, response);
  co_return co_await worker->send_wire(answer);
}

EventReceiver KimiClient::subscribe() {
  return backend_->core.subscribe();
}

asio::awaitable<Result<Json>> KimiClient::start_turn(const Json& params) {
  auto thread_id = conversation::require_thread_id(params);
  if (!thread_id) co_return std::move(thread_id).error();
  auto text = conversation::turn_input_text(params);
  if (!text) co_return std::move(text).error();
  auto worker = co_await get_or_spawn_worker(*thread_id);
  if (!worker) co_return std::move(worker).error();

  // The prompt id is a fresh UUID. The worker's reply carries it back, and WorkerTurns::answer
  // matches it to end exactly this turn.
  TurnInfo turn{backend_->core.next_turn_id(), runtime::new_uuid_v4()};
  const std::string turn_id = turn.turn_id;
  const Json prompt = prompt_message(turn.prompt_id, *text);
  // Recording the turn and emitting turn/started and the user message happen inside begin()'s
  // lock, so a reply or an exit cannot complete the turn before it is announced. A busy or exited
  // worker fails here with nothing recorded.
  auto begun = (*worker)->turns().begin(std::move(turn), [&] {
    backend_->core.record_turn(*thread_id, turn_id, *text);
    (void)backend_->core.emit_turn_event("turn/started", *thread_id, turn_id);
    backend_->core.emit_user_message(*thread_id, turn_id, *text);
  });
  if (!begun) co_return std::move(begun).error();
  // Written outside the turn lock: the reader needs it for every event while we may wait on
  // a full pipe. A failed write leaves the turn to the worker's reply or exit.
  auto written = co_await (*worker)->send_wire(prompt);
  if (!written) co_return std::move(written).error();
  co_return conversation::turn_start_answer(turn_id);
}

asio::awaitable<Result<Json>> KimiClient::interrupt(const Json& params) {
  const std::optional<std::string> turn_id = runtime::string_param(params, "turnId");
  const std::optional<std::string> thread_id = runtime::string_param(params, "threadId");
  std::shared_ptr<KimiWorker> worker;
  // threadId takes precedence when both are given; a turnId alone is resolved by scanning every
  // worker's running turn.
  if (thread_id) {
    worker = backend_->workers.get(*thread_id).value_or(nullptr);
  } else if (turn_id) {
    worker = find_worker_by_turn_id(*turn_id);
  }
  if (!worker) co_return Error(std::string(conversation::kTurnIdOrThreadIdRequired));
  // close() clears the running turn, so this also rejects a worker whose exit was handled.
  if (!worker->turns().running()) co_return Error(std::string(conversation::kTurnNotActive));
  // The turn goes on until the worker answers its prompt; a cancel that cannot be written
  // changes nothing.
  const Json cancel = cancel_message(runtime::new_uuid_v4());
  (void)co_await worker->send_wire(cancel);
  // Without a turnId the answer carries "-".
  co_return conversation::interrupt_answer(true, turn_id ? *turn_id : std::string("-"));
}

asio::awaitable<Result<std::shared_ptr<KimiWorker>>> KimiClient::get_or_spawn_worker(
    const std::string& thread_id) {
  // The first check skips the lock in the common case. The second check, made under the lock,
  // catches a worker started by a caller that held the lock first.
  if (auto worker = backend_->live_worker(thread_id)) co_return worker;
  const std::shared_ptr<runtime::AsyncMutex> spawn_lock = backend_->spawn_lock(thread_id);
  const runtime::AsyncLock held = co_await spawn_lock->lock();
  if (auto worker = backend_->live_worker(thread_id)) co_return worker;
  (void)backend_->ensure_thread(thread_id);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto spawned = spawn_worker(backend_, executor, thread_id);
  if (!spawned) co_return std::move(spawned).error();
  std::shared_ptr<KimiWorker> worker = std::move(*spawned);
  backend_->workers.insert(thread_id, worker);
  // A worker whose exit was handled before it was registered must not stay registered.
  if (worker->turns().closed()) backend_->remove_worker(worker);
  co_return worker;
}

std::shared_ptr<KimiWorker> KimiClient::find_worker_by_turn_id(const std::string& turn_id) const {
  // Scans snapshot() of the table. An exited worker has no running turn, so it never matches.
  for (const auto& [thread_id, worker] : backend_->workers.snapshot()) {
    if (worker->turns().running_turn_id() == turn_id) return worker;
  }
  return nullptr;
}

}  // namespace zorvane::provider::kimi
