#include "tests/support/line_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zorvane::test {

namespace {

using Clock = std::chrono::steady_clock;

// Port 0 makes bind pick a free port; both port and address are put in network byte order.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

/// Waits until `fd` is readable; false at the limit.
bool readable(int fd, Clock::time_point deadline) {
  // The remaining time is worked out again on each pass, so a poll cut short by a signal resumes
  // with what is left. For example, a 1000 ms limit interrupted after 300 ms polls again for about
  // 700 ms.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The count is truncated to whole milliseconds, so less than 1 ms left counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

LineSocket::LineSocket(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On any failure fd_ stays -1, so connected() reports it instead of an exception.
  if (fd < 0) return;
  const sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

// The moved-from socket is left at -1, so its destructor closes nothing.
LineSocket::LineSocket(LineSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      pending_(std::move(other.pending_)),
      at_end_(other.at_end_) {}

LineSocket::~LineSocket() {
  close();
}

void LineSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second close(), and the destructor, skip the descriptor.
  fd_ = -1;
}

bool LineSocket::send_line(std::string_view text) {
  std::string data(text);
  data.push_back('\n');
  std::string_view rest = data;
  while (!rest.empty()) {
    // send may write only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns
    // a write to a closed peer into an error instead of SIGPIPE. A return of 0 also counts as
    // failure.
    const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> LineSocket::read_line(std::chrono::milliseconds limit) {
  // A single deadline covers every poll and recv this call makes.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Lines already buffered are returned without touching the socket, even after the end of the
    // stream. Bytes after the last line feed wait in pending_, and at the end of the stream they
    // are never returned as a line.
    if (const auto lf = pending_.find('\n'); lf != std::string::npos) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      return line;
    }
    if (fd_ < 0 || at_end_ || !readable(fd_, deadline)) return std::nullopt;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // Both an orderly close (0) and any recv error other than EINTR set at_end_, and every later
    // read returns nullopt once pending_ has no whole line left.
    if (n <= 0) {
      at_end_ = true;
      return std::nullopt;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

LineListener::LineListener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  // The backlog is 16. getsockname reads back the port the kernel chose for port 0.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(address.sin_port);
}

LineListener::~LineListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<LineSocket> LineListener::accept(std::chrono::milliseconds limit) {
  if (fd_ < 0 || !readable(fd_, Clock::now() + limit)) return std::nullopt;
  // accept4 with SOCK_CLOEXEC gives the accepted descriptor the same close-on-exec flag the
  // connecting side sets.
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return LineSocket(fd);
}

}  // namespace zorvane::test
