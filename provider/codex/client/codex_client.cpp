// The client writes requests to the app-server's standard input and never reads its output
// itself: reader_loop owns standard output and completes each request through the pending
// table, keyed by the id the request was written under. The table is registered before the
// write, so no response can overtake its request. When the output ends, reader_loop closes
// the table: every waiting request fails with "response dropped", and so does every later one,
// since nothing could ever answer it. Destroying the client closes standard input, which ends
// the app-server, and with it the background tasks.

#include "provider/codex/client/codex_client.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <utility>

#include "provider/codex/client/messages.hpp"
#include "provider/codex/tasks.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/lines.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::provider::codex {

namespace asio = boost::asio;

struct CodexClient::Parts {
  Parts(asio::writable_pipe in, std::shared_ptr<Shared> s, std::shared_ptr<ChildSlot> c,
        std::optional<std::string> model)
      : stdin_writer(std::move(in)),
        shared(std::move(s)),
        child(std::move(c)),
        model_cache(std::move(model)) {}

  runtime::LineWriter<asio::writable_pipe> stdin_writer;  // its own lock serialises whole lines
  std::shared_ptr<Shared> shared;    // events and pending, shared with the tasks
  std::shared_ptr<ChildSlot> child;  // the process, shared with wait_loop
  runtime::AsyncMutex model_lock;
  std::optional<std::string> model_cache;  // guarded by model_lock
  std::atomic<std::uint64_t> next_id{1};
};

namespace {

/// A configured value that is blank counts as not given.
std::optional<std::string> given(std::optional<std::string> value) {
  if (value && runtime::trim(*value).empty()) return std::nullopt;
  return value;
}

Json initialize_params() {
  return Json{
      {"clientInfo", {{"name", "codex_web_bridge"}, {"title", "zorvane"}, {"version", "0.1.0"}}}};
}

}  // namespace

CodexClient::CodexClient(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

CodexClient::~CodexClient() = default;

Result<std::shared_ptr<CodexClient>> CodexClient::start(asio::any_io_executor ex,
                                                        CodexOptions options) {
  runtime::ProcessSpec command;
  command.program = std::move(options.bin);
  command.args = {"app-server"};
  if (auto home = given(std::move(options.home)))
    command.env.emplace_back("CODEX_HOME", std::move(*home));

  auto started = runtime::ChildProcess::spawn(ex, command);
  if (!started.ok()) return std::move(started).error();
  std::unique_ptr<runtime::ChildProcess> process = std::move(*started);

  auto in = process->take_stdin();
  if (!in) return Error("missing stdin");
  auto out = process->take_stdout();
  if (!out) return Error("missing stdout");
  auto err = process->take_stderr();
  if (!err) return Error("missing stderr");

  auto shared = std::make_shared<Shared>(runtime::make_broadcast<Event>(options.capacity));
  auto child = std::make_shared<ChildSlot>();
  child->process = std::move(process);
  auto parts =
      std::make_unique<Parts>(std::move(*in), shared, child, given(std::move(options.model)));
  std::shared_ptr<CodexClient> client(new CodexClient(std::move(parts)));

  asio::co_spawn(ex, reader_loop(runtime::LineReader(std::move(*out)), shared), asio::detached);
  asio::co_spawn(ex, stderr_loop(runtime::LineReader(std::move(*err)), shared), asio::detached);
  asio::co_spawn(ex, wait_loop(child, shared), asio::detached);
  return client;
}

asio::awaitable<Result<std::shared_ptr<CodexClient>>> CodexClient::spawn(asio::any_io_executor ex,
                                                                         CodexOptions options) {
  auto client = start(std::move(ex), std::move(options));
  if (!client.ok()) co_return std::move(client).error();
  auto initialized = co_await (*client)->call("initialize", initialize_params());
  if (!initialized.ok()) co_return std::move(initialized).error();
  auto notified = co_await (*client)->notify("initialized", Json::object());
  if (!notified.ok()) co_return std::move(notified).error();
  co_return std::move(*client);
}

asio::awaitable<Result<Json>> CodexClient::call(std::string method, Json params) {
  if (method == "turn/start" && !has_model(params)) {
    if (std::optional<std::string> model = co_await resolve_model_for_turn()) {
      params = with_model(std::move(params), *model);
    }
  }
  co_return co_await send_with_id(std::move(method), std::move(params));
}

asio::awaitable<Result<void>> CodexClient::notify(std::string method, Json params) {
  co_return co_await write_line(notification_message(method, std::move(params)));
}

asio::awaitable<Result<void>> CodexClient::respond(std::uint64_t id, Json result) {
  co_return co_await write_line(response_message(id, std::move(result)));
}

EventReceiver CodexClient::subscribe() {
  return parts_->shared->events.subscribe();
}

asio::awaitable<Result<void>> CodexClient::write_line(const Json& message) {
  co_return co_await parts_->stdin_writer.write_line(serialize_line(message));
}

asio::awaitable<Result<Json>> CodexClient::send_with_id(std::string method, Json params) {
  const std::uint64_t id = parts_->next_id.fetch_add(1, std::memory_order_relaxed);
  // Registered before writing, so even an immediate response finds its request.
  auto slot = parts_->shared->pending.add(id);
  if (!slot) co_return Error("response dropped");
  auto written = co_await write_line(request_message(id, method, std::move(params)));
  if (!written.ok()) {
    parts_->shared->pending.withdraw(id);
    co_return std::move(written).error();
  }
  std::optional<Json> response = co_await slot->recv();
  if (!response) co_return Error("response dropped");
  co_return std::move(*response);
}

asio::awaitable<std::optional<std::string>> CodexClient::resolve_model_for_turn() {
  {
    runtime::AsyncLock held = co_await parts_->model_lock.lock();
    if (parts_->model_cache) co_return parts_->model_cache;
  }
  auto listed = co_await send_with_id("model/list", Json::object());
  if (!listed.ok()) co_return std::nullopt;
  std::optional<std::string> model = pick_model_from_list(*listed);
  if (!model) co_return std::nullopt;
  runtime::AsyncLock held = co_await parts_->model_lock.lock();
  parts_->model_cache = model;
  co_return model;
}

}  // namespace zorvane::provider::codex
