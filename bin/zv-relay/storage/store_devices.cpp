// Device codes of the device login: started by an agent, approved by a signed-in user, and
// exchanged once for a new access token of that user.
#include "bin/zv-relay/auth/secrets.hpp"
#include "bin/zv-relay/storage/database.hpp"
#include "bin/zv-relay/storage/store.hpp"

namespace zorvane::zv_relay::storage {

Result<std::optional<DeviceStart>> Store::start_device(std::string_view name,
                                                       std::chrono::seconds lifetime) {
  // The clear code is drawn before the lock is taken. Only its digest goes into the table; the
  // clear value leaves solely through the returned DeviceStart.
  std::string device_code = auth::random_secret();
  const Millis at = now();
  const Millis expires =
      at + std::chrono::duration_cast<std::chrono::milliseconds>(lifetime).count();
  std::lock_guard lock(mutex_);
  // Counts codes that are unexpired and not yet approved. At max_pending_device_codes the caller
  // gets nullopt rather than an error.
  auto pending = db_->query(
      "SELECT count(*) FROM device_codes WHERE expires_at > ? AND approved_by IS NULL", at);
  if (!pending) return std::move(pending).error();
  if (auto row = pending->step(); !row) return std::move(row).error();
  if (static_cast<std::size_t>(pending->integer(0)) >= options_.max_pending_device_codes) {
    return std::optional<DeviceStart>();
  }
  // A user code may collide with one still on file; a few fresh draws settle it.
  Error last("no user code could be drawn");
  // Up to 8 draws are made. A user code is skipped if any row has it, expired rows included until
  // they are purged. A failed insert also moves on to a new draw, and after 8 draws the last
  // error, or the initial message, is returned.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string user_code = auth::new_user_code();
    auto taken = db_->query("SELECT 1 FROM device_codes WHERE user_code = ?", user_code);
    if (!taken) return std::move(taken).error();
    auto row = taken->step();
    if (!row) return std::move(row).error();
    if (*row) continue;
    if (auto r =
            db_->run("INSERT INTO device_codes (digest, user_code, name, created_at, expires_at) "
                     "VALUES (?, ?, ?, ?, ?)",
                     auth::digest(device_code), user_code, name, at, expires);
        !r) {
      last = std::move(r).error();
      continue;
    }
    return std::optional<DeviceStart>(DeviceStart{std::move(device_code), std::move(user_code)});
  }
  return last;
}

Result<PollOutcome> Store::poll_device(std::string_view device_code) {
  if (device_code.empty()) return PollOutcome{PollStatus::NotFound, {}};
  const std::string key = auth::digest(device_code);
  std::lock_guard lock(mutex_);
  auto tx = Transaction::begin(*db_);
  if (!tx) return std::move(tx).error();
  auto q = db_->query(
      "SELECT expires_at, approved_by, consumed_at, name FROM device_codes WHERE digest = ?", key);
  if (!q) return std::move(q).error();
  auto row = q->step();
  if (!row) return std::move(row).error();
  if (!*row) return PollOutcome{PollStatus::NotFound, {}};
  const Millis expires_at = q->integer(0);
  const auto approved_by = q->optional_integer(1);
  const bool consumed = q->optional_integer(2).has_value();
  const std::string name = q->text(3);
  // Consumed is tested first, so every poll after the token was handed out reports Consumed,
  // whatever the expiry.
  if (consumed) return PollOutcome{PollStatus::Consumed, {}};
  if (!approved_by) {
    // An unapproved code counts as Expired from expires_at on. An approved one skips this test and
    // goes on to minting below.
    return PollOutcome{expires_at <= now() ? PollStatus::Expired : PollStatus::Pending, {}};
  }

  // The token exists in clear only in this reply: it is minted as the code is used up.
  std::string token = auth::random_secret(auth::kTokenPrefix);
  const Millis at = now();
  // Marking the code consumed and storing the token's digest share the transaction, so the token
  // is returned only after both are committed.
  if (auto r = db_->run("UPDATE device_codes SET consumed_at = ? WHERE digest = ?", at, key); !r) {
    return std::move(r).error();
  }
  if (auto r = db_->run(
          "INSERT INTO access_tokens (digest, user_id, label, created_at) VALUES (?, ?, ?, ?)",
          auth::digest(token), *approved_by, "device login: " + name, at);
      !r) {
    return std::move(r).error();
  }
  if (auto r = tx->commit(); !r) return std::move(r).error();
  return PollOutcome{PollStatus::Approved, std::move(token)};
}

Result<std::optional<std::string>> Store::approve_device(std::string_view user_code,
                                                         std::int64_t user_id) {
  std::lock_guard lock(mutex_);
  auto tx = Transaction::begin(*db_);
  if (!tx) return std::move(tx).error();
  // Only a code that is unapproved, unused and unexpired can be approved; any other user code
  // yields nullopt.
  auto q = db_->query(
      "SELECT name FROM device_codes WHERE user_code = ? AND approved_by IS NULL AND "
      "consumed_at IS NULL AND expires_at > ?",
      user_code, now());
  if (!q) return std::move(q).error();
  auto row = q->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<std::string>();
  std::string name = q->text(0);
  // The approver is set within the same transaction as the check. poll_device later mints the
  // token for this user_id and labels it with the returned name.
  if (auto r = db_->run("UPDATE device_codes SET approved_by = ? WHERE user_code = ?", user_id,
                        user_code);
      !r) {
    return std::move(r).error();
  }
  if (auto r = tx->commit(); !r) return std::move(r).error();
  return std::optional<std::string>(std::move(name));
}

}  // namespace zorvane::zv_relay::storage
