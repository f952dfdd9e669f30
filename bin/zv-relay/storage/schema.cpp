#include "bin/zv-relay/storage/schema.hpp"

#include <array>
#include <string>

namespace zorvane::zv_relay::storage {
namespace {

// Secrets (access tokens, device codes, sign-in codes, session cookies) are stored only as
// the hex SHA-256 digests of their text. Times are milliseconds since the Unix epoch.
constexpr std::string_view kMigration1 = R"sql(
CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  owner INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE access_tokens (
  digest TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  label TEXT NOT NULL,
  created_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE agents (
  agent_id TEXT PRIMARY KEY,
  owner_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  machine_id TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  provider TEXT,
  last_seen INTEGER
) WITHOUT ROWID;
CREATE INDEX agents_by_owner ON agents(owner_id);
CREATE TABLE device_codes (
  digest TEXT PRIMARY KEY,
  user_code TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  approved_by INTEGER REFERENCES users(id) ON DELETE CASCADE,
  consumed_at INTEGER
) WITHOUT ROWID;
CREATE TABLE signin_codes (
  digest TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE sessions (
  digest TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE notifications (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  thread_id TEXT,
  turn_id TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX notifications_by_user ON notifications(user_id, id);
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
) WITHOUT ROWID;
)sql";

// The array's size is the newest schema version: a new migration is appended here and the size
// grows by one.
constexpr std::array<std::string_view, 1> kMigrations = {kMigration1};

}  // namespace

std::span<const std::string_view> migrations() {
  return kMigrations;
}

Result<int> schema_version(Database& db) {
  auto stmt = db.prepare("PRAGMA user_version");
  if (!stmt) return std::move(stmt).error();
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  // A missing row is read as version 0, the value of a new file.
  return *row ? static_cast<int>(stmt->integer(0)) : 0;
}

Result<void> migrate(Database& db) {
  auto version = schema_version(db);
  if (!version) return std::move(version).error();
  const auto all = migrations();
  // For example, a file at version 2 opened by a build that knows one migration stops here, before
  // any table is touched.
  if (*version > static_cast<int>(all.size())) {
    return Error("the database has schema version " + std::to_string(*version) +
                 ", newer than this zv-relay knows (" + std::to_string(all.size()) + ")");
  }
  // Starting at the stored version skips the applied migrations: at version 0 with one migration,
  // the loop runs once, executes kMigration1 and sets the version to 1.
  for (auto n = static_cast<std::size_t>(*version); n < all.size(); ++n) {
    auto tx = Transaction::begin(db);
    if (!tx) return std::move(tx).error();
    // An early return drops tx, whose destructor rolls back whatever part of this migration
    // already ran.
    if (auto r = db.execute(all[n]); !r) {
      return std::move(r).error().wrap("migration " + std::to_string(n + 1) + " failed");
    }
    // PRAGMA takes no bound parameters; the version is a number we made.
    if (auto r = db.execute("PRAGMA user_version = " + std::to_string(n + 1)); !r) {
      return std::move(r).error();
    }
    if (auto r = tx->commit(); !r) return std::move(r).error();
  }
  return {};
}

}  // namespace zorvane::zv_relay::storage
