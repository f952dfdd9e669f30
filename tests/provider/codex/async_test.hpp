#pragma once

// Runs coroutine test bodies on a small thread pool, like the agent's own runtime, and reads
// provider events with a deadline so that a missing event fails the test instead of hanging.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "provider/provider.hpp"
#include "runtime/oneshot.hpp"

namespace zorvane::provider::codex::test {

namespace asio = boost::asio;

/// Fails the current test and leaves the coroutine when `cond` is false.
#define CO_ASSERT_TRUE(cond)                       \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "Assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

/// Runs `body(executor)` on an io_context served by two threads, like the agent's runtime,
/// until every task has finished: the body and the background tasks of the clients it made
/// (which end once their app-server has gone).
inline void run_async(std::function<asio::awaitable<void>(asio::any_io_executor)> body) {
  asio::io_context ioc(2);
  std::exception_ptr error;
  asio::co_spawn(ioc, body(ioc.get_executor()), [&](std::exception_ptr e) { error = e; });
  std::thread helper([&] { ioc.run(); });
  ioc.run();
  helper.join();
  if (error) std::rethrow_exception(error);
}

/// Starts `op` in the background; the receiver yields its result.
template <class T>
runtime::OneshotReceiver<T> start(asio::any_io_executor ex, asio::awaitable<T> op) {
  auto [sender, receiver] = runtime::make_oneshot<T>();
  asio::co_spawn(
      ex,
      [op = std::move(op), sender = std::move(sender)]() mutable -> asio::awaitable<void> {
        sender.send(co_await std::move(op));
      },
      asio::detached);
  return std::move(receiver);
}

/// The next event, or nullopt when none arrives within `wait` (or the channel closed).
inline asio::awaitable<std::optional<Json>> next_event(
    EventReceiver& events, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  for (;;) {
    auto winner = co_await (events.recv() || timer.async_wait(asio::use_awaitable));
    if (winner.index() == 1) co_return std::nullopt;
    auto received = std::get<0>(std::move(winner));
    if (received.closed) co_return std::nullopt;
    if (received.value) co_return **received.value;
  }
}

/// Reads events until one satisfies `match`; returns every event read, the match last, or
/// what was read before the deadline (the caller checks the last element).
inline asio::awaitable<std::vector<Json>> events_until(
    EventReceiver& events, std::function<bool(const Json&)> match,
    std::chrono::milliseconds wait = std::chrono::seconds(20)) {
  std::vector<Json> seen;
  for (;;) {
    std::optional<Json> event = co_await next_event(events, wait);
    if (!event) co_return seen;
    seen.push_back(std::move(*event));
    if (match(seen.back())) co_return seen;
  }
}

/// Matches events of one kind.
inline std::function<bool(const Json&)> kind_is(std::string kind) {
  return [kind = std::move(kind)](const Json& e) { return e.value("kind", "") == kind; };
}

/// Matches "notify" events whose payload has the given method.
inline std::function<bool(const Json&)> notification_is(std::string method) {
  return [method = std::move(method)](const Json& e) {
    return e.value("kind", "") == "notify" && e.contains("payload") && e["payload"].is_object() &&
           e["payload"].value("method", "") == method;
  };
}

}  // namespace zorvane::provider::codex::test
