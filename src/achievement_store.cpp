/*
 * Keeps per-user game data in the SQLite database reached through catalog_cache: imported
 * achievement unlocks, Steam progress documents keyed by a hash of the account, and play-session
 * rows. Every entry point first calls open, which adds this module's tables by running
 * achievement_schema. The two commands resolve the app data folder, then do their database work
 * inside support::run_blocking. ingest reads a game's achievements file, checking it twice around
 * the open, and inserts its entries in one transaction, keeping the committed bytes in `last` so
 * an unchanged file is skipped.
 */
#include "achievement_store.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "account_session.hpp"
#include "catalog_cache.hpp"
#include "storage.hpp"
#include "support/clock.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/tasks.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

namespace launcher_lib::achievement_store {

// ---- opening and reading (local stores) --------------------------------------------------------

std::expected<games_db::Connection, std::string> open(const Path& data) {
  auto db = catalog_cache::open(data);
  if (!db) return db;
  // The schema batch runs on every open, so it has to succeed again on a database that already has
  // the tables; on failure the connection is closed before the error goes back.
  if (auto batch = games_db::run_sql_batch(*db, games_db::achievement_schema); !batch) {
    db->close();
    return std::unexpected(std::move(batch.error()));
  }
  return db;
}

namespace {

// In bytes of serialised payload text: 512 KiB.
constexpr std::size_t progress_limit = 524288;

template <class T>
std::unexpected<std::string> failed(std::expected<T, std::string>& r) {
  return std::unexpected(std::move(r.error()));
}

}  // namespace

std::expected<std::vector<LocalUnlock>, std::string> read_unlocks(const Path& data, std::string_view game_id) {
  auto db = open(data);
  if (!db) return failed(db);
  // Ties on unlocked_at fall back to name, and since ingest stamps every entry of one import with
  // the same time, one import's entries come out sorted by name.
  auto stmt = games_db::prepare_sql(*db,
                                    "SELECT id,name,description,unlocked_at FROM local_game_unlocks WHERE game_id=?1 "
                                    "ORDER BY unlocked_at DESC, name");
  if (!stmt) return failed(stmt);
  if (auto bound = stmt->bind_text(1, game_id); !bound) return std::unexpected(std::move(bound.error()));
  std::vector<LocalUnlock> unlocks;
  for (;;) {
    auto row = stmt->next_row();
    // An error at any row discards the rows already collected.
    if (!row) return failed(row);
    if (!*row) break;
    auto id = stmt->text(0);
    if (!id) return failed(id);
    auto name = stmt->text(1);
    if (!name) return failed(name);
    auto description = stmt->optional_text(2);
    if (!description) return failed(description);
    auto at = stmt->int64(3);
    if (!at) return failed(at);
    unlocks.push_back({std::move(*id), std::move(*name), std::move(*description), *at});
  }
  return unlocks;
}

std::string account_scope(std::string_view api_url, std::string_view token) {
  // The separator is a real NUL byte inside the input, so lengths are passed explicitly.
  std::string input;
  input.reserve(api_url.size() + 1 + token.size());
  input.append(api_url);
  input.push_back('\0');
  input.append(token);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A SHA-256 digest is 32 bytes, giving 64 hex characters; a failed digest throws instead of
  // yielding a wrong key.
  if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size != 32)
    throw std::runtime_error("SHA-256 is unavailable");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned i = 0; i < size; ++i) {
    // High nibble first: a digest byte 0xA7 becomes "a" (0xA7 >> 4 = 10) then "7" (0xA7 & 15).
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

std::expected<void, std::string> write_progress(const Path& data, std::string_view scope, std::uint32_t app_id,
                                                json::Value& payload) {
  auto db = open(data);
  if (!db) return failed(db);
  auto text = games_db::payload_text(payload);
  if (!text) return failed(text);
  // The limit applies to the serialised text, which is exactly what gets stored.
  if (text->size() > progress_limit) return std::unexpected(std::string("Steam progress exceeds the cache limit."));
  // Upsert on (account_scope, app_id): a second write for the same pair replaces the payload
  // instead of adding a row.
  auto stmt = games_db::prepare_sql(*db,
                                    "INSERT INTO local_steam_progress VALUES (?1,?2,?3) "
                                    "ON CONFLICT(account_scope,app_id) DO UPDATE SET payload=excluded.payload");
  if (!stmt) return failed(stmt);
  // 64-bit binding: app ids above 2^31 must not wrap.
  for (auto bound : {stmt->bind_text(1, scope), stmt->bind_int64(2, app_id), stmt->bind_text(3, *text)})
    if (!bound) return std::unexpected(std::move(bound.error()));
  if (auto done = stmt->execute(); !done) return failed(done);
  return {};
}

std::expected<std::optional<json::Value>, std::string> read_progress(const Path& data, std::string_view scope,
                                                                     std::uint32_t app_id) {
  auto db = open(data);
  if (!db) return failed(db);
  auto stmt =
      games_db::prepare_sql(*db, "SELECT payload FROM local_steam_progress WHERE account_scope=?1 AND app_id=?2");
  if (!stmt) return failed(stmt);
  // The braced list evaluates every bind before the loop checks any, so a failed first bind does
  // not stop the second; the first failure found is returned.
  for (auto bound : {stmt->bind_text(1, scope), stmt->bind_int64(2, app_id)})
    if (!bound) return std::unexpected(std::move(bound.error()));
  auto row = stmt->next_row();
  if (!row) return failed(row);
  // No row means nothing stored for the pair: success with an empty optional, distinct from an
  // error.
  if (!*row) return std::optional<json::Value>{};
  auto text = stmt->text(0);
  if (!text) return failed(text);
  // The stored text is parsed on every read, so a damaged row surfaces as a parse error rather
  // than as null.
  auto value = json::parse(*text);
  if (!value) return failed(value);
  return std::optional<json::Value>(std::move(*value));
}

std::expected<std::vector<LocalUnlock>, std::string> read_local_game_unlocks(const support::Environment& env,
                                                                             const std::string& id) {
  // Returns before the data folder is even resolved, so no database is opened or created for a
  // malformed id.
  if (!support::parse_uuid(id)) return std::vector<LocalUnlock>{};
  auto data = storage::app_data(env);
  if (!data) return failed(data);
  return support::run_blocking([&] { return read_unlocks(*data, id); });
}

std::expected<json::Value, std::string> local_steam_progress(const support::Environment& env,
                                                             const std::string& api_url, const std::string& token,
                                                             std::uint32_t app_id, std::optional<json::Value> payload) {
  auto data = storage::app_data(env);
  if (!data) return failed(data);
  return support::run_blocking([&]() -> std::expected<json::Value, std::string> {
    auto saved = account_session::load_account_session(env, api_url);
    if (!saved) return failed(saved);
    // The token must equal the one saved for this exact api_url; otherwise the answer is JSON
    // null, not an error, and nothing is read or written.
    if (!*saved || **saved != token) return json::Value(nullptr);
    std::string scope = account_scope(api_url, token);
    // A present but null payload counts as a read, so null is never stored; a write answers with
    // the payload as write_progress left it through its reference.
    if (payload && !payload->is_null()) {
      if (auto written = write_progress(*data, scope, app_id, *payload); !written) return failed(written);
      return std::move(*payload);
    }
    auto stored = read_progress(*data, scope, app_id);
    if (!stored) return failed(stored);
    return *stored ? std::move(**stored) : json::Value(nullptr);
  });
}

// ---- achievement import and play sessions (session tracking) -----------------------------------

namespace {

constexpr std::size_t achievements_size_limit = 524288;
constexpr std::size_t achievements_entry_limit = 2000;

// An unlock text: at most `max` UTF-8 bytes, not blank, no control character anywhere.
bool unlock_text(const std::string& text, std::size_t max) {
  // Blankness is judged after trimming, so "   " fails; the size counts bytes, so multibyte text
  // fits fewer characters.
  return text.size() <= max && !support::trim(text).empty() && !support::has_control(text);
}

// The bytes of the achievements file, at most one byte over the limit; none when there is nothing
// to import (missing, a link, not a regular file, too large).
std::expected<std::optional<std::string>, std::string> read_achievements(const Path& file) {
  struct stat st {};
  // lstat does not follow links, so a symlink fails S_ISREG below; any lstat failure, a missing
  // file included, means nothing to import.
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > achievements_size_limit) return std::nullopt;
  // The game owns the folder and may swap the file between the two looks: never follow a link
  // and never wait on a FIFO, then look again at what was opened.
  int raw;
  do {
    raw = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    // O_NOFOLLOW reports ELOOP when the last path component is a link, for instance one swapped in
    // after lstat; that too means nothing to import.
    if (errno == ELOOP) return std::nullopt;
    return std::unexpected(support::last_os_error());
  }
  std::optional<support::Fd> fd(std::in_place, raw);
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(support::last_os_error());
  // Judged again on the object actually opened, so a file replaced between lstat and open is
  // measured by what was opened.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > achievements_size_limit) return std::nullopt;
  // One byte over the limit (524289 bytes): a file that grew after fstat fills the whole buffer,
  // and ingest rejects that size.
  std::string bytes(achievements_size_limit + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd->get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(support::last_os_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Rolls back after a failure whose text was already taken.
void roll_back(games_db::Connection& db) { (void)games_db::run_sql_batch(db, "ROLLBACK"); }

}  // namespace

std::expected<void, std::string> ingest(const std::optional<std::filesystem::path>& data_folder,
                                        const std::optional<std::filesystem::path>& file, const std::string& game_id,
                                        std::string& last) {
  if (!data_folder || !file) return {};
  auto read = read_achievements(*file);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return {};
  std::string& bytes = **read;
  // Bytes identical to the last committed import, or a buffer filled past the limit, end in
  // success with no database work.
  if (bytes == last || bytes.size() > achievements_size_limit) return {};

  // The array and its entries are flat; only values under unknown keys can nest, and those are
  // skipped without recursion, so they need no nesting limit (a 512 KiB file can nest ~260000 deep).
  auto entries = json::decode<std::vector<LocalUnlock>>(bytes, std::numeric_limits<int>::max());
  if (!entries) return std::unexpected(std::move(entries.error()));
  // More than 2000 entries is an error; the insert below also caps each game at 2000 stored rows.
  if (entries->size() > achievements_entry_limit) return std::unexpected(std::string("Too many achievement entries."));

  auto db = open(*data_folder);
  if (!db) return failed(db);
  // All inserts of one import commit or roll back together.
  if (auto begun = games_db::run_sql_batch(*db, "BEGIN DEFERRED"); !begun) return std::unexpected(begun.error());
  // The count runs per insert inside the transaction: a game holding 1995 rows that imports 10 new
  // entries gets 5, and the rest insert nothing yet succeed. OR IGNORE skips rows that would break
  // a table constraint instead of failing.
  auto insert = games_db::prepare_sql(
      *db,
      "INSERT OR IGNORE INTO local_game_unlocks (game_id,id,name,description,unlocked_at) "
      "SELECT ?1,?2,?3,?4,?5 WHERE (SELECT count(*) FROM local_game_unlocks WHERE game_id=?1)<2000");
  if (!insert) {
    std::string error = std::move(insert.error());
    roll_back(*db);
    return std::unexpected(std::move(error));
  }
  // One time for the whole import, so every entry is stored with it; the unlockedAt decoded from
  // the file is not used.
  const auto imported_at = static_cast<std::int64_t>(support::unix_now());
  for (const auto& entry : *entries) {
    // A bad entry is skipped, not an error: id up to 128 bytes, name up to 200, description up to
    // 800 when present.
    if (!unlock_text(entry.id, 128) || !unlock_text(entry.name, 200) ||
        (entry.description && !unlock_text(*entry.description, 800)))
      continue;
    // Each bind runs only when the one before succeeded, so `bound` keeps the first failure.
    std::expected<void, std::string> bound = insert->bind_text(1, game_id);
    if (bound) bound = insert->bind_text(2, entry.id);
    if (bound) bound = insert->bind_text(3, entry.name);
    if (bound) bound = insert->bind_optional_text(4, entry.description);
    if (bound) bound = insert->bind_int64(5, imported_at);
    std::expected<std::int64_t, std::string> done =
        bound ? insert->execute() : std::expected<std::int64_t, std::string>(std::unexpected(bound.error()));
    if (!done) {
      std::string error = std::move(done.error());  // before ROLLBACK replaces the message
      insert = std::unexpected(std::string());      // finalize before rolling back
      roll_back(*db);
      return std::unexpected(std::move(error));
    }
    // Reset and cleared so the same statement runs again for the next entry with none of this
    // entry's values.
    sqlite3_reset(insert->get());
    sqlite3_clear_bindings(insert->get());
  }
  // Dropped before COMMIT, in the same order the failure paths use before ROLLBACK.
  insert = std::unexpected(std::string());
  if (auto committed = games_db::run_sql_batch(*db, "COMMIT"); !committed) {
    std::string error = std::move(committed.error());
    roll_back(*db);
    return std::unexpected(std::move(error));
  }
  // `last` changes only after a successful commit, so an import that failed is tried again on the
  // next call even with the same bytes.
  last = std::move(bytes);
  return {};
}

std::expected<void, std::string> record_session(const std::filesystem::path& data_folder, const std::string& game_id,
                                                std::uint64_t started_at, std::int64_t duration_seconds) {
  auto db = open(data_folder);
  if (!db) return failed(db);
  auto insert = games_db::prepare_sql(
      *db, "INSERT INTO game_sessions (id, game_id, started_at, duration_seconds) VALUES (?1,?2,?3,?4)");
  if (!insert) return failed(insert);
  // A fresh random id for every call, so recording the same game and start twice gives two rows.
  const std::string id = support::random_uuid();
  std::expected<void, std::string> bound = insert->bind_text(1, id);
  if (bound) bound = insert->bind_text(2, game_id);
  if (bound) bound = insert->bind_int64(3, static_cast<std::int64_t>(started_at));
  if (bound) bound = insert->bind_int64(4, duration_seconds);
  // `bound` is already an expected<void>, so a bind failure is returned as it is.
  if (!bound) return bound;
  auto done = insert->execute();
  if (!done) return failed(done);
  return {};
}

}  // namespace launcher_lib::achievement_store
