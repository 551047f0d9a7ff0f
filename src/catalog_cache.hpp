// The catalog cache: per API URL, the last document the front end stored under each key.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "games_db.hpp"
#include "support/json.hpp"

namespace launcher_lib {
struct App;
}

namespace launcher_lib::catalog_cache {

using Path = std::filesystem::path;

// Creates the data folder when missing (created levels get mode 0700), opens games.sqlite and
// ensures the table catalog_cache (only that one). The folder failure answers the OS text, the
// others the SQLite text.
std::expected<games_db::Connection, std::string> open(const Path& data);

}  // namespace launcher_lib::catalog_cache
