#include "provider/opencode/sse.hpp"

#include <utility>

#include "runtime/utf8.hpp"

namespace zorvane::provider::opencode {

std::vector<SseEvent> SseParser::feed(std::string_view bytes) {
  std::vector<SseEvent> out;
  std::size_t start = 0;
  for (std::size_t lf = bytes.find('\n'); lf != std::string_view::npos;
       lf = bytes.find('\n', start)) {
    const std::string_view piece = bytes.substr(start, lf - start);
    start = lf + 1;
    if (partial_.empty()) {
      read_line(piece, out);
    } else {
      partial_ += piece;
      const std::string line = std::move(partial_);
      partial_.clear();
      read_line(line, out);
    }
  }
  partial_ += bytes.substr(start);
  return out;
}

void SseParser::read_line(std::string_view line, std::vector<SseEvent>& out) {
  while (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) {
    if (data_.empty()) return;
    out.push_back(SseEvent{std::exchange(name_, std::nullopt), std::exchange(data_, {})});
    return;
  }
  if (line.starts_with("event:")) {
    name_ = std::string(runtime::trim(line.substr(6)));
  } else if (line.starts_with("data:")) {
    if (!data_.empty()) data_ += '\n';
    std::string_view rest = line.substr(5);
    const std::string_view kept = runtime::trim(rest);
    // Leading white space goes, trailing white space stays.
    rest.remove_prefix(kept.empty() ? rest.size()
                                    : static_cast<std::size_t>(kept.data() - rest.data()));
    data_ += rest;
  }
}

}  // namespace zorvane::provider::opencode
