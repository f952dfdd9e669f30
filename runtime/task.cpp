#include "runtime/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <utility>

#include "runtime/console.hpp"

namespace zorvane::runtime {
namespace asio = boost::asio;

namespace {

/// Says on standard error that the task `name` died of `failure`; never throws, since it runs
/// where the failure can go no further (out of memory included).
void report_failure(const std::string& name, const std::exception_ptr& failure) noexcept {
  try {
    print(stderr, name + " stopped: " + failure_text(failure) + "\n");
  } catch (...) {
    std::fputs("a task stopped and could not say why\n", stderr);
  }
}

asio::awaitable<void> run_task(std::string name, asio::awaitable<void> work, TaskEnd on_end) {
  std::exception_ptr failure;
  try {
    co_await std::move(work);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) report_failure(name, failure);
  if (!on_end) co_return;
  std::exception_ptr ending;
  try {
    co_await on_end(failure);
  } catch (...) {
    ending = std::current_exception();
  }
  if (ending) report_failure(name, ending);
}

}  // namespace

std::string failure_text(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

void spawn_task(asio::any_io_executor ex, std::string name, asio::awaitable<void> work,
                TaskEnd on_end) {
  // run_task lets nothing escape; the handler still reports whatever would.
  asio::co_spawn(ex, run_task(name, std::move(work), std::move(on_end)),
                 [name](const std::exception_ptr& failure) {
                   if (failure) report_failure(name, failure);
                 });
}

}  // namespace zorvane::runtime
