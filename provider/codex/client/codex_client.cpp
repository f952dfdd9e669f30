// The client writes requests to the app-server's standard input and never reads its output
// itself: the output handlers (client/output.hpp) complete each request through the pending
// table, keyed by the id the request was written under. The table is registered before the
// write, so no response can overtake its request. When the output ends, the table is closed:
// every waiting request fails with "response dropped", and so does every later one, since
// nothing could ever answer it. Destroying the client closes standard input, which ends the
// app-server, and with it the watchers of its output.

#include "provider/codex/client/codex_client.hpp"

#include <atomic>
#include <utility>

#include "provider/codex/client/output.hpp"
#include "provider/codex/messages.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/line_child.hpp"
#include "runtime/utf8.hpp"

namespace zorvane::provider::codex {

namespace asio = boost::asio;

struct CodexClient::Parts {
  Parts(std::unique_ptr<runtime::LineChild> child, std::shared_ptr<Backend> backend,
        std::optional<std::string> model)
      : app_server(std::move(child)), backend(std::move(backend)), model_cache(std::move(model)) {}

  std::unique_ptr<runtime::LineChild> app_server;  // writes whole lines to its standard input
  std::shared_ptr<Backend> backend;                // events and pending, shared with the watchers
  runtime::AsyncMutex model_lock;
  std::optional<std::string> model_cache;  // guarded by model_lock
  std::atomic<std::uint64_t> next_id{1};
};

namespace {

/// Withdraws a request's entry from the pending table when its call ends.
class WithdrawOnExit {
 public:
  WithdrawOnExit(std::shared_ptr<Backend> backend, std::uint64_t id)
      : backend_(std::move(backend)), id_(id) {}
  WithdrawOnExit(const WithdrawOnExit&) = delete;
  WithdrawOnExit& operator=(const WithdrawOnExit&) = delete;
  ~WithdrawOnExit() { backend_->pending.withdraw(id_); }

 private:
  std::shared_ptr<Backend> backend_;
  std::uint64_t id_;
};

Json initialize_params() {
  return Json{
      {"clientInfo", {{"name", "codex_web_bridge"}, {"title", "zorvane"}, {"version", "0.1.0"}}}};
}

}  // namespace

CodexClient::CodexClient(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

CodexClient::~CodexClient() = default;

Result<std::shared_ptr<CodexClient>> CodexClient::start(asio::any_io_executor ex,
                                                        CodexSettings options) {
  runtime::ProcessCommand command;
  command.program = options.bin;
  command.args = {"app-server"};
  if (options.home) command.env.emplace_back("CODEX_HOME", std::move(*options.home));

  auto backend = std::make_shared<Backend>(runtime::make_broadcast<Event>(options.capacity));
  auto child = runtime::LineChild::start(ex, std::move(command), output_handlers(backend));
  if (!child.ok()) {
    return std::move(child)
        .error()
        .wrap("cannot start the Codex app-server \"" + options.bin + "\"")
        .with_hint(
            "install the Codex CLI, or give the path of its program with --codex-bin or "
            "CODEX_BIN");
  }
  auto parts =
      std::make_unique<Parts>(std::move(*child), std::move(backend), std::move(options.model));
  return std::shared_ptr<CodexClient>(new CodexClient(std::move(parts)));
}

asio::awaitable<Result<std::shared_ptr<CodexClient>>> CodexClient::spawn(asio::any_io_executor ex,
                                                                         CodexSettings options) {
  const std::string failed = "the Codex app-server \"" + options.bin + "\" failed its handshake";
  auto client = start(std::move(ex), std::move(options));
  if (!client.ok()) co_return std::move(client).error();
  auto initialized = co_await (*client)->call("initialize", initialize_params());
  if (!initialized.ok()) co_return std::move(initialized).error().wrap(failed);
  auto notified = co_await (*client)->notify("initialized", Json::object());
  if (!notified.ok()) co_return std::move(notified).error().wrap(failed);
  co_return std::move(*client);
}

asio::awaitable<Result<Json>> CodexClient::call(std::string method, Json params) {
  co_return co_await call_with_handoff(std::move(method), std::move(params), Handoff());
}

asio::awaitable<Result<Json>> CodexClient::call_with_handoff(std::string method, Json params,
                                                             Handoff handoff) {
  if (method == "turn/start" && !has_model(params)) {
    if (std::optional<std::string> model = co_await resolve_model_for_turn()) {
      params = with_model(std::move(params), *model);
    }
  }
  co_return co_await send_with_id(std::move(method), std::move(params), std::move(handoff));
}

asio::awaitable<Result<void>> CodexClient::notify(std::string method, Json params) {
  co_return co_await write_line(notification_message(method, std::move(params)));
}

asio::awaitable<Result<void>> CodexClient::respond(std::uint64_t id, Json result) {
  co_return co_await write_line(response_message(id, std::move(result)));
}

EventReceiver CodexClient::subscribe() {
  return parts_->backend->events.subscribe();
}

asio::awaitable<Result<void>> CodexClient::write_line(const Json& message) {
  co_return co_await parts_->app_server->write_line(serialize_line(message));
}

asio::awaitable<Result<Json>> CodexClient::send_with_id(std::string method, Json params,
                                                        Handoff handoff) {
  const std::uint64_t id = parts_->next_id.fetch_add(1, std::memory_order_relaxed);
  // Registered before writing, so even an immediate response finds its request.
  auto slot = parts_->backend->pending.add(id);
  if (!slot.ok()) co_return std::move(slot).error();
  // The entry goes with the call however it ends: answered, failed or abandoned.
  const WithdrawOnExit withdraw{parts_->backend, id};
  auto written = co_await write_line(request_message(id, method, std::move(params)));
  handoff.send(true);
  if (!written.ok()) co_return std::move(written).error();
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
