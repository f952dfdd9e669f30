#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <string>

namespace zorvane::runtime {

/// What a long-lived task does once its work has ended: `failure` holds the exception that
/// ended it, or nothing when the work returned.
using TaskEnd = std::function<boost::asio::awaitable<void>(std::exception_ptr failure)>;

/// Starts `work` on `ex` as a task that nobody awaits, then `on_end` (when given) once `work`
/// has ended for any reason, so that a task that dies ends its component the way running out
/// of work does. An exception that ends `work` or `on_end` is reported on standard error as
/// "<name> stopped: <why>" and goes no further; std::bad_alloc included.
void spawn_task(boost::asio::any_io_executor ex, std::string name,
                boost::asio::awaitable<void> work, TaskEnd on_end = {});

/// The text of the exception `failure` holds, for reports: its what(), or "unknown exception".
std::string failure_text(const std::exception_ptr& failure);

}  // namespace zorvane::runtime
