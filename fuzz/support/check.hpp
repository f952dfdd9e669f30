#pragma once

// What every fuzz target shares: a property check that stops the run with a readable reason
// (libFuzzer saves the input that broke it), and a reader that takes a fuzz input apart.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::fuzz {

/// Stops the run when `holds` is false: the input becomes a crash file.
inline void check(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

/// Takes a fuzz input apart front to back; every read past the end gives empty values.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  /// The next byte, 0 at the end.
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  /// The bytes up to the next `separator` (which is consumed), or all that is left.
  std::string_view field(char separator) {
    const std::size_t end = rest_.find(separator);
    const std::string_view out = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return out;
  }

  /// Everything that is left.
  std::string_view rest() {
    const std::string_view out = rest_;
    rest_ = {};
    return out;
  }

  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

/// `text` cut into pieces of the given sizes (each at most what is left), then the rest.
inline std::vector<std::string_view> cut(std::string_view text,
                                         const std::vector<std::size_t>& sizes) {
  std::vector<std::string_view> pieces;
  for (std::size_t size : sizes) {
    const std::size_t n = std::min(size, text.size());
    pieces.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  pieces.push_back(text);
  return pieces;
}

/// `count` piece sizes of one byte each, read from `in`.
inline std::vector<std::size_t> piece_sizes(Input& in, int count) {
  std::vector<std::size_t> sizes;
  for (int i = 0; i < count; ++i) sizes.push_back(in.byte());
  return sizes;
}

}  // namespace zorvane::fuzz
