// Text frames from an agent as the relay server routes them, by the envelope's clear header
// only.
// Properties: a frame goes somewhere exactly when it is an envelope with nothing but an
// envelope's members and scope "user", "machine" or "session", and to the user's consoles
// exactly for "user".

#include <cstddef>
#include <cstdint>
#include <string>

#include "bin/zv-relay/sessions/forwarding.hpp"
#include "envelope/seal.hpp"
#include "fuzz/support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvane;
  using fuzz::check;
  using zv_relay::sessions::Destination;
  const std::string_view frame(reinterpret_cast<const char*>(data), size);

  const auto env = envelope::parse_envelope(frame);
  const Destination where = zv_relay::sessions::destination_of(frame);
  if (!env) {
    check(where == Destination::Nowhere, "a frame that is no envelope goes nowhere");
    return 0;
  }
  const std::string& scope = env->routing.scope;
  const Destination expected = env->extra_members ? Destination::Nowhere
                               : scope == "user"  ? Destination::UserConsoles
                               : scope == "machine" || scope == "session"
                                   ? Destination::AgentConsoles
                                   : Destination::Nowhere;
  check(where == expected, "the scope decides where an agent's frame goes");
  return 0;
}
