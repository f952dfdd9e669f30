/*
 * Builds the blocking pool once, with max(8, 2 × hardware threads) threads, so a reported hardware
 * count of 0 still gives 8.
 */
#include "runtime/blocking.hpp"

#include <algorithm>
#include <thread>

namespace zorvane::runtime {

boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(
      std::max<std::size_t>(8, 2 * static_cast<std::size_t>(std::thread::hardware_concurrency())));
  return *pool;
}

}  // namespace zorvane::runtime
