// The games database (games.sqlite): achievement unlocks imported from the games, the cached
// Steam progress and the play sessions.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "games_db.hpp"
#include "support/json.hpp"

namespace launcher_lib {
struct App;
}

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

// ---- achievement import and play sessions (session tracking) -----------------------------------

}  // namespace launcher_lib::achievement_store
