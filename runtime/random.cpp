#include "runtime/random.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace zorvane::runtime {

std::string new_uuid_v4() {
  // Each thread keeps its own generator: the generator object is not thread-safe, and the
  // operating system's entropy source needs no seeding.
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

}  // namespace zorvane::runtime
