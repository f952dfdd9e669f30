#include "runtime/random.hpp"

#include <openssl/rand.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <vector>

namespace zorvane::runtime {

std::string new_uuid_v4() {
  // Each thread keeps its own generator: the generator object is not thread-safe, and the
  // operating system's entropy source needs no seeding.
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

Result<std::string> random_hex(std::size_t bytes) {
  std::vector<unsigned char> drawn(bytes);
  if (bytes > 0 && RAND_bytes(drawn.data(), static_cast<int>(bytes)) != 1) {
    return Error("the system's random source failed");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes);
  for (unsigned char byte : drawn) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

}  // namespace zorvane::runtime
