/*
 * Serves thread and turn methods through the shared ConversationCore and runs each started turn as
 * its own coroutine on the given executor until the test completes it, it is interrupted or its
 * command channel closes. call dispatches on the parsed method, notify reuses call and drops its
 * value, and respond turns a pending approval into a "fake/approved" event. A turn is checked and
 * registered with a TurnControl broadcast before its task is spawned, so complete and interrupt
 * can reach it by id. The core and the started-request list sit behind shared_ptr and run_turn is
 * static, so turn tasks hold no pointer to the client itself.
 */
#include "tests/fakes/conversation_client/fake_conversation_client.hpp"

#include "tests/support/async.hpp"

namespace zorvane::provider::conversation::testing {

namespace asio = boost::asio;

FakeConversationClient::FakeConversationClient(asio::any_io_executor executor,
                                               std::size_t event_capacity)
    : executor_(std::move(executor)), core_(std::make_shared<Core>(kProvider, event_capacity)) {}

// Factory the core uses for any thread it must create on demand.
asio::awaitable<Result<Json>> FakeConversationClient::call(std::string method, Json params) {
  const auto make_thread = [] { return new_session_thread<ThreadState>(); };
  switch (parse_method(method)) {
    case Method::ThreadList:
      co_return core_->thread_list();
    case Method::ThreadRead:
      co_return core_->thread_read(params, make_thread);
    case Method::ThreadResume:
      co_return core_->thread_resume(params, make_thread);
    case Method::TurnStart:
      co_return co_await handle_turn_start(params);
    case Method::TurnInterrupt:
      // The turn task reads "interrupt" and ends with status "interrupted".
      co_return core_->interrupt(params,
                                 [](TurnHandle& turn) { turn.control->sender.send("interrupt"); });
    case Method::Unsupported:
      break;
  }
  // Unsupported, and any value the switch does not name, falls through to the core's error answer.
  co_return core_->unsupported(method);
}

asio::awaitable<Result<void>> FakeConversationClient::notify(std::string method, Json params) {
  // Errors pass through; a successful value is discarded.
  Result<Json> result = co_await call(std::move(method), std::move(params));
  if (!result) co_return std::move(result).error();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> FakeConversationClient::respond(std::uint64_t id, Json result) {
  // take removes the approval, so a second respond with the same id emits nothing.
  if (auto approval = approvals_.take(id)) {
    (void)core_->emit(notify_event(kProvider, "fake/approved",
                                   {{"id", id},
                                    {"result", std::move(result)},
                                    {"threadId", approval->thread_id},
                                    {"turnId", approval->turn_id}}));
  }
  co_return Result<void>{};
}

// Returns with_turn's result. complete("t1", "failed") sends "complete:failed" and the task ends
// with status "failed".
bool FakeConversationClient::complete(const std::string& turn_id, const std::string& status) {
  return core_->turns().with_turn(
      turn_id, [&](TurnHandle& turn) { turn.control->sender.send("complete:" + status); });
}

std::uint64_t FakeConversationClient::request_approval(const std::string& thread_id,
                                                       const std::string& turn_id) {
  // Registered first so respond can later find the thread and turn by this id.
  const std::uint64_t id = approvals_.add(Approval{thread_id, turn_id});
  (void)core_->emit(
      server_request_event(id, "fake/approval", {{"threadId", thread_id}, {"turnId", turn_id}}));
  return id;
}

std::vector<TurnRequest> FakeConversationClient::started_turns() const {
  // Returns a copy under the lock, since turn tasks append from the executor.
  const std::lock_guard lock(started_->mutex);
  return started_->requests;
}

asio::awaitable<Result<Json>> FakeConversationClient::handle_turn_start(const Json& params) {
  auto request = core_->check_turn_start(params);
  if (!request) co_return std::move(request).error();
  (void)core_->ensure_thread(request->thread_id, [] { return new_session_thread<ThreadState>(); });
  auto control = std::make_shared<TurnControl>(runtime::make_broadcast<std::string>(4));
  // A registration error is returned before any task is spawned, so no unregistered turn runs.
  auto turn_id = core_->register_turn(request->thread_id, TurnHandle{control});
  if (!turn_id) co_return std::move(turn_id).error();
  zorvane::test::spawn(
      executor_, run_turn(core_, started_, std::move(*request), *turn_id, std::move(control)));
  co_return turn_start_answer(*turn_id);
}

asio::awaitable<void> FakeConversationClient::run_turn(std::shared_ptr<Core> core,
                                                       std::shared_ptr<Started> started,
                                                       TurnRequest request, std::string turn_id,
                                                       std::shared_ptr<TurnControl> control) {
  {
    const std::lock_guard lock(started->mutex);
    started->requests.push_back(request);
  }
  (void)core->emit_turn_event("turn/started", request.thread_id, turn_id);
  std::string status;
  for (;;) {
    // closed ends the turn with status "closed".
    auto command = co_await control->commands.recv();
    if (command.closed) {
      status = "closed";
      break;
    }
    // A value-less item without close is skipped and the loop waits again.
    if (!command.value) continue;
    if (*command.value == "interrupt") {
      status = "interrupted";
      break;
    }
    if (command.value->starts_with("complete:")) {
      // Strips the prefix: "complete:done" yields "done".
      status = command.value->substr(std::string_view("complete:").size());
      break;
    }
  }
  // Hands the final status to the core.
  core->complete_turn(request.thread_id, turn_id, status);
}

}  // namespace zorvane::provider::conversation::testing
