#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "envelope/header.hpp"
#include "provider/event.hpp"

namespace zorvane::event_routing {

/// The first string found under `key` in the event, its "payload", "payload"."params" and
/// "payload"."result", in this order; members of other types are passed over.
std::optional<std::string> extract_event_id(const nlohmann::json& event, std::string_view key);

/// Where the relay delivers a provider event: its thread's session when it names one; the
/// user for approval requests and when no machine id is configured; else this machine.
envelope::RoutingHint routing_for_event(const nlohmann::json& event, const std::string& machine_id);
envelope::RoutingHint routing_for_event(const provider::EventFacts& event,
                                        const std::string& machine_id);

/// A push notification raised by a provider event.
struct Notification {
  std::string kind;  ///< "approval_needed", "turn_completed" or "codex_exit"
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;

  bool operator==(const Notification&) const = default;
};

/// The notification an event calls for, if any.
std::optional<Notification> classify_notification(const nlohmann::json& event);
std::optional<Notification> classify_notification(const provider::EventFacts& event);

}  // namespace zorvane::event_routing
