#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zorvane::zv_relay::storage {

/// One prepared SQLite statement. Values reach SQL only as bound parameters.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;

  /// Binds parameter `index` (from 1).
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::optional<std::string>& value);
  Statement& bind(int index, const std::optional<std::int64_t>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  Statement& bind(int index, std::nullptr_t);

  /// Binds `values` to the parameters 1, 2, ... in order.
  template <class... Values>
  Statement& bind_all(const Values&... values) {
    int index = 0;
    (bind(++index, values), ...);
    return *this;
  }

  /// Makes the statement ready to run again, with no values bound.
  void reset();

  /// Runs to the next row: true when a row is available, false when done.
  Result<bool> step();
  /// Runs to the end, discarding rows.
  Result<void> run();

  std::int64_t integer(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::optional<std::int64_t> optional_integer(int column) const;

 private:
  Error failure(int code) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  Error bind_error_;
  bool bind_failed_ = false;
};

/// One SQLite connection in WAL mode with foreign keys on. Not thread-safe: callers serialise
/// their use (the Store holds a mutex around every operation).
class Database {
 public:
  /// Opens or creates `file`, created owner-only (0600).
  static Result<std::unique_ptr<Database>> open(const std::filesystem::path& file);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  /// Runs SQL text without parameters (one or more statements).
  Result<void> execute(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  /// Prepares `sql` with `values` bound to its parameters in order.
  template <class... Values>
  Result<Statement> query(std::string_view sql, const Values&... values) {
    auto stmt = prepare(sql);
    if (stmt) stmt->bind_all(values...);
    return stmt;
  }
  /// Runs `sql` with `values` bound to its parameters in order.
  template <class... Values>
  Result<void> run(std::string_view sql, const Values&... values) {
    auto stmt = query(sql, values...);
    if (!stmt) return std::move(stmt).error();
    return stmt->run();
  }
  /// Rows changed by the last INSERT, UPDATE or DELETE.
  int changes() const;
  std::int64_t last_insert_id() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

/// An IMMEDIATE transaction, rolled back unless commit() succeeded.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);
  ~Transaction();
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Result<void> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace zorvane::zv_relay::storage
