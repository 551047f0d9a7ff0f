/*
 * Stores and fetches JSON documents in the catalog_cache table of games.sqlite, keyed by the pair
 * of API URL and cache key. Both write and read pass through validate first, and write also checks
 * the per-key size cap, so a refused request opens no database. Each call opens its own connection
 * through open, which creates the data folder and ensures the table before any statement runs. The
 * command wrappers locate the app data folder and hand the work to support::run_blocking.
 */
#include "catalog_cache.hpp"

#include "account_session.hpp"
#include "storage.hpp"
#include "support/files.hpp"
#include "support/tasks.hpp"
#include "support/text.hpp"

namespace launcher_lib::catalog_cache {

namespace {

// Only the whole-catalog keys ("catalog", "steam-catalog") get this cap; every other valid key
// gets entry_limit.
constexpr std::size_t catalog_limit = 67108864;  // 64 MiB
constexpr std::size_t entry_limit = 524288;      // 512 KiB

std::string invalid_key() { return "Invalid catalog cache key."; }

}  // namespace

std::expected<games_db::Connection, std::string> open(const Path& data) {
  if (auto made = support::create_dirs(data, 0777, data); !made) return std::unexpected(made.error());
  auto db = games_db::open_database(data / games_db::file_name);
  if (!db) return std::unexpected(std::move(db.error()));
  // A schema failure closes the fresh connection before reporting, so an error never leaves a
  // handle open.
  if (auto batch = games_db::run_sql_batch(*db, games_db::catalog_schema); !batch) {
    db->close();
    return std::unexpected(std::move(batch.error()));
  }
  return db;
}

std::optional<std::size_t> key_limit(std::string_view key) {
  if (key == "catalog" || key == "steam-catalog") return catalog_limit;
  if (key == "steam-featured") return entry_limit;
  // The first matching prefix decides the answer; a key that matches no prefix and no fixed name
  // is invalid.
  for (std::string_view prefix :
       {std::string_view("details:"), std::string_view("dlc:"), std::string_view("achievements:")}) {
    if (!key.starts_with(prefix)) continue;
    std::string_view suffix = key.substr(prefix.size());
    // For example, "details:42" has the suffix "42" and gets 512 KiB, while "details:" has an
    // empty suffix and gets none.
    if (suffix.empty() || suffix.size() > 500 || support::has_control(suffix)) return std::nullopt;
    return entry_limit;
  }
  return std::nullopt;
}

std::expected<void, std::string> validate(std::string_view api_url, std::string_view key) {
  if (!account_session::valid_api_url(api_url) || !key_limit(key)) return std::unexpected(invalid_key());
  return {};
}

std::expected<void, std::string> write(const Path& data, std::string_view api_url, std::string_view key,
                                       json::Value& document) {
  if (auto ok = validate(api_url, key); !ok) return ok;
  auto text = games_db::payload_text(document);
  if (!text) return std::unexpected(std::move(text.error()));
  // The cap is inclusive and measured on the compact text: 524288 bytes pass for a "dlc:" key,
  // 524289 are refused, and this happens before the database is opened.
  if (text->size() > *key_limit(key)) return std::unexpected(std::string("Catalog data is too large to cache."));
  auto db = open(data);
  if (!db) return std::unexpected(std::move(db.error()));
  // A second write to the same pair replaces the stored payload instead of adding a row.
  auto stmt = games_db::prepare_sql(*db,
                                    "INSERT INTO catalog_cache (api_url, cache_key, payload) VALUES (?1, ?2, ?3) "
                                    "ON CONFLICT(api_url, cache_key) DO UPDATE SET payload = excluded.payload");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // All three binds run when the list is built; the loop only reports the first one that failed.
  for (auto bound : {stmt->bind_text(1, api_url), stmt->bind_text(2, key), stmt->bind_text(3, *text)})
    if (!bound) return std::unexpected(std::move(bound.error()));
  if (auto done = stmt->execute(); !done) return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<std::optional<json::Value>, std::string> read(const Path& data, std::string_view api_url,
                                                            std::string_view key) {
  if (auto ok = validate(api_url, key); !ok) return std::unexpected(std::move(ok.error()));
  std::string text;
  {
    auto db = open(data);
    if (!db) return std::unexpected(std::move(db.error()));
    auto stmt = games_db::prepare_sql(*db, "SELECT payload FROM catalog_cache WHERE api_url = ?1 AND cache_key = ?2");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (auto bound : {stmt->bind_text(1, api_url), stmt->bind_text(2, key)})
      if (!bound) return std::unexpected(std::move(bound.error()));
    auto row = stmt->next_row();
    if (!row) return std::unexpected(std::move(row.error()));
    // No matching row is not an error: it answers an empty optional.
    if (!*row) return std::optional<json::Value>{};
    auto payload = stmt->text(0);
    if (!payload) return std::unexpected(std::move(payload.error()));
    text = std::move(*payload);
  }  // the connection is closed before the text is read
  // Stored text that no longer parses is returned as the parse error, not as an empty result.
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<json::Value>(std::move(*value));
}

std::expected<void, std::string> write_catalog_cache(const support::Environment& env, const std::string& api_url,
                                                     const std::string& key, json::Value document) {
  // A failure to find the data folder is returned directly, before any work is given to the pool.
  auto data = storage::app_data(env);
  if (!data) return std::unexpected(std::move(data.error()));
  return support::run_blocking([&] { return write(*data, api_url, key, document); });
}

std::expected<std::optional<json::Value>, std::string> read_catalog_cache(const support::Environment& env,
                                                                          const std::string& api_url,
                                                                          const std::string& key) {
  auto data = storage::app_data(env);
  if (!data) return std::unexpected(std::move(data.error()));
  return support::run_blocking([&] { return read(*data, api_url, key); });
}

}  // namespace launcher_lib::catalog_cache
