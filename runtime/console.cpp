#include "runtime/console.hpp"

namespace zorvane::runtime {

void print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace zorvane::runtime
