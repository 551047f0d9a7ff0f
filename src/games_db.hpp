// games.sqlite: connections, statements and the schema of its four tables.
//
// Every operation opens a connection of its own, uses it on one thread and closes it. A
// connection is opened without a mutex of its own, so it must never move to another thread
// while it is in use (never keep one across a wait for other work).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace launcher_lib::games_db {

using Path = std::filesystem::path;

inline constexpr std::string_view file_name = "games.sqlite";

// Run by catalog_cache::open.
inline constexpr const char* catalog_schema =
    "CREATE TABLE IF NOT EXISTS catalog_cache (\n"
    "  api_url TEXT NOT NULL,\n"
    "  cache_key TEXT NOT NULL,\n"
    "  payload TEXT NOT NULL,\n"
    "  PRIMARY KEY (api_url, cache_key)\n"
    ");";

// Run by achievement_store::open after the catalog schema, as one text.
inline constexpr const char* achievement_schema =
    "CREATE TABLE IF NOT EXISTS local_game_unlocks (\n"
    "  game_id TEXT NOT NULL,\n"
    "  id TEXT NOT NULL,\n"
    "  name TEXT NOT NULL,\n"
    "  description TEXT,\n"
    "  unlocked_at INTEGER NOT NULL,\n"
    "  PRIMARY KEY (game_id,id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS local_steam_progress (\n"
    "  account_scope TEXT NOT NULL,\n"
    "  app_id INTEGER NOT NULL,\n"
    "  payload TEXT NOT NULL,\n"
    "  PRIMARY KEY (account_scope,app_id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS game_sessions (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  game_id TEXT NOT NULL,\n"
    "  started_at INTEGER NOT NULL,\n"
    "  duration_seconds INTEGER NOT NULL\n"
    ");";

// One open connection; closed when dropped (statements still open keep it alive until they are
// finalized, so the order of destruction never leaks the handle).
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  void close();
  // sqlite3_errmsg of this connection.
  std::string error_text() const;

 private:
  sqlite3* db_ = nullptr;
};

// One prepared statement; finalized when dropped. Bound texts are not copied: they must outlive
// the last step.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Statement(Statement&& o) noexcept : stmt_(o.stmt_), db_(o.db_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Positions count from 1.
  std::expected<void, std::string> bind_text(int position, std::string_view text);
  std::expected<void, std::string> bind_int64(int position, std::int64_t value);
  std::expected<void, std::string> bind_null(int position);
  std::expected<void, std::string> bind_optional_text(int position, const std::optional<std::string>& text);

  // Steps once: true for a row, false at the end.
  std::expected<bool, std::string> next_row();
  // Steps to the end; the number of changed rows.
  std::expected<std::int64_t, std::string> execute();

  // Column readers of the current row (indexes count from 0). Each checks the stored type and
  // answers a type error instead of converting.
  std::expected<std::string, std::string> text(int index) const;
  std::expected<std::optional<std::string>, std::string> optional_text(int index) const;
  std::expected<std::int64_t, std::string> int64(int index) const;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  std::string type_error(int index, int type) const;
  std::string error_text() const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// Opens (and creates) the database file: read-write, URI names allowed, no mutex of its own,
// extended result codes, a busy timeout of 5000 ms.
std::expected<Connection, std::string> open_database(const Path& path);

// Runs a text of one or more statements.
std::expected<void, std::string> run_sql_batch(Connection& db, const char* sql);

// Compiles one statement.
std::expected<Statement, std::string> prepare_sql(const Connection& db, std::string_view sql);

// The stored form of a payload column: compact JSON text with the members of every object in
// byte order of their keys. Sorts `payload` in place (no copy of large documents).
std::expected<std::string, std::string> payload_text(json::Value& payload);

}  // namespace launcher_lib::games_db
