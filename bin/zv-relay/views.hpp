#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/zv-relay/storage/store.hpp"
#include "runtime/json.hpp"

namespace zorvane::zv_relay::views {

// The JSON shapes of the relay protocol (docs/relay-protocol.md): User, Agent and
// Notification objects, and the relay messages a console receives. Relay messages always
// have a string member "type", which envelopes never have.

/// Compact JSON text; text that is not valid UTF-8 is replaced, never thrown on.
std::string compact(const runtime::Json& value);

runtime::Json user(const storage::User& user);
runtime::Json agent(const storage::AgentRecord& agent, bool online);
runtime::Json notification(const storage::NotificationRecord& notification);
/// A session or token: {"id", "createdAt", "label" (tokens) or "expiresAt" (sessions),
/// "current" (sessions: the caller's own)}.
runtime::Json grant(const storage::GrantRecord& grant, bool current);

std::string hello_message(const storage::User& user, const std::optional<std::string>& agent_id,
                          const runtime::Json& agents, const runtime::Json& notifications);
std::string presence_message(const storage::AgentRecord& agent, bool online);
std::string notification_message(const storage::NotificationRecord& notification);
/// `code` is "agent_offline", "not_attached" or "invalid_frame".
std::string error_message(std::string_view code, std::string_view message);

}  // namespace zorvane::zv_relay::views
