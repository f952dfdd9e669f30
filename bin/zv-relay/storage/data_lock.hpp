#pragma once

#include <filesystem>

#include "runtime/result.hpp"

namespace zorvane::zv_relay::storage {

/// An exclusive hold on a data directory for as long as the object lives, so that one server
/// at most serves it (two would each think the other's agents offline). The admin commands
/// take no hold: they work beside the server.
class DataDirLock {
 public:
  /// Locks "relay.lock" in `dir` and writes this process's id into it; fails, naming the
  /// process that holds it, when another server has it.
  static Result<DataDirLock> take(const std::filesystem::path& dir);
  ~DataDirLock();
  DataDirLock(DataDirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&&) = delete;

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace zorvane::zv_relay::storage
