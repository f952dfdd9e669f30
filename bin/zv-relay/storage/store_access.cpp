// What users can end: console sessions and access tokens (looked up, listed, revoked),
// agents and whole users. Secrets are found by their digests; lists name them by the first
// 16 hex digits of the digest, which reveal nothing of the secret.
#include "bin/zv-relay/auth/secrets.hpp"
#include "bin/zv-relay/storage/database.hpp"
#include "bin/zv-relay/storage/store.hpp"

namespace zorvane::zv_relay::storage {

namespace {

// A credential key is one of these prefixes followed by the full stored digest, so
// credential_valid can strip the prefix and look the digest up without hashing again.
constexpr std::string_view kSessionKey = "session:";
constexpr std::string_view kTokenKey = "token:";
// This is the length of the public id. revoke_sessions and revoke_tokens spell the same 16 in
// their SQL substr, so the two must change together.
constexpr std::size_t kIdDigits = 16;

/// The rows of a query selecting digest, user id, user name, label, created, expires.
Result<std::vector<GrantRecord>> grant_rows(Result<Statement> query) {
  // A failed prepare or bind arrives here as an error and is passed on before any row is read.
  if (!query) return std::move(query).error();
  std::vector<GrantRecord> out;
  for (;;) {
    auto row = query->step();
    if (!row) return std::move(row).error();
    if (!*row) return out;
    // Column 0 is the full digest, but only its first kIdDigits characters leave the store, as the
    // id. Sessions select '' as label and tokens select NULL as expiry, and views::grant tells
    // them apart by that expiry.
    out.push_back(GrantRecord{grant_id(query->text(0)), query->integer(1), query->text(2),
                              query->text(3), query->integer(4), query->optional_integer(5)});
  }
}

/// The credential of the first row of a query selecting user id, name, owner, digest and
/// expiry, under `prefix`.
Result<std::optional<Credential>> first_credential(Result<Statement> query,
                                                   std::string_view prefix) {
  if (!query) return std::move(query).error();
  auto row = query->step();
  if (!row) return std::move(row).error();
  // A missing row, such as an unknown or expired secret, gives an empty optional rather than an
  // error.
  if (!*row) return std::optional<Credential>();
  // The digest is kept whole for the key and shortened only for the id. A digest D gives key
  // prefix + D and an id of the first 16 characters of D.
  const std::string digest = query->text(3);
  return std::optional<Credential>(
      Credential{User{query->integer(0), query->text(1), query->integer(2) != 0},
                 std::string(prefix) + digest, grant_id(digest), query->optional_integer(4)});
}

/// Digests of the rows of a query selecting one digest column, each under `prefix`.
Result<std::vector<std::string>> keys(Result<Statement> query, std::string_view prefix) {
  if (!query) return std::move(query).error();
  std::vector<std::string> out;
  for (;;) {
    auto row = query->step();
    if (!row) return std::move(row).error();
    if (!*row) return out;
    out.push_back(std::string(prefix) + query->text(0));
  }
}

}  // namespace

std::string grant_id(std::string_view digest) {
  // substr clamps, so a digest shorter than 16 characters is returned whole.
  return std::string(digest.substr(0, kIdDigits));
}

Result<std::optional<Credential>> Store::find_session(std::string_view session) {
  // An empty secret counts as no session, without taking the lock or touching the database.
  if (session.empty()) return std::optional<Credential>();
  std::lock_guard lock(mutex_);
  // The presented secret is hashed and matched against stored digests. The expiry test against
  // now() makes a session invalid as soon as expires_at is reached, even before purge_expired
  // deletes the row.
  return first_credential(
      db_->query("SELECT u.id, u.name, u.owner, s.digest, s.expires_at FROM sessions s "
                 "JOIN users u ON u.id = s.user_id WHERE s.digest = ? AND s.expires_at > ?",
                 auth::digest(session), now()),
      kSessionKey);
}

Result<std::optional<Credential>> Store::find_token(std::string_view token) {
  if (token.empty()) return std::optional<Credential>();
  std::lock_guard lock(mutex_);
  return first_credential(
      db_->query("SELECT u.id, u.name, u.owner, t.digest, NULL FROM access_tokens t "
                 "JOIN users u ON u.id = t.user_id WHERE t.digest = ?",
                 auth::digest(token)),
      kTokenKey);
}

Result<bool> Store::credential_valid(std::string_view key) {
  // A key with neither prefix is reported invalid rather than as an error.
  const bool session = key.starts_with(kSessionKey);
  if (!session && !key.starts_with(kTokenKey)) return false;
  std::lock_guard lock(mutex_);
  // The part after the prefix is already a digest, so it is compared as it stands. Sessions must
  // also be unexpired; tokens have no expiry.
  auto query = session ? db_->query("SELECT 1 FROM sessions WHERE digest = ? AND expires_at > ?",
                                    key.substr(kSessionKey.size()), now())
                       : db_->query("SELECT 1 FROM access_tokens WHERE digest = ?",
                                    key.substr(kTokenKey.size()));
  if (!query) return std::move(query).error();
  // step() yields true when a row was found, and that is the answer.
  return query->step();
}

Result<std::vector<GrantRecord>> Store::sessions_of(std::optional<std::int64_t> user_id) {
  std::lock_guard lock(mutex_);
  // ?1 binds as NULL when user_id is nullopt, which turns the user filter off, and ?2 hides
  // expired sessions. The digest breaks ties of equal created_at, so the order stays stable.
  return grant_rows(db_->query(
      "SELECT s.digest, u.id, u.name, '', s.created_at, s.expires_at FROM sessions s "
      "JOIN users u ON u.id = s.user_id WHERE (?1 IS NULL OR u.id = ?1) AND s.expires_at > ?2 "
      "ORDER BY s.created_at, s.digest",
      user_id, now()));
}

Result<std::vector<GrantRecord>> Store::tokens_of(std::optional<std::int64_t> user_id) {
  std::lock_guard lock(mutex_);
  return grant_rows(
      db_->query("SELECT t.digest, u.id, u.name, t.label, t.created_at, NULL FROM access_tokens t "
                 "JOIN users u ON u.id = t.user_id WHERE (?1 IS NULL OR u.id = ?1) "
                 "ORDER BY t.created_at, t.digest",
                 user_id));
}

Result<std::vector<std::string>> Store::revoke_sessions(std::optional<std::int64_t> user_id,
                                                        std::optional<std::string_view> id) {
  const auto& user = user_id;
  // The view is copied into a string, so an absent id binds as NULL and a given one as text.
  const auto wanted = id ? std::optional<std::string>(*id) : std::nullopt;
  constexpr std::string_view kWhere =
      " FROM sessions WHERE (?1 IS NULL OR user_id = ?1) AND (?2 IS NULL OR substr(digest, 1, 16) "
      "= ?2)";
  std::lock_guard lock(mutex_);
  // The SELECT and the DELETE share one WHERE clause inside one transaction, so the keys returned
  // name the rows the DELETE removes.
  auto tx = Transaction::begin(*db_);
  if (!tx) return std::move(tx).error();
  // The digests are read before the delete, since they are gone afterwards. Each is returned in
  // the same form as Credential::key for that session.
  auto ended = keys(db_->query("SELECT digest" + std::string(kWhere), user, wanted), kSessionKey);
  if (!ended) return ended;
  if (auto r = db_->run("DELETE" + std::string(kWhere), user, wanted); !r) {
    return std::move(r).error();
  }
  if (auto r = tx->commit(); !r) return std::move(r).error();
  return ended;
}

Result<std::vector<std::string>> Store::revoke_tokens(std::optional<std::int64_t> user_id,
                                                      std::string_view id) {
  const auto& user = user_id;
  // Unlike in revoke_sessions, an id is always required here, and expiry plays no part.
  constexpr std::string_view kWhere =
      " FROM access_tokens WHERE (?1 IS NULL OR user_id = ?1) AND substr(digest, 1, 16) = ?2";
  std::lock_guard lock(mutex_);
  auto tx = Transaction::begin(*db_);
  if (!tx) return std::move(tx).error();
  auto revoked = keys(db_->query("SELECT digest" + std::string(kWhere), user, id), kTokenKey);
  if (!revoked) return revoked;
  if (auto r = db_->run("DELETE" + std::string(kWhere), user, id); !r) {
    return std::move(r).error();
  }
  if (auto r = tx->commit(); !r) return std::move(r).error();
  return revoked;
}

Result<std::optional<std::int64_t>> Store::remove_agent(std::optional<std::int64_t> user_id,
                                                        std::string_view agent_id) {
  const auto& user = user_id;
  std::lock_guard lock(mutex_);
  // RETURNING gives the owner of the deleted row. agent_id is the conflict target of claim_agent's
  // upsert, so at most one row comes back.
  auto q = db_->query(
      "DELETE FROM agents WHERE agent_id = ?1 AND (?2 IS NULL OR owner_id = ?2) "
      "RETURNING owner_id",
      agent_id, user);
  if (!q) return std::move(q).error();
  auto row = q->step();
  if (!row) return std::move(row).error();
  // Nothing was deleted: either there is no such agent, or it belongs to a user other than the one
  // given.
  if (!*row) return std::optional<std::int64_t>();
  const std::int64_t owner = q->integer(0);
  // After the returned row is read, the statement is run to its end, and an error at that point is
  // still reported.
  if (auto rest = q->run(); !rest) return std::move(rest).error();
  return std::optional<std::int64_t>(owner);
}

Result<std::vector<User>> Store::users() {
  std::lock_guard lock(mutex_);
  auto q = db_->query("SELECT id, name, owner FROM users ORDER BY name");
  if (!q) return std::move(q).error();
  std::vector<User> out;
  for (;;) {
    auto row = q->step();
    if (!row) return std::move(row).error();
    if (!*row) return out;
    out.push_back(User{q->integer(0), q->text(1), q->integer(2) != 0});
  }
}

Result<void> Store::remove_user(std::int64_t user_id) {
  std::lock_guard lock(mutex_);
  // Tokens, sessions, codes, agents, notifications and approvals go with the user (ON DELETE
  // CASCADE).
  if (auto r = db_->run("DELETE FROM users WHERE id = ? AND owner = 0", user_id); !r) return r;
  // changes() counts the rows the DELETE removed. So 0 covers both an unknown id and the owner,
  // whose row the owner = 0 condition protects.
  if (db_->changes() != 1) return Error("no such user, or it is the owner");
  return {};
}

Result<std::int64_t> Store::data_version() {
  std::lock_guard lock(mutex_);
  auto q = db_->query("PRAGMA data_version");
  if (!q) return std::move(q).error();
  auto row = q->step();
  if (!row) return std::move(row).error();
  return *row ? q->integer(0) : 0;
}

}  // namespace zorvane::zv_relay::storage
