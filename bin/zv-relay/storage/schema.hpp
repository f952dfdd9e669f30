#pragma once

#include <span>
#include <string_view>

#include "bin/zv-relay/storage/database.hpp"

namespace zorvane::zv_relay::storage {

/// The schema migrations in order; migration n (from 1) brings the database to version n.
/// Released migrations never change: a new schema is a new migration at the end.
std::span<const std::string_view> migrations();

/// Applies every migration the database has not seen, each in its own transaction, and
/// records the version in PRAGMA user_version. Fails on a database newer than this program.
Result<void> migrate(Database& db);

/// The database's schema version (0 for a new file).
Result<int> schema_version(Database& db);

}  // namespace zorvane::zv_relay::storage
