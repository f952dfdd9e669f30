// The hold is an flock(2) lock on a file of the directory, which the kernel drops when the
// process ends however it ends: a crashed server never leaves a stale lock behind. The holder's
// process id in the file is only for the message of a server that finds the lock taken.
#include "bin/zv-relay/storage/data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace zorvane::zv_relay::storage {

namespace {

Error os_error(const std::string& what) {
  return Error::from(std::error_code(errno, std::generic_category())).wrap(what);
}

/// The process id written in the lock file, when it holds one.
std::string holder_of(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  std::string pid(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  const bool digits = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
  return digits ? "process " + pid : "a process that did not say which";
}

}  // namespace

Result<DataDirLock> DataDirLock::take(const std::filesystem::path& dir) {
  const auto file = dir / "relay.lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return os_error("cannot open " + file.string());
  DataDirLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return os_error("cannot lock " + file.string());
    return Error("the data directory " + dir.string() + " is in use by another zv-relay (" +
                 holder_of(fd) + ")");
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    return os_error("cannot write " + file.string());
  }
  return lock;
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zorvane::zv_relay::storage
