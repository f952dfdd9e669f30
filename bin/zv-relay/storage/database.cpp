/*
 * Wraps the SQLite C API in owning types. Database owns the connection handle, Statement owns one
 * prepared statement, and Transaction issues BEGIN IMMEDIATE and rolls back in its destructor
 * unless commit() succeeded. A Statement records the first bind failure and reports it from the
 * next step(), so callers can chain binds and check once. Statements keep the database's raw
 * handle for error messages, so they must be destroyed before the Database that prepared them.
 */
#include "bin/zv-relay/storage/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvane::zv_relay::storage {

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(other.stmt_),
      bind_error_(std::move(other.bind_error_)),
      bind_failed_(other.bind_failed_) {
  // Nulling the source's handle keeps its destructor from finalizing the statement now owned here.
  other.stmt_ = nullptr;
}

// The message is read from the connection's most recent error rather than from the code, so this
// must be called right after the failing call.
Error Statement::failure(int code) const {
  (void)code;
  return Error(std::string("database: ") + sqlite3_errmsg(db_));
}

Statement& Statement::bind(int index, std::int64_t value) {
  // Only the first failure is recorded; later binds still run, but their errors are dropped.
  if (const int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK && !bind_failed_) {
    bind_error_ = failure(rc);
    bind_failed_ = true;
  }
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may refer to a temporary that is gone
  // before step() runs.
  const int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && !bind_failed_) {
    bind_error_ = failure(rc);
    bind_failed_ = true;
  }
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  // An empty optional binds SQL NULL, not an empty string.
  if (value) return bind(index, std::string_view(*value));
  return bind(index, nullptr);
}

Statement& Statement::bind(int index, std::nullptr_t) {
  if (const int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK && !bind_failed_) {
    bind_error_ = failure(rc);
    bind_failed_ = true;
  }
  return *this;
}

// Clearing both the bindings and the failure flag lets the next round of binds start fresh; the
// return code of sqlite3_reset is not checked.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_failed_ = false;
}

Result<bool> Statement::step() {
  // A recorded bind failure stops the statement before it runs, so it never executes with a
  // parameter left unbound.
  if (bind_failed_) return bind_error_;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return failure(rc);
}

Result<void> Statement::run() {
  // Steps until SQLITE_DONE, so a statement that returns rows still runs to completion.
  for (;;) {
    auto row = step();
    if (!row) return std::move(row).error();
    if (!*row) return {};
  }
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::text(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  // A NULL column gives an empty string here; optional_text is the way to tell NULL from empty.
  return data == nullptr ? std::string() : std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return integer(column);
}

Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& file) {
  // Create the file owner-only before SQLite opens it, whatever the umask.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return Error::from(std::error_code(errno, std::generic_category()))
        .wrap("cannot open " + file.string());
  ::close(fd);

  // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of this connection, which is why every use
  // must be serialised by the caller.
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 can return a handle even on failure; it carries the more specific message
    // and must still be closed.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Error("cannot open the database " + file.string() + ": " + message);
  }
  // The handle is wrapped before any further setup, so every early return below still closes it
  // through the destructor.
  std::unique_ptr<Database> out(new Database(db));
  // Waits up to 5 seconds for a lock held by another connection to the same file before a
  // statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  // foreign_keys has to be set on every connection, and the schema's ON DELETE CASCADE rules take
  // effect only with it on; WAL lets readers run beside a writer.
  if (auto r = out->execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                            "PRAGMA foreign_keys = ON;");
      !r) {
    return std::move(r).error().wrap("cannot set up the database " + file.string());
  }
  return out;
}

Database::~Database() {
  sqlite3_close(db_);
}

Result<void> Database::execute(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string error = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return Error("database: " + error);
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled; any text after it is ignored because the tail
  // pointer is discarded.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return Error(std::string("database: ") + sqlite3_errmsg(db_));
  }
  return Statement(db_, stmt);
}

int Database::changes() const {
  return sqlite3_changes(db_);
}

std::int64_t Database::last_insert_id() const {
  return sqlite3_last_insert_rowid(db_);
}

Result<Transaction> Transaction::begin(Database& db) {
  // IMMEDIATE takes the write lock at once, so a read followed by a write inside the transaction
  // cannot fail halfway on a lock upgrade.
  if (auto r = db.execute("BEGIN IMMEDIATE"); !r) return std::move(r).error();
  return Transaction(&db);
}

Transaction::~Transaction() {
  // A failed rollback is ignored, since a destructor cannot report it.
  if (db_ != nullptr) (void)db_->execute("ROLLBACK");
}

Result<void> Transaction::commit() {
  auto r = db_->execute("COMMIT");
  // After a failed COMMIT, db_ stays set, so the destructor still rolls back.
  if (r) db_ = nullptr;
  return r;
}

}  // namespace zorvane::zv_relay::storage
