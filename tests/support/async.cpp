#include "tests/support/async.hpp"

#include <algorithm>

namespace zorvane::test {

AsyncPool::AsyncPool(int threads, std::chrono::milliseconds limit)
    : limit_(limit),
      io_(std::make_unique<boost::asio::io_context>(threads)),
      work_(io_->get_executor()) {
  serving_ = threads;
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
}

AsyncPool::~AsyncPool() {
  finish();
}

boost::asio::any_io_executor AsyncPool::executor() const {
  if (!io_) throw std::logic_error("the pool has finished");
  return io_->get_executor();
}

void AsyncPool::serve() {
  for (;;) {
    try {
      io_->run();
      break;
    } catch (...) {
      detail::report_escaped(std::current_exception());
    }
  }
  {
    const std::lock_guard lock(mutex_);
    --serving_;
  }
  stopped_.notify_all();
}

void AsyncPool::finish(std::chrono::milliseconds limit) {
  if (!io_) return;
  // Without the guard the io_context stops, and every thread returns, once no task is left.
  work_.reset();
  bool ended;
  {
    std::unique_lock lock(mutex_);
    ended = stopped_.wait_for(lock, limit, [this] { return serving_ == 0; });
  }
  if (!ended) {
    abandon(limit, "every task to end");
    return;
  }
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  io_.reset();
}

void AsyncPool::abandon(std::chrono::milliseconds limit, const char* waiting_for) {
  ADD_FAILURE() << "time limit of " << limit.count() << " ms passed waiting for " << waiting_for;
  work_.reset();
  io_->stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  io_.reset();
}

namespace detail {

void report_escaped(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "a task ended with an exception: " << e.what();
  } catch (...) {
    ADD_FAILURE() << "a task ended with an exception";
  }
}

std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(left));
}

}  // namespace detail

}  // namespace zorvane::test
