#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace zorvane::zv_relay::storage {

class Database;

/// Milliseconds since the Unix epoch.
using Millis = std::int64_t;

struct User {
  std::int64_t id = 0;
  std::string name;
  bool owner = false;

  bool operator==(const User&) const = default;
};

struct AgentRecord {
  std::string agent_id;
  std::int64_t owner_id = 0;
  std::string machine_id;
  std::string name;
  std::optional<std::string> provider;
  std::optional<Millis> last_seen;
};

struct NotificationRecord {
  std::int64_t id = 0;
  std::string kind;
  std::optional<std::string> thread_id, turn_id;
  Millis created_at = 0;
};

struct DeviceStart {
  /// The clear device code, handed to the agent once and stored only as a digest.
  std::string device_code;
  std::string user_code;
};

enum class PollStatus { Pending, Approved, Consumed, Expired, NotFound };

struct PollOutcome {
  PollStatus status = PollStatus::NotFound;
  /// The new access token, with Approved only.
  std::optional<std::string> token;
};

enum class AgentClaim {
  Claimed,
  ForeignOwner,
  /// The agent is new and its owner has as many agents as allowed already.
  TooManyAgents,
};

/// An access token or a console session as it may be listed: never its secret.
struct GrantRecord {
  /// The first 16 hex digits of the secret's digest: names it for revocation.
  std::string id;
  std::int64_t user_id = 0;
  std::string user_name;
  /// What made the token ("device login: desk", "zv-relay token new"); empty for sessions.
  std::string label;
  Millis created_at = 0;
  /// Sessions only.
  std::optional<Millis> expires_at;
};

/// What a presented session or token stands for.
struct Credential {
  User user;
  /// "session:<digest>" or "token:<digest>": the key under which the relay tracks the
  /// connections made with it.
  std::string key;
  /// The public id (GrantRecord::id).
  std::string id;
  /// Sessions only.
  std::optional<Millis> expires_at;
};

/// The id of a secret's digest (GrantRecord::id).
std::string grant_id(std::string_view digest);

/// Pending notifications kept per user; older ones are dropped.
inline constexpr int kNotificationsKept = 100;

struct StoreOptions {
  /// The clock of expiries and "last seen"; the system clock unless a test sets one.
  std::function<Millis()> now;
  /// Agents one user may have; device codes waiting for approval at once.
  std::size_t max_agents_per_user = 100;
  std::size_t max_pending_device_codes = 1000;
};

/// Everything the relay keeps, in one SQLite database in the data directory: users, access
/// tokens, sign-in codes, console sessions, agents, device codes, pending notifications and
/// settings. Thread-safe: every operation holds the store's mutex for its few statements.
/// Another process (the admin commands) may use the same database at the same time.
class Store {
 public:
  /// Opens (creating it owner-only if needed) "relay.db" in `data_dir` and migrates it.
  static Result<std::unique_ptr<Store>> open(const std::filesystem::path& data_dir,
                                             StoreOptions options = {});
  ~Store();

  Millis now() const;

  // Users.
  /// The owner, created with `name` when there is none yet; `created` tells which.
  struct OwnerResult {
    User user;
    bool created = false;
  };
  Result<OwnerResult> ensure_owner(std::string_view name);
  Result<std::optional<User>> find_user(std::string_view name);
  /// Fails when the name is taken.
  Result<User> add_user(std::string_view name);

  // Access tokens.
  /// A new access token of `user_id`; only its digest is stored.
  Result<std::string> mint_token(std::int64_t user_id, std::string_view label);
  Result<std::optional<User>> user_for_token(std::string_view token);

  // Sign-in codes and console sessions.
  /// A new code of the user, valid for `lifetime`; the user's earlier unused codes are void.
  Result<std::string> new_signin_code(std::int64_t user_id, std::chrono::seconds lifetime);
  /// The user of an unexpired code, which is used up by this call.
  Result<std::optional<User>> redeem_signin_code(std::string_view code);
  Result<std::string> new_session(std::int64_t user_id, std::chrono::seconds lifetime);
  Result<std::optional<User>> user_for_session(std::string_view session);
  Result<void> end_session(std::string_view session);

  // Device codes.
  /// A new device code; nullopt when as many codes as allowed wait for approval already.
  Result<std::optional<DeviceStart>> start_device(std::string_view name,
                                                  std::chrono::seconds lifetime);
  /// The state of a device code; hands out a new token of the approver once, at the first
  /// poll after approval.
  Result<PollOutcome> poll_device(std::string_view device_code);
  /// Approves a pending, unexpired code by its canonical user code; the name given at start,
  /// or nullopt when there is no such code.
  Result<std::optional<std::string>> approve_device(std::string_view user_code,
                                                    std::int64_t user_id);

  // Agents.
  /// Records the agent for `owner_id` (created on first sight; machine id and name updated
  /// when given) and its last-seen time; ForeignOwner when another user has it, TooManyAgents
  /// when it is new and the owner has max_agents_per_user agents.
  Result<AgentClaim> claim_agent(std::int64_t owner_id, std::string_view agent_id,
                                 const std::optional<std::string>& machine_id,
                                 const std::optional<std::string>& name);
  Result<std::optional<AgentRecord>> find_agent(std::int64_t owner_id, std::string_view agent_id);
  Result<void> touch_agent(std::string_view agent_id);
  /// The user's agents by name, then id.
  Result<std::vector<AgentRecord>> agents_of(std::int64_t owner_id);
  /// False when the user has no such agent.
  Result<bool> set_provider(std::int64_t owner_id, std::string_view agent_id,
                            std::string_view provider);

  // Notifications.
  Result<NotificationRecord> add_notification(std::int64_t user_id, std::string_view kind,
                                              const std::optional<std::string>& thread_id,
                                              const std::optional<std::string>& turn_id);
  /// Oldest first.
  Result<std::vector<NotificationRecord>> pending_notifications(std::int64_t user_id);
  /// Removes those of `ids` that belong to the user; how many.
  Result<int> acknowledge(std::int64_t user_id, const std::vector<std::int64_t>& ids);

  /// Deletes device codes expired for longer than `kept`, and expired sign-in codes and
  /// sessions.
  Result<void> purge_expired(std::chrono::seconds kept);
  // Credentials: listing, revocation, validity.
  /// The session's user, key and expiry, while it is valid.
  Result<std::optional<Credential>> find_session(std::string_view session);
  /// The token's user and key.
  Result<std::optional<Credential>> find_token(std::string_view token);
  /// Whether a credential key ("session:..." or "token:...") still names a valid credential.
  Result<bool> credential_valid(std::string_view key);
  /// Sessions (unexpired) or tokens, of one user or of all, oldest first.
  Result<std::vector<GrantRecord>> sessions_of(std::optional<std::int64_t> user_id);
  Result<std::vector<GrantRecord>> tokens_of(std::optional<std::int64_t> user_id);
  /// Ends the sessions of `user_id` (all users when nullopt) with id `id` (all when nullopt);
  /// the keys of those ended.
  Result<std::vector<std::string>> revoke_sessions(std::optional<std::int64_t> user_id,
                                                   std::optional<std::string_view> id);
  /// Revokes the token with id `id` (of `user_id` when given); the keys of those revoked.
  Result<std::vector<std::string>> revoke_tokens(std::optional<std::int64_t> user_id,
                                                 std::string_view id);
  /// Forgets the agent (of `user_id` when given); its owner, or nullopt when there was none.
  Result<std::optional<std::int64_t>> remove_agent(std::optional<std::int64_t> user_id,
                                                   std::string_view agent_id);
  /// Every user, by name.
  Result<std::vector<User>> users();
  /// Removes a user who is not the owner, with everything of theirs.
  Result<void> remove_user(std::int64_t user_id);
  /// Changes whenever another connection to the database (an admin command) committed.
  Result<std::int64_t> data_version();

  // Settings.
  Result<std::optional<std::string>> setting(std::string_view key);
  Result<void> set_setting(std::string_view key, std::string_view value);

 private:
  Store(std::unique_ptr<Database> db, StoreOptions options);

  std::mutex mutex_;
  std::unique_ptr<Database> db_;  // guarded by mutex_
  StoreOptions options_;
};

}  // namespace zorvane::zv_relay::storage
