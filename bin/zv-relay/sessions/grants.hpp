#pragma once

#include <cstdint>
#include <memory>

#include "bin/zv-relay/relay.hpp"
#include "bin/zv-relay/sessions/open_connections.hpp"

namespace zorvane::zv_relay::sessions {

/// Records `connection` in relay.connections under `grant` and ends it at once when what the
/// grant names is already gone, so that nothing revoked between the upgrade's check and the
/// record slips through. The id to remove the record with.
std::uint64_t hold(Relay& relay, Grant grant, const std::shared_ptr<Connection>& connection);

/// Whether the grant's credential is valid and its agent (if any) still belongs to its user;
/// true when the store cannot tell.
bool grant_valid(Relay& relay, const Grant& grant);

}  // namespace zorvane::zv_relay::sessions
