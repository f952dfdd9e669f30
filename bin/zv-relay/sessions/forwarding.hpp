#pragma once

#include <string_view>

namespace zorvane::zv_relay::sessions {

/// Where a frame from an agent goes.
enum class Destination {
  /// Every console of the agent's owner: envelopes of scope "user".
  UserConsoles,
  /// The consoles attached to the agent: envelopes of scope "machine" or "session".
  AgentConsoles,
  /// Dropped: not an envelope, one with members beyond an envelope's own, or another scope.
  Nowhere,
};

/// The destination of an agent's text frame, from its envelope's clear routing; the payload
/// is not opened.
Destination destination_of(std::string_view agent_frame);

/// Whether a console's text frame is an envelope (and may go to its agent).
bool is_envelope(std::string_view console_frame);

}  // namespace zorvane::zv_relay::sessions
