#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zorvane::runtime::test {

template <class A>
struct AwaitableValue;
template <class T, class E>
struct AwaitableValue<boost::asio::awaitable<T, E>> {
  using type = T;
};

/// Runs the coroutine made by `make` on an io_context served by `threads` threads, the way
/// the agent runs its tasks, and returns its result (rethrowing what it threw).
template <class F>
auto run_async(F make, int threads = 4) {
  using T = typename AwaitableValue<std::invoke_result_t<F>>::type;
  boost::asio::io_context ioc(threads);
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  // The value is stored by the coroutine itself: co_spawn's handler form needs a
  // default-constructible T.
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await make();
        } else {
          value.emplace(co_await make());
        }
      },
      [&](std::exception_ptr e) { error = e; });
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace zorvane::runtime::test
