// The games database (games.sqlite): achievement unlocks imported from the games, the cached
// Steam progress and the play sessions.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "games_db.hpp"
#include "support/env.hpp"
#include "support/json.hpp"

namespace launcher_lib::achievement_store {

using Path = std::filesystem::path;

// ---- opening and reading (local stores) --------------------------------------------------------

// One achievement unlock: a row of local_game_unlocks, an element of the unlock list answered to
// the front end, and an entry of a game's achievements.json.
struct LocalUnlock {
  std::string id;
  std::string name;
  std::optional<std::string> description;  // written as null when absent
  std::int64_t unlocked_at = 0;            // UNIX seconds
};

}  // namespace launcher_lib::achievement_store

namespace launcher_lib::json {
template <>
struct Record<achievement_store::LocalUnlock> {
  using U = achievement_store::LocalUnlock;
  static constexpr std::string_view name = "LocalUnlock";
  static constexpr auto fields =
      std::make_tuple(field<&U::id>("id"), field<&U::name>("name"), field<&U::description>("description"),
                      field<&U::unlocked_at>("unlockedAt", defaulted));
};
}  // namespace launcher_lib::json

namespace launcher_lib::achievement_store {

// catalog_cache::open, then ensures local_game_unlocks, local_steam_progress and game_sessions.
// Every user of those three tables opens its connection here.
std::expected<games_db::Connection, std::string> open(const Path& data);

// The unlocks stored for one library game, newest first (same time: by name, byte order).
// `game_id` is matched exactly as given.
std::expected<std::vector<LocalUnlock>, std::string> read_unlocks(const Path& data, std::string_view game_id);

// The key of one account's Steam progress rows: lower-case hex SHA-256 of the API URL, one NUL
// byte and the token.
std::string account_scope(std::string_view api_url, std::string_view token);

// Stores `payload` (sorted in place) as the progress document of (scope, app_id). The database
// is opened before the size is checked.
std::expected<void, std::string> write_progress(const Path& data, std::string_view scope, std::uint32_t app_id,
                                                json::Value& payload);
// The progress document of (scope, app_id); none when nothing is stored.
std::expected<std::optional<json::Value>, std::string> read_progress(const Path& data, std::string_view scope,
                                                                     std::uint32_t app_id);

// The commands. Both do their database work on the pool for blocking work.
// Not UUID text: an empty list, and nothing is touched.
std::expected<std::vector<LocalUnlock>, std::string> read_local_game_unlocks(const support::Environment& env,
                                                                             const std::string& id);
// A write with `payload` (not null), else a read; null unless the token is the one saved for
// `api_url`.
std::expected<json::Value, std::string> local_steam_progress(const support::Environment& env,
                                                             const std::string& api_url, const std::string& token,
                                                             std::uint32_t app_id, std::optional<json::Value> payload);

// ---- achievement import and play sessions (session tracking) -----------------------------------

// Imports the unlocks of a running game's achievements file into local_game_unlocks. `last` is
// the content of the last import that committed (empty at the start of a session): an unchanged
// file is not read into the database again. Does nothing, successfully, without a data folder or
// file, or when the file is missing, not a regular file (links included) or over 512 KiB.
std::expected<void, std::string> ingest(const std::optional<std::filesystem::path>& data_folder,
                                        const std::optional<std::filesystem::path>& file, const std::string& game_id,
                                        std::string& last);

// Writes one play-session row with a new random id.
std::expected<void, std::string> record_session(const std::filesystem::path& data_folder, const std::string& game_id,
                                                std::uint64_t started_at, std::int64_t duration_seconds);

}  // namespace launcher_lib::achievement_store
