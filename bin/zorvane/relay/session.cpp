// One relay connection is three coroutines on the socket's strand. The writer owns the
// sending side and drains the connection's unbounded queue; the forwarder turns provider
// events into sealed "codex" envelopes on that queue; the reader opens incoming envelopes
// and hands them to the dispatcher, whose replies go through the same queue. The three are
// joined with ||: the first to finish cancels the others, and every one of them aborts the
// socket on its way out, so a task blocked in socket I/O ends as well.
#include "bin/zorvane/relay/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <string_view>
#include <vector>

#include "bin/zorvane/relay/printer.hpp"
#include "bin/zorvane/relay/url.hpp"
#include "runtime/console.hpp"

namespace zorvane::relay {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using runtime::net::WebSocket;
using runtime::net::WebSocketFrame;

namespace {

/// The most queued bytes one batch takes; the rest waits for the next write.
constexpr std::size_t kBatchBytes = 256 * 1024;

asio::awaitable<void> writer(WebSocket& socket, runtime::QueueReceiver<std::string> queue) {
  try {
    std::vector<std::string> batch;
    std::vector<std::string_view> texts;
    while (auto first = co_await queue.recv()) {
      // Everything queued by now leaves together, in one write where the transport allows.
      batch.clear();
      std::size_t bytes = first->size();
      batch.push_back(std::move(*first));
      while (bytes < kBatchBytes) {
        auto more = queue.try_recv();
        if (!more) break;
        bytes += more->size();
        batch.push_back(std::move(*more));
      }
      texts.assign(batch.begin(), batch.end());
      if (!co_await socket.write_texts(texts)) break;
    }
  } catch (const std::exception&) {
    // Cancelled because another task of the connection ended.
  }
  socket.abort();
}

asio::awaitable<void> forwarder(WebSocket& socket, provider::EventReceiver events,
                                const SessionInputs& inputs, Outbox outbox) {
  try {
    ConversationPrinter printer;
    for (;;) {
      auto received = co_await events.recv();
      if (received.closed) break;
      if (!received.value || !*received.value) continue;
      const provider::Event& event = *received.value;
      printer.on_event(event);
      // An event whose text cannot be written (a string in it is not UTF-8) is not forwarded.
      const std::string* text = event.text();
      const provider::EventFacts& facts = event.facts();
      const auto routing = routing::routing_for_event(facts, inputs.config.machine_id);
      if (text != nullptr) {
        if (auto sealed = envelope::encrypt_text(*inputs.context.cipher, "codex", routing, *text)) {
          outbox.send(std::move(*sealed));
        }
      }
      if (auto notification = routing::classify_notification(facts);
          notification && inputs.notifier) {
        inputs.notifier(std::move(*notification));
      }
    }
  } catch (const std::exception&) {
    // Cancelled because another task of the connection ended.
  }
  socket.abort();
}

asio::awaitable<void> reader(WebSocket& socket, const SessionInputs& inputs, Outbox outbox) {
  try {
    for (;;) {
      auto frame = co_await socket.read();
      if (!frame || frame->kind == WebSocketFrame::Kind::Close) break;
      if (frame->kind != WebSocketFrame::Kind::Text) continue;
      auto envelope = envelope::parse_envelope(frame->data);
      if (!envelope) continue;
      auto value = envelope::decrypt_value(*inputs.context.cipher, *envelope);
      if (!value) continue;
      co_await handle_incoming(std::move(*value), envelope->routing, inputs.context, outbox);
    }
  } catch (const std::exception&) {
    // Cancelled because another task of the connection ended.
  }
  socket.abort();
}

asio::awaitable<void> run_tasks(WebSocket& socket, const SessionInputs& inputs) {
  auto [sender, receiver] = runtime::make_queue<std::string>();
  auto events = inputs.context.provider->subscribe();
  co_await (writer(socket, std::move(receiver)) ||
            forwarder(socket, std::move(events), inputs, sender) || reader(socket, inputs, sender));
}

}  // namespace

asio::awaitable<void> handle_connection(WebSocket& socket, const SessionInputs& inputs) {
  // The tasks run on the socket's strand, so the socket never sees two reads or two writes
  // at once and every operation starts where Beast expects it.
  co_await asio::co_spawn(socket.executor(), run_tasks(socket, inputs), asio::use_awaitable);
}

asio::awaitable<Error> run_connection_cycle(const SessionInputs& inputs) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto url = build_ws_url(inputs.config);
    if (!url) co_return std::move(url).error();
    auto socket = co_await WebSocket::connect(executor, *url, inputs.socket_options);
    if (!socket) {
      std::string message = socket.error().message();
      if (!inputs.config.token.empty()) message = redact_secret(message, inputs.config.token);
      runtime::print(stderr, "relay connect failed: " + message + "\n");
    } else {
      runtime::print(stderr, "connected to relay\n");
      co_await handle_connection(**socket, inputs);
    }
    asio::steady_timer pause(executor);
    pause.expires_after(inputs.retry_delay);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace zorvane::relay
