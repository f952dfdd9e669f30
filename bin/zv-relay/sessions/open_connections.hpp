#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/zv-relay/storage/store.hpp"

namespace zorvane::zv_relay::sessions {

class Connection;

/// What a WebSocket connection was opened with: ending any of it ends the connection.
struct Grant {
  std::int64_t user_id = 0;
  /// The credential's key (storage::Credential::key).
  std::string credential;
  /// The agent of an agent connection, or the agent a console is attached to.
  std::optional<std::string> agent_id;
  /// When the credential expires (sessions).
  std::optional<storage::Millis> expires_at;
};

/// The relay's open WebSocket connections by what they were opened with, so that signing
/// out, revoking a session or token, removing an agent or a user, and a session's expiry
/// close them at once. Thread-safe; closing only queues the end on each connection's strand.
class OpenConnections {
 public:
  /// Records `connection` under `grant` until remove() is called with the returned id.
  std::uint64_t add(Grant grant, const std::shared_ptr<Connection>& connection);
  void remove(std::uint64_t id);

  /// Close the connections made with the credential, of the user, of (or attached to) the
  /// agent, or with a credential that expired by `now`; each returns how many.
  std::size_t close_credential(std::string_view credential);
  std::size_t close_user(std::int64_t user_id);
  std::size_t close_agent(std::int64_t user_id, std::string_view agent_id);
  std::size_t close_expired(storage::Millis now);

  /// A copy of every grant held, for checking them against the store.
  std::vector<Grant> grants() const;

 private:
  struct Entry {
    Grant grant;
    std::weak_ptr<Connection> connection;
  };
  template <class Match>
  std::size_t close_if(Match match);

  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;               // guarded by mutex_
  std::map<std::uint64_t, Entry> entries_;  // guarded by mutex_
};

}  // namespace zorvane::zv_relay::sessions
