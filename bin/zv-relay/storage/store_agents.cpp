// Registered agents and pending notifications.
#include "bin/zv-relay/storage/database.hpp"
#include "bin/zv-relay/storage/store.hpp"

namespace zorvane::zv_relay::storage {

namespace {

constexpr std::string_view kAgentColumns =
    "agent_id, owner_id, machine_id, name, provider, last_seen";

AgentRecord agent_from(const Statement& row) {
  // provider and last_seen may be NULL, but machine_id and name are always text, because
  // claim_agent stores '' when none was given.
  return AgentRecord{row.text(0), row.integer(1),       row.text(2),
                     row.text(3), row.optional_text(4), row.optional_integer(5)};
}

NotificationRecord notification_from(const Statement& row) {
  return NotificationRecord{row.integer(0), row.text(1), row.optional_text(2), row.optional_text(3),
                            row.integer(4)};
}

}  // namespace

Result<AgentClaim> Store::claim_agent(std::int64_t owner_id, std::string_view agent_id,
                                      const std::optional<std::string>& machine_id,
                                      const std::optional<std::string>& name) {
  std::lock_guard lock(mutex_);
  // The owner check, the count and the upsert run in one transaction, so the limit and the owner
  // checked are the ones the write is made against.
  auto tx = Transaction::begin(*db_);
  if (!tx) return std::move(tx).error();
  auto q = db_->query("SELECT owner_id FROM agents WHERE agent_id = ?", agent_id);
  if (!q) return std::move(q).error();
  auto row = q->step();
  if (!row) return std::move(row).error();
  // Another user's agent is refused before any write; an agent of the same owner falls through to
  // the upsert.
  if (*row && q->integer(0) != owner_id) return AgentClaim::ForeignOwner;
  // Only a new agent is counted against the limit. With max_agents_per_user 100 and 100 agents on
  // file, a 101st id gets TooManyAgents, while the existing ones can still be claimed again.
  if (!*row) {
    auto count = db_->query("SELECT count(*) FROM agents WHERE owner_id = ?", owner_id);
    if (!count) return std::move(count).error();
    if (auto counted = count->step(); !counted) return std::move(counted).error();
    if (static_cast<std::size_t>(count->integer(0)) >= options_.max_agents_per_user) {
      return AgentClaim::TooManyAgents;
    }
  }
  // On first sight a missing machine id or name becomes ''. On a conflict, a nullopt keeps the
  // stored value and a given one replaces it, and last_seen is refreshed either way. owner_id is
  // not updated, since it was just checked to match.
  if (auto r =
          db_->run("INSERT INTO agents (agent_id, owner_id, machine_id, name, last_seen) "
                   "VALUES (?1, ?2, coalesce(?3, ''), coalesce(?4, ''), ?5) "
                   "ON CONFLICT (agent_id) DO UPDATE SET machine_id = coalesce(?3, machine_id), "
                   "name = coalesce(?4, name), last_seen = ?5",
                   agent_id, owner_id, machine_id, name, now());
      !r) {
    return std::move(r).error();
  }
  if (auto r = tx->commit(); !r) return std::move(r).error();
  return AgentClaim::Claimed;
}

Result<std::optional<AgentRecord>> Store::find_agent(std::int64_t owner_id,
                                                     std::string_view agent_id) {
  std::lock_guard lock(mutex_);
  auto q = db_->query(
      "SELECT " + std::string(kAgentColumns) + " FROM agents WHERE agent_id = ? AND owner_id = ?",
      agent_id, owner_id);
  if (!q) return std::move(q).error();
  auto row = q->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<AgentRecord>();
  return std::optional<AgentRecord>(agent_from(*q));
}

// Updates by agent id alone, with no owner check; an unknown id changes no row.
Result<void> Store::touch_agent(std::string_view agent_id) {
  std::lock_guard lock(mutex_);
  return db_->run("UPDATE agents SET last_seen = ? WHERE agent_id = ?", now(), agent_id);
}

Result<std::vector<AgentRecord>> Store::agents_of(std::int64_t owner_id) {
  std::lock_guard lock(mutex_);
  auto q = db_->query("SELECT " + std::string(kAgentColumns) +
                          " FROM agents WHERE owner_id = ? ORDER BY name, agent_id",
                      owner_id);
  if (!q) return std::move(q).error();
  std::vector<AgentRecord> out;
  for (;;) {
    auto row = q->step();
    if (!row) return std::move(row).error();
    if (!*row) return out;
    out.push_back(agent_from(*q));
  }
}

Result<bool> Store::set_provider(std::int64_t owner_id, std::string_view agent_id,
                                 std::string_view provider) {
  std::lock_guard lock(mutex_);
  if (auto r = db_->run("UPDATE agents SET provider = ? WHERE agent_id = ? AND owner_id = ?",
                        provider, agent_id, owner_id);
      !r) {
    return std::move(r).error();
  }
  // True only when the UPDATE hit a row, that is, when the agent exists and belongs to owner_id.
  return db_->changes() == 1;
}

Result<NotificationRecord> Store::add_notification(std::int64_t user_id, std::string_view kind,
                                                   const std::optional<std::string>& thread_id,
                                                   const std::optional<std::string>& turn_id) {
  std::lock_guard lock(mutex_);
  auto tx = Transaction::begin(*db_);
  if (!tx) return std::move(tx).error();
  const Millis at = now();
  if (auto r = db_->run("INSERT INTO notifications (user_id, kind, thread_id, turn_id, created_at) "
                        "VALUES (?, ?, ?, ?, ?)",
                        user_id, kind, thread_id, turn_id, at);
      !r) {
    return std::move(r).error();
  }
  // last_insert_id is read right after the INSERT, before the trimming DELETE runs another
  // statement.
  NotificationRecord record{db_->last_insert_id(), std::string(kind), thread_id, turn_id, at};
  // Keeps each user's newest kNotificationsKept rows by id and deletes the rest. Once 100 are
  // kept, inserting one more deletes the oldest; other users' rows are untouched.
  if (auto r =
          db_->run("DELETE FROM notifications WHERE user_id = ?1 AND id NOT IN "
                   "(SELECT id FROM notifications WHERE user_id = ?1 ORDER BY id DESC LIMIT ?2)",
                   user_id, std::int64_t{kNotificationsKept});
      !r) {
    return std::move(r).error();
  }
  if (auto r = tx->commit(); !r) return std::move(r).error();
  return record;
}

Result<std::vector<NotificationRecord>> Store::pending_notifications(std::int64_t user_id) {
  std::lock_guard lock(mutex_);
  // Ordered by id, which follows insertion, so the oldest comes first.
  auto q = db_->query(
      "SELECT id, kind, thread_id, turn_id, created_at FROM notifications WHERE user_id = ? "
      "ORDER BY id",
      user_id);
  if (!q) return std::move(q).error();
  std::vector<NotificationRecord> out;
  for (;;) {
    auto row = q->step();
    if (!row) return std::move(row).error();
    if (!*row) return out;
    out.push_back(notification_from(*q));
  }
}

Result<int> Store::acknowledge(std::int64_t user_id, const std::vector<std::int64_t>& ids) {
  std::lock_guard lock(mutex_);
  auto tx = Transaction::begin(*db_);
  if (!tx) return std::move(tx).error();
  // Prepared once and reset before each id, so every iteration binds fresh values into the same
  // statement.
  auto stmt = db_->prepare("DELETE FROM notifications WHERE id = ? AND user_id = ?");
  if (!stmt) return std::move(stmt).error();
  int removed = 0;
  for (const auto id : ids) {
    stmt->reset();
    stmt->bind_all(id, user_id);
    if (auto r = stmt->run(); !r) return std::move(r).error();
    // Ids that are unknown or belong to another user delete nothing and add 0. A repeated id
    // counts once, since its second delete finds no row. All deletes commit together.
    removed += db_->changes();
  }
  if (auto r = tx->commit(); !r) return std::move(r).error();
  return removed;
}

}  // namespace zorvane::zv_relay::storage
