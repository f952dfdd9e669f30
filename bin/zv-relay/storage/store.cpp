// Users, access tokens, sign-in codes, console sessions and settings. Agents, device codes and
// notifications are in store_agents.cpp and store_devices.cpp.
#include "bin/zv-relay/storage/store.hpp"

#include "bin/zv-relay/auth/secrets.hpp"
#include "bin/zv-relay/storage/database.hpp"
#include "bin/zv-relay/storage/schema.hpp"

namespace zorvane::zv_relay::storage {

namespace {

// Wall-clock milliseconds since the Unix epoch, the unit of every time column; used when
// StoreOptions supplies no clock.
Millis system_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Millis millis(std::chrono::seconds s) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(s).count();
}

/// The user of the first row of a query selecting id, name and owner.
Result<std::optional<User>> first_user(Result<Statement> query) {
  if (!query) return std::move(query).error();
  auto row = query->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<User>();
  // The query's columns must be id, name and owner in that order; owner is stored as 0 or 1.
  return std::optional<User>(User{query->integer(0), query->text(1), query->integer(2) != 0});
}

}  // namespace

Store::Store(std::unique_ptr<Database> db, StoreOptions options)
    : db_(std::move(db)), options_(std::move(options)) {
  // A caller may supply its own clock; every time the Store writes or compares comes through
  // now().
  if (!options_.now) options_.now = system_now;
}

Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& data_dir,
                                           StoreOptions options) {
  auto db = Database::open(data_dir / "relay.db");
  if (!db) return std::move(db).error();
  if (auto r = migrate(**db); !r) return std::move(r).error();
  std::unique_ptr<Store> store(new Store(std::move(*db), std::move(options)));
  (void)store->purge_expired(std::chrono::hours(24));
  return store;
}

Result<void> Store::purge_expired(std::chrono::seconds kept) {
  // Device codes are kept a while past their expiry, to answer a late poll with "expired".
  const Millis at = now();
  std::lock_guard lock(mutex_);
  // Example: with kept at 24 hours and now at T, device codes that expired before T minus
  // 86,400,000 ms are deleted, while sign-in codes and sessions go as soon as they expire.
  if (auto r = db_->run("DELETE FROM device_codes WHERE expires_at < ?", at - millis(kept)); !r) {
    return r;
  }
  if (auto r = db_->run("DELETE FROM signin_codes WHERE expires_at < ?", at); !r) return r;
  return db_->run("DELETE FROM sessions WHERE expires_at < ?", at);
}

Millis Store::now() const {
  return options_.now();
}

Result<Store::OwnerResult> Store::ensure_owner(std::string_view name) {
  std::lock_guard lock(mutex_);
  // The check and the insert share one IMMEDIATE transaction, so another process using the same
  // file cannot add an owner between them.
  auto tx = Transaction::begin(*db_);
  if (!tx) return std::move(tx).error();
  auto existing = first_user(
      db_->query("SELECT id, name, owner FROM users WHERE owner = 1 ORDER BY id LIMIT 1"));
  if (!existing) return std::move(existing).error();
  // An existing owner is returned as it is, even when its name differs from name, and the false
  // flag says nothing was created.
  if (*existing) return OwnerResult{**existing, false};
  if (auto r =
          db_->run("INSERT INTO users (name, owner, created_at) VALUES (?, 1, ?)", name, now());
      !r) {
    return std::move(r).error();
  }
  // last_insert_id is read before the commit, while the insert is still this connection's latest.
  User owner{db_->last_insert_id(), std::string(name), true};
  if (auto r = tx->commit(); !r) return std::move(r).error();
  return OwnerResult{std::move(owner), true};
}

Result<std::optional<User>> Store::find_user(std::string_view name) {
  std::lock_guard lock(mutex_);
  return first_user(db_->query("SELECT id, name, owner FROM users WHERE name = ?", name));
}

Result<User> Store::add_user(std::string_view name) {
  std::lock_guard lock(mutex_);
  // The check and the insert are not in one transaction; a duplicate name from another process is
  // still rejected by the UNIQUE constraint, but as a database error.
  auto existing = first_user(db_->query("SELECT id, name, owner FROM users WHERE name = ?", name));
  if (!existing) return std::move(existing).error();
  if (*existing) return Error("a user named \"" + std::string(name) + "\" exists already");
  if (auto r =
          db_->run("INSERT INTO users (name, owner, created_at) VALUES (?, 0, ?)", name, now());
      !r) {
    return std::move(r).error();
  }
  return User{db_->last_insert_id(), std::string(name), false};
}

Result<std::string> Store::mint_token(std::int64_t user_id, std::string_view label) {
  // Only the token's digest is stored; the plain text returned here is the one copy and cannot be
  // recovered from the database.
  std::string token = auth::random_secret(auth::kTokenPrefix);
  std::lock_guard lock(mutex_);
  if (auto r = db_->run(
          "INSERT INTO access_tokens (digest, user_id, label, created_at) VALUES (?, ?, ?, ?)",
          auth::digest(token), user_id, label, now());
      !r) {
    return std::move(r).error();
  }
  return token;
}

Result<std::optional<User>> Store::user_for_token(std::string_view token) {
  // An empty token gives no user without querying.
  if (token.empty()) return std::optional<User>();
  std::lock_guard lock(mutex_);
  return first_user(db_->query(
      "SELECT u.id, u.name, u.owner FROM access_tokens t JOIN users u ON u.id = t.user_id "
      "WHERE t.digest = ?",
      auth::digest(token)));
}

Result<std::string> Store::new_signin_code(std::int64_t user_id, std::chrono::seconds lifetime) {
  std::string code = auth::random_secret();
  std::lock_guard lock(mutex_);
  auto tx = Transaction::begin(*db_);
  if (!tx) return std::move(tx).error();
  // A new link replaces the user's unused ones, which may sit in a log nobody reads.
  if (auto r = db_->run("DELETE FROM signin_codes WHERE user_id = ?", user_id); !r) {
    return std::move(r).error();
  }
  // Expiry is absolute: a 600-second lifetime made at T expires at T + 600,000 ms.
  if (auto r = db_->run("INSERT INTO signin_codes (digest, user_id, expires_at) VALUES (?, ?, ?)",
                        auth::digest(code), user_id, now() + millis(lifetime));
      !r) {
    return std::move(r).error();
  }
  if (auto r = tx->commit(); !r) return std::move(r).error();
  return code;
}

Result<std::optional<User>> Store::redeem_signin_code(std::string_view code) {
  if (code.empty()) return std::optional<User>();
  const std::string key = auth::digest(code);
  std::lock_guard lock(mutex_);
  // The read and the delete share one transaction, so each code is consumed at most once, even
  // when two redeem it at the same moment.
  auto tx = Transaction::begin(*db_);
  if (!tx) return std::move(tx).error();
  auto q = db_->query("SELECT user_id, expires_at FROM signin_codes WHERE digest = ?", key);
  if (!q) return std::move(q).error();
  auto row = q->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<User>();
  const std::int64_t user_id = q->integer(0);
  // A code expiring exactly now counts as expired.
  const bool expired = q->integer(1) <= now();
  if (auto r = db_->run("DELETE FROM signin_codes WHERE digest = ?", key); !r) {
    return std::move(r).error();
  }
  if (auto r = tx->commit(); !r) return std::move(r).error();
  // An expired code gives no user but has still been deleted; the user is read after the commit,
  // while the lock is still held.
  if (expired) return std::optional<User>();
  return first_user(db_->query("SELECT id, name, owner FROM users WHERE id = ?", user_id));
}

Result<std::string> Store::new_session(std::int64_t user_id, std::chrono::seconds lifetime) {
  std::string session = auth::random_secret();
  std::lock_guard lock(mutex_);
  // created_at and expires_at come from a single reading of the clock, so their difference is
  // exactly the lifetime.
  const Millis at = now();
  if (auto r = db_->run(
          "INSERT INTO sessions (digest, user_id, created_at, expires_at) VALUES (?, ?, ?, ?)",
          auth::digest(session), user_id, at, at + millis(lifetime));
      !r) {
    return std::move(r).error();
  }
  return session;
}

Result<std::optional<User>> Store::user_for_session(std::string_view session) {
  if (session.empty()) return std::optional<User>();
  std::lock_guard lock(mutex_);
  // Expiry is checked in the query itself, so an expired session gives no user even before
  // purge_expired removes it.
  return first_user(
      db_->query("SELECT u.id, u.name, u.owner FROM sessions s JOIN users u ON u.id = s.user_id "
                 "WHERE s.digest = ? AND s.expires_at > ?",
                 auth::digest(session), now()));
}

Result<void> Store::end_session(std::string_view session) {
  std::lock_guard lock(mutex_);
  // Ending an unknown session deletes nothing and is not an error.
  return db_->run("DELETE FROM sessions WHERE digest = ?", auth::digest(session));
}

Result<std::optional<std::string>> Store::setting(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto q = db_->query("SELECT value FROM settings WHERE key = ?", key);
  if (!q) return std::move(q).error();
  auto row = q->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(q->text(0));
}

Result<void> Store::set_setting(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  // One statement inserts a new key or replaces the value of an existing one.
  return db_->run(
      "INSERT INTO settings (key, value) VALUES (?, ?) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      key, value);
}

}  // namespace zorvane::zv_relay::storage
