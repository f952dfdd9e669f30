#include "bin/zv-relay/sessions/forwarding.hpp"

#include "envelope/header.hpp"

namespace zorvane::zv_relay::sessions {

Destination destination_of(std::string_view agent_frame) {
  const auto envelope = envelope::parse_envelope(agent_frame);
  // Only an envelope's own members reach consoles, which could take others for the relay's.
  if (!envelope || envelope->extra_members) return Destination::Nowhere;
  const std::string& scope = envelope->routing.scope;
  if (scope == "user") return Destination::UserConsoles;
  if (scope == "machine" || scope == "session") return Destination::AgentConsoles;
  return Destination::Nowhere;
}

bool is_envelope(std::string_view console_frame) {
  return envelope::parse_envelope(console_frame).ok();
}

}  // namespace zorvane::zv_relay::sessions
