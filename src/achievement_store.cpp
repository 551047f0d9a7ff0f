#include "achievement_store.hpp"

#include <openssl/evp.h>

#include "account_session.hpp"
#include "catalog_cache.hpp"
#include "storage.hpp"
#include "support/tasks.hpp"
#include "support/uuid.hpp"

namespace launcher_lib::achievement_store {

// ---- opening and reading (local stores) --------------------------------------------------------

std::expected<games_db::Connection, std::string> open(const Path& data) {
  auto db = catalog_cache::open(data);
  if (!db) return db;
  if (auto batch = games_db::run_sql_batch(*db, games_db::achievement_schema); !batch) {
    db->close();
    return std::unexpected(std::move(batch.error()));
  }
  return db;
}

namespace {

constexpr std::size_t progress_limit = 524288;

template <class T>
std::unexpected<std::string> failed(std::expected<T, std::string>& r) {
  return std::unexpected(std::move(r.error()));
}

}  // namespace

std::expected<std::vector<LocalUnlock>, std::string> read_unlocks(const Path& data, std::string_view game_id) {
  auto db = open(data);
  if (!db) return failed(db);
  auto stmt = games_db::prepare_sql(
      *db,
      "SELECT id,name,description,unlocked_at FROM local_game_unlocks WHERE game_id=?1 "
      "ORDER BY unlocked_at DESC, name");
  if (!stmt) return failed(stmt);
  if (auto bound = stmt->bind_text(1, game_id); !bound) return std::unexpected(std::move(bound.error()));
  std::vector<LocalUnlock> unlocks;
  for (;;) {
    auto row = stmt->next_row();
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
  if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size != 32)
    throw std::runtime_error("SHA-256 is unavailable");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned i = 0; i < size; ++i) {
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
  if (text->size() > progress_limit) return std::unexpected(std::string("Steam progress exceeds the cache limit."));
  auto stmt = games_db::prepare_sql(
      *db,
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
  auto stmt = games_db::prepare_sql(*db, "SELECT payload FROM local_steam_progress WHERE account_scope=?1 AND app_id=?2");
  if (!stmt) return failed(stmt);
  for (auto bound : {stmt->bind_text(1, scope), stmt->bind_int64(2, app_id)})
    if (!bound) return std::unexpected(std::move(bound.error()));
  auto row = stmt->next_row();
  if (!row) return failed(row);
  if (!*row) return std::optional<json::Value>{};
  auto text = stmt->text(0);
  if (!text) return failed(text);
  auto value = json::parse(*text);
  if (!value) return failed(value);
  return std::optional<json::Value>(std::move(*value));
}

std::expected<std::vector<LocalUnlock>, std::string> read_local_game_unlocks(const App& app, const std::string& id) {
  if (!support::parse_uuid(id)) return std::vector<LocalUnlock>{};
  auto data = storage::app_data(app);
  if (!data) return failed(data);
  return support::run_blocking([&] { return read_unlocks(*data, id); });
}

std::expected<json::Value, std::string> local_steam_progress(const App& app, const std::string& api_url,
                                                             const std::string& token, std::uint32_t app_id,
                                                             std::optional<json::Value> payload) {
  auto data = storage::app_data(app);
  if (!data) return failed(data);
  return support::run_blocking([&]() -> std::expected<json::Value, std::string> {
    auto saved = account_session::load_account_session(app, api_url);
    if (!saved) return failed(saved);
    if (!*saved || **saved != token) return json::Value(nullptr);
    std::string scope = account_scope(api_url, token);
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

std::expected<void, std::string> ingest(const std::optional<std::filesystem::path>&,
                                        const std::optional<std::filesystem::path>&, const std::string&,
                                        std::string&) {
  return {};
}

std::expected<void, std::string> record_session(const std::filesystem::path&, const std::string&, std::uint64_t,
                                                std::int64_t) {
  return {};
}

}  // namespace launcher_lib::achievement_store
