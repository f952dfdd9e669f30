// One relay connection is four coroutines on the socket's strand. The writer owns the
// sending side and drains the connection's outbox, replies before events; its watchdog ends
// the connection when a write makes no progress for the keep-alive's idle limit, and its
// overflow guard when the outbox passes its bound (the writer may be stuck in a write); the
// reader opens incoming envelopes, hands control messages to the session layer and the rest,
// once the layer has judged them, to the dispatcher, whose request tasks reply through the
// layer. The four are joined with ||: the first to finish cancels the others, and every one
// of them aborts the socket on its way out, so a task blocked in socket I/O ends as well.
// Closing the outbox afterwards ends the workspace requests of unnumbered messages and frees
// what was not sent; numbered requests run to their end, their replies kept by the layer.
//
// Provider events do not belong to a connection: one forwarder for the whole run hands them
// to the session layer, which queues them on the connection that is up and, once a console
// has said hello, numbers and keeps them for resending.
#include "bin/zorvane/relay_link/session.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "bin/zorvane/relay_link/printer.hpp"
#include "bin/zorvane/relay_link/url.hpp"
#include "runtime/console.hpp"
#include "runtime/json.hpp"
#include "runtime/memory.hpp"

namespace zorvane::relay_link {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using runtime::net::WebSocket;
using runtime::net::WebSocketFrame;

namespace {

/// The most queued bytes one batch takes; the rest waits for the next write.
constexpr std::size_t kBatchBytes = 256 * 1024;
/// Batches at least this large have their memory handed back once written.
constexpr std::size_t kLargeBatchBytes = 8 * 1024 * 1024;

/// What the writer tells its watchdog; both run on the connection's strand.
struct WriterState {
  bool writing = false;
};

asio::awaitable<void> writer(WebSocket& socket, Outbox outbox, WriterState& state) {
  try {
    std::vector<std::string> batch;
    std::vector<std::string_view> texts;
    // Everything queued by now leaves together, in one write where the transport allows.
    while (co_await outbox.take(batch, kBatchBytes)) {
      std::size_t bytes = 0;
      for (const auto& text : batch) bytes += text.size();
      texts.assign(batch.begin(), batch.end());
      state.writing = true;
      const auto written = co_await socket.write_texts(texts);
      state.writing = false;
      if (!written) break;
      outbox.sent(batch);
      if (bytes >= kLargeBatchBytes) {
        texts.clear();
        std::vector<std::string>().swap(batch);
        runtime::release_free_memory();
      }
    }
  } catch (const std::exception&) {
    // Cancelled because another task of the connection ended.
  }
  socket.abort();
}

/// Ends the connection when a write has been in progress for `limit` (the keep-alive's idle
/// limit) without the socket taking a single byte: a relay that stops reading cannot hold the
/// agent's replies for ever.
asio::awaitable<void> watchdog(WebSocket& socket, const WriterState& state,
                               std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto step = std::max(limit / 4, std::chrono::milliseconds(1));
    auto last_sent = socket.bytes_sent();
    auto still_since = Clock::now();
    for (;;) {
      timer.expires_after(step);
      co_await timer.async_wait(asio::use_awaitable);
      const auto sent = socket.bytes_sent();
      if (!state.writing || sent != last_sent) {
        last_sent = sent;
        still_since = Clock::now();
      } else if (Clock::now() - still_since >= limit) {
        break;
      }
    }
  } catch (const std::exception&) {
    // Cancelled because another task of the connection ended.
  }
  socket.abort();
}

/// Ends the connection once the outbox closes, which it does by itself only when a message
/// would pass its bound; the writer may be stuck in a write meanwhile.
asio::awaitable<void> overflow_guard(WebSocket& socket, Outbox outbox) {
  try {
    co_await outbox.closed();
  } catch (const std::exception&) {
    // Cancelled because another task of the connection ended.
  }
  socket.abort();
}

/// The forwarder's text buffer is given back after an event larger than this.
constexpr std::size_t kKeptTextCapacity = std::size_t{1} << 20;

/// Runs for the whole run: prints each provider event, hands it to the session layer as a
/// "codex" message (which queues it on the connection that is up, if any, and keeps it once it
/// numbers) and raises its push notification. One printer and one receiver for the run, so
/// each event is printed, forwarded and notified once, however often the link is renewed.
asio::awaitable<void> forwarder(provider::EventReceiver events, const SessionInputs& inputs,
                                SessionLayer& layer) {
  try {
    ConversationPrinter printer;
    std::string text;
    for (;;) {
      auto received = co_await events.recv();
      if (received.closed) break;
      if (!received.value || !*received.value) continue;
      const provider::Event& event = *received.value;
      printer.on_event(event);
      // The text is written here, just before it is sealed, into a buffer kept for the next
      // event. An event whose text cannot be written (a string in it is not UTF-8) is not
      // forwarded.
      text.clear();
      const provider::EventFacts& facts = event.facts();
      const auto routing = event_routing::routing_for_event(facts, inputs.config.machine_id);
      if (event.append_text(text)) {
        (void)layer.send("codex", routing, text, nullptr, Outbox::Lane::Normal);
      }
      if (text.capacity() > kKeptTextCapacity) text = std::string();
      if (auto notification = event_routing::classify_notification(facts);
          notification && inputs.notifier) {
        inputs.notifier(std::move(*notification));
      }
    }
  } catch (const std::exception&) {
    // Cancelled: the run is over.
  }
}

/// The forwarder, then, once the event source has closed, a wait that only cancellation ends:
/// the connections go on without events.
asio::awaitable<void> forward_for_good(provider::EventReceiver events, const SessionInputs& inputs,
                                       SessionLayer& layer) {
  co_await forwarder(std::move(events), inputs, layer);
  asio::steady_timer forever(co_await asio::this_coro::executor);
  forever.expires_at(asio::steady_timer::time_point::max());
  try {
    co_await forever.async_wait(asio::use_awaitable);
  } catch (const std::exception&) {
    // Cancelled: the run is over.
  }
}

asio::awaitable<void> reader(WebSocket& socket, const SessionInputs& inputs, Outbox outbox) {
  try {
    std::optional<std::string> id_text;
    for (;;) {
      auto frame = co_await socket.read();
      if (!frame || frame->kind == WebSocketFrame::Kind::Close) break;
      if (frame->kind != WebSocketFrame::Kind::Text) continue;
      auto envelope = envelope::parse_envelope(frame->data);
      if (!envelope) continue;
      auto text = envelope::decrypt_text(*inputs.context.cipher, *envelope);
      if (!text) continue;
      auto value = runtime::parse_json_keeping_id(*text, id_text);
      if (!value) continue;
      SessionLayer& layer = *inputs.context.session;
      if (envelope->event == "session") {
        layer.on_control(*value, outbox);
        continue;
      }
      const auto verdict = layer.on_message(*value, outbox);
      if (verdict == SessionLayer::Verdict::Drop) continue;
      co_await handle_incoming(std::move(*value), envelope->routing, inputs.context, outbox,
                               std::move(id_text), text->size(),
                               verdict == SessionLayer::Verdict::DispatchLasting);
    }
  } catch (const std::exception&) {
    // Cancelled because another task of the connection ended.
  }
  socket.abort();
}

asio::awaitable<void> run_tasks(WebSocket& socket, const SessionInputs& inputs) {
  Outbox outbox(inputs.outbox_bytes);
  WriterState state;
  SessionLayer& layer = *inputs.context.session;
  layer.attach(outbox);
  co_await (writer(socket, outbox, state) ||
            watchdog(socket, state, 2 * inputs.socket_options.keepalive_interval) ||
            overflow_guard(socket, outbox) || reader(socket, inputs, outbox));
  layer.detach(outbox);
  outbox.close();
}

asio::awaitable<Error> connect_again_and_again(const SessionInputs& inputs) {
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

}  // namespace

asio::awaitable<void> handle_connection(WebSocket& socket, const SessionInputs& inputs) {
  // The tasks run on the socket's strand, so the socket never sees two reads or two writes
  // at once and every operation starts where Beast expects it.
  co_await asio::co_spawn(socket.executor(), run_tasks(socket, inputs), asio::use_awaitable);
}

asio::awaitable<Error> run_connection_cycle(const SessionInputs& inputs) {
  SessionInputs run = inputs;
  if (!run.context.session) {
    run.context.session = std::make_shared<SessionLayer>(run.context.cipher, run.config.machine_id,
                                                         run.replay_limits);
  }
  auto events = run.context.provider->subscribe();
  auto ended = co_await (connect_again_and_again(run) ||
                         forward_for_good(std::move(events), run, *run.context.session));
  if (auto* error = std::get_if<Error>(&ended)) co_return std::move(*error);
  co_return Error("the event forwarder ended");  // it never does: it waits for cancellation
}

}  // namespace zorvane::relay_link
