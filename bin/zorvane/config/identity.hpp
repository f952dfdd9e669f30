#pragma once

#include "bin/zorvane/config/agent_config.hpp"

namespace zorvane::config {

/// Fills in an empty (after trimming) agent_id, name, machine_id and pairing_key: a new agent
/// id "agent-" and 8 hexadecimal digits, the name and machine id copied from it, and a pairing
/// key of 32 random bytes in padded base64. Throws when the system's random source fails.
void ensure_ids(AgentConfig& config);

}  // namespace zorvane::config
