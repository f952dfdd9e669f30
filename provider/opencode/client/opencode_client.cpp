/*
 * Implements ProviderClient for OpenCode on one shared Backend. start launches the server unless
 * attaching, then spawns the event-stream task. call dispatches conversation methods to the
 * session and turn helpers, respond routes permission answers, and subscribe exposes the core's
 * events. The backend is held by shared_ptr so that the spawned task and its end handler keep it
 * alive on their own; the destructor stops it.
 */
#include "provider/opencode/client/opencode_client.hpp"

#include <utility>

#include "provider/conversation/vocabulary.hpp"
#include "provider/opencode/client/backend.hpp"
#include "provider/opencode/client/event_stream.hpp"
#include "provider/opencode/client/permissions.hpp"
#include "provider/opencode/client/server_process.hpp"
#include "provider/opencode/client/sessions.hpp"
#include "provider/opencode/client/turns.hpp"
#include "provider/opencode/config.hpp"
#include "runtime/task.hpp"

namespace zorvane::provider::opencode {
namespace asio = boost::asio;
using conversation::Method;

OpenCodeClient::OpenCodeClient(OpenCodeSettings settings)
    : backend_(std::make_shared<Backend>(std::move(settings))) {}

OpenCodeClient::~OpenCodeClient() {
  // Stopping the backend is what ends the tasks that hold their own references to it; releasing
  // backend_ alone would not.
  backend_->stop();
}

asio::awaitable<void> OpenCodeClient::start(asio::any_io_executor ex) {
  // With attach_url set, no server is started or kept here.
  if (!backend_->settings().attach_url) {
    auto launched = co_await launch_server(backend_);
    if (!launched) {
      // The backend is failed, but the event-stream task below is still spawned.
      backend_->fail(launched.error().message());
      (void)backend_->core().emit_error_event(
          "-", "-", "failed to start opencode server: " + launched.error().message());
    }
  }
  // An event stream that died can deliver nothing more: the adapter fails as it does when
  // its server fails, so that no turn waits for events that cannot come.
  runtime::TaskEnd end = [backend = backend_](std::exception_ptr failure) -> asio::awaitable<void> {
    // A stream task that returns without an exception leaves the backend as it is.
    if (failure) backend->fail("event stream stopped: " + runtime::failure_text(failure));
    co_return;
  };
  runtime::spawn_task(ex, "the opencode event stream", run_event_stream(backend_), std::move(end));
}

asio::awaitable<Result<Json>> OpenCodeClient::call(std::string method, Json params) {
  // ThreadRead and ThreadResume share read_thread and differ only in its resume flag. A method
  // that parses as Unsupported falls through to the core's unsupported answer.
  switch (conversation::parse_method(method)) {
    case Method::ThreadList:
      co_return co_await list_threads(*backend_);
    case Method::ThreadRead:
      co_return co_await read_thread(*backend_, params, false);
    case Method::ThreadResume:
      co_return co_await read_thread(*backend_, params, true);
    case Method::TurnStart:
      co_return co_await start_turn(backend_, params);
    case Method::TurnInterrupt:
      co_return co_await interrupt_turn(backend_, params);
    case Method::Unsupported:
      break;
  }
  co_return backend_->core().unsupported(method);
}

asio::awaitable<Result<void>> OpenCodeClient::notify(std::string method, Json params) {
  // Runs the same dispatch as call and keeps only its error, dropping the result.
  auto result = co_await call(std::move(method), std::move(params));
  if (!result) co_return std::move(result).error();
  co_return Result<void>();
}

asio::awaitable<Result<void>> OpenCodeClient::respond(std::uint64_t id, Json result) {
  // answer_permission reports its own failures as events, so the result here is always success.
  co_await answer_permission(*backend_, id, result);
  co_return Result<void>();
}

EventReceiver OpenCodeClient::subscribe() {
  return backend_->core().subscribe();
}

}  // namespace zorvane::provider::opencode
