/*
 * Turns store records into the JSON objects of the relay protocol and builds the compact text of
 * the hello, presence, notification and error messages. Absent optional fields become JSON null
 * rather than being left out. Each message function wraps the object views under a "type" member
 * and passes the result to compact for serialization.
 */
#include "bin/zv-relay/views.hpp"

namespace zorvane::zv_relay::views {

using runtime::Json;

namespace {

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

std::string compact(const Json& value) {
  auto text = runtime::to_json_text(value, runtime::InvalidUtf8::Replace);
  // If serialization still fails, the text "null" is returned instead of an error.
  return text ? std::move(*text) : std::string("null");
}

Json user(const storage::User& user) {
  return {{"id", user.id}, {"name", user.name}, {"owner", user.owner}};
}

Json agent(const storage::AgentRecord& agent, bool online) {
  return {{"agentId", agent.agent_id},
          {"name", agent.name},
          {"machineId", agent.machine_id},
          {"online", online},
          {"lastSeen", agent.last_seen ? Json(*agent.last_seen) : Json(nullptr)},
          {"provider", optional_text(agent.provider)}};
}

Json notification(const storage::NotificationRecord& notification) {
  return {{"id", notification.id},
          {"kind", notification.kind},
          {"threadId", optional_text(notification.thread_id)},
          {"turnId", optional_text(notification.turn_id)},
          {"createdAt", notification.created_at}};
}

Json grant(const storage::GrantRecord& grant, bool current) {
  Json out = {{"id", grant.id}, {"createdAt", grant.created_at}};
  // An expiry marks a session, which gets expiresAt and current. A token gets its label instead,
  // and the current argument is not used for it.
  if (grant.expires_at) {
    // The column order here is shared by both agent SELECTs and by agent_from, so reordering one
    // breaks the others.
    out["expiresAt"] = *grant.expires_at;
    out["current"] = current;
  } else {
    out["label"] = grant.label;
  }
  return out;
}

std::string hello_message(const storage::User& user, const std::optional<std::string>& agent_id,
                          const Json& agents, const Json& notifications) {
  // user, agents and notifications are placed in the message as given; agentId is null when the
  // hello names no agent.
  Json message = {{"type", "hello"},
                  {"user", views::user(user)},
                  {"agentId", optional_text(agent_id)},
                  {"agents", agents},
                  {"notifications", notifications}};
  return compact(message);
}

std::string presence_message(const storage::AgentRecord& agent, bool online) {
  Json message = {{"type", "presence"}, {"agent", views::agent(agent, online)}};
  return compact(message);
}

std::string notification_message(const storage::NotificationRecord& notification) {
  Json message = {{"type", "notification"}, {"notification", views::notification(notification)}};
  return compact(message);
}

std::string error_message(std::string_view code, std::string_view message) {
  Json out = {{"type", "error"}, {"code", code}, {"message", message}};
  return compact(out);
}

}  // namespace zorvane::zv_relay::views
