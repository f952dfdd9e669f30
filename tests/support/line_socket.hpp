#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::test {

/// One end of a loopback TCP connection spoken to in lines, with blocking calls limited in
/// time; the descriptor is close-on-exec, so that no child of the test inherits it.
class LineSocket {
 public:
  /// Connects to 127.0.0.1:`port`; check connected().
  explicit LineSocket(std::uint16_t port);
  ~LineSocket();
  LineSocket(LineSocket&& other) noexcept;
  LineSocket& operator=(LineSocket&&) = delete;
  LineSocket(const LineSocket&) = delete;

  bool connected() const { return fd_ >= 0; }
  /// Writes `text` and a line feed; false when the write fails.
  bool send_line(std::string_view text);
  /// The next line without its line feed; nullopt at the end of the stream or at the limit.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20));
  /// True once the peer has closed the connection (read_line gave nullopt for that reason).
  bool at_end() const { return at_end_; }
  void close();

 private:
  friend class LineListener;
  explicit LineSocket(int fd) : fd_(fd) {}

  int fd_ = -1;
  std::string pending_;
  bool at_end_ = false;
};

/// A listener on 127.0.0.1 at a port the system chose.
class LineListener {
 public:
  LineListener();
  ~LineListener();
  LineListener(const LineListener&) = delete;
  LineListener& operator=(const LineListener&) = delete;

  std::uint16_t port() const { return port_; }
  /// The next connection; nullopt at the limit.
  std::optional<LineSocket> accept(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace zorvane::test
