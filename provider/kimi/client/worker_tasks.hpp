#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "provider/kimi/client/backend.hpp"
#include "provider/kimi/client/worker.hpp"

namespace zorvane::provider::kimi {

/// How long a worker's exit waits for the reader of its output to finish: a process the
/// worker left behind may hold its standard output open long after it exited.
inline constexpr std::chrono::seconds kOutputGrace{2};

/// Starts "<bin> --wire ..." for `thread_id`, attached to a new worker, with the three tasks
/// that watch it on `ex`: its standard output (events, requests, replies), its standard error
/// and its exit, which waits for the output's end, then reports the exit and ends whatever
/// the worker left open. The caller registers the worker in `backend->workers`. Fails with
/// the start error (see start_error).
Result<std::shared_ptr<KimiWorker>> spawn_worker(const std::shared_ptr<Backend>& backend,
                                                 boost::asio::any_io_executor ex,
                                                 const std::string& thread_id);

}  // namespace zorvane::provider::kimi
