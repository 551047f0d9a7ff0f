/*
 * Wraps the SQLite C API for games.sqlite. open_database yields a Connection, and prepare_sql
 * compiles text against it into a Statement that keeps the raw connection pointer for its error
 * texts. Callers bind parameters, step with next_row or execute, then read typed columns. Both
 * wrappers are move-only and release their handle when dropped, and every failure is carried as
 * the text SQLite reports for it. payload_text gives JSON payload columns a canonical text by
 * sorting object keys before dumping.
 */
#include "games_db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace launcher_lib::games_db {

namespace {

// sqlite3_errstr gives the generic English text of a result code, used where no connection can
// supply a more specific message.
std::string errstr(int rc) { return sqlite3_errstr(rc); }

// Names the storage classes for type_error; any code other than the four listed is reported as
// Blob.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

}  // namespace

// ---- connection ---------------------------------------------------------------------------------

Connection& Connection::operator=(Connection&& o) noexcept {
  // Self-assignment is skipped, since closing first would drop the very handle that is about to be
  // taken over.
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

void Connection::close() {
  // close_v2 defers the real close until the last statement is finalized, so no order of
  // destruction leaks the handle or its descriptor.
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

// Without a handle there is no connection message, so the generic misuse text is answered instead.
std::string Connection::error_text() const { return db_ ? sqlite3_errmsg(db_) : errstr(SQLITE_MISUSE); }

std::expected<Connection, std::string> open_database(const Path& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // Wrapped before the result is checked: SQLite may hand back a handle even when opening fails,
  // and the wrapper closes it on that path too. The message then comes from that handle; only when
  // none was allocated is the bare result code turned into text.
  Connection db(raw);
  if (rc != SQLITE_OK) return std::unexpected(raw ? db.error_text() : errstr(rc));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

std::expected<void, std::string> run_sql_batch(Connection& db, const char* sql) {
  // sqlite3_exec runs every statement of the text in turn and stops at the first failing one.
  if (sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(db.error_text());
  return {};
}

std::expected<Statement, std::string> prepare_sql(const Connection& db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the view need not end in a zero byte; only the first statement of the
  // text is compiled and any rest is ignored.
  int rc = sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // Finalizing a null pointer is a no-op, so the call needs no check of what prepare left
    // behind.
    sqlite3_finalize(stmt);
    return std::unexpected(db.error_text());
  }
  return Statement(stmt, db.get());
}

// ---- statement ----------------------------------------------------------------------------------

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The statement held so far is finalized before the other one is taken; the source is left
    // empty so its destructor finalizes nothing.
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = o.db_;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

std::string Statement::error_text() const { return sqlite3_errmsg(db_); }

std::expected<void, std::string> Statement::bind_text(int position, std::string_view text) {
  // SQLITE_STATIC: the caller's buffer outlives the steps, so even 64 MiB are not copied.
  if (sqlite3_bind_text64(stmt_, position, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
    return std::unexpected(error_text());
  return {};
}

std::expected<void, std::string> Statement::bind_int64(int position, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, position, value) != SQLITE_OK) return std::unexpected(error_text());
  return {};
}

std::expected<void, std::string> Statement::bind_null(int position) {
  if (sqlite3_bind_null(stmt_, position) != SQLITE_OK) return std::unexpected(error_text());
  return {};
}

std::expected<void, std::string> Statement::bind_optional_text(int position, const std::optional<std::string>& text) {
  // An absent value is bound as SQL NULL rather than as an empty text.
  return text ? bind_text(position, *text) : bind_null(position);
}

std::expected<bool, std::string> Statement::next_row() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any code other than a row or the end becomes the connection's current message.
  return std::unexpected(error_text());
}

std::expected<std::int64_t, std::string> Statement::execute() {
  // Rows of a query are stepped over and discarded; the loop ends at SQLITE_DONE or on the first
  // error.
  for (;;) {
    auto row = next_row();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
  }
  // sqlite3_changes64 counts the rows of the most recent completed insert, update or delete on
  // this connection.
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

std::string Statement::type_error(int index, int type) const {
  // Example: a NULL in column 3 named description gives "Invalid column type Null at index: 3,
  // name: description".
  const char* name = sqlite3_column_name(stmt_, index);
  return std::string("Invalid column type ") + type_name(type) + " at index: " + std::to_string(index) +
         ", name: " + (name ? name : "");
}

std::expected<std::string, std::string> Statement::text(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_TEXT) return std::unexpected(type_error(index, type));
  // The pointer is taken before the byte count, the order SQLite recommends so the count matches
  // the converted text; the count lets embedded zero bytes survive.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  // For a value already stored as text, a null pointer only means the allocation failed.
  if (!p) return std::unexpected(std::string(errstr(SQLITE_NOMEM)));
  return std::string(p, static_cast<std::size_t>(size));
}

std::expected<std::optional<std::string>, std::string> Statement::optional_text(int index) const {
  // NULL becomes none; any other non-text type still fails inside text.
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::optional<std::string>{};
  auto t = text(index);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

std::expected<std::int64_t, std::string> Statement::int64(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  // Integers only: REAL or TEXT columns are refused rather than converted.
  if (type != SQLITE_INTEGER) return std::unexpected(type_error(index, type));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

// ---- payloads -----------------------------------------------------------------------------------

namespace {

// Puts the members of every object below `root` in byte order of their keys. Works with its own
// stack, so the nesting depth never costs call stack.
void sort_keys(json::Value& root) {
  using Container = json::Value::object_t::Container;
  // Pointers into the tree wait on this stack; members is reused for each unsorted object so its
  // capacity is kept.
  std::vector<json::Value*> pending{&root};
  std::vector<std::pair<std::string, json::Value>> members;
  while (!pending.empty()) {
    json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_array()) {
      for (auto& e : *v)
        if (e.is_structured()) pending.push_back(&e);
    } else if (v->is_object()) {
      auto& object = static_cast<Container&>(v->get_ref<json::Value::object_t&>());
      // An object already in order is left untouched, so a payload sorted on an earlier save costs
      // only this check.
      bool sorted =
          std::is_sorted(object.begin(), object.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      if (!sorted) {
        members.clear();
        members.reserve(object.size());
        for (auto& m : object) members.emplace_back(m.first, std::move(m.second));
        // Stable, so members with equal keys keep their relative order. Example: {"b":1,"a":2} is
        // rebuilt as {"a":2,"b":1}.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        object.clear();
        object.reserve(members.size());
        for (auto& m : members) object.emplace_back(std::move(m.first), std::move(m.second));
        members.clear();
      }
      // Children are pushed only after any rebuild, because rebuilding moves the members and would
      // leave earlier pointers dangling.
      for (auto& m : object)
        if (m.second.is_structured()) pending.push_back(&m.second);
    }
  }
}

}  // namespace

std::expected<std::string, std::string> payload_text(json::Value& payload) {
  // Sorting first makes equal documents give equal text whatever order their keys were inserted
  // in, e.g. {"b":1,"a":{"d":2,"c":3}} is stored as {"a":{"c":3,"d":2},"b":1}.
  sort_keys(payload);
  return json::dump(payload);
}

}  // namespace launcher_lib::games_db
