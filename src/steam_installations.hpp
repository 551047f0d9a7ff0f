// The number of installed Steam games, from Steam's own library files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/env.hpp"

namespace launcher_lib::steam_installations {

using Path = std::filesystem::path;

// The four places a Steam installation may live, in order; none when the home folder is unknown.
std::optional<std::vector<Path>> steam_roots(const support::Environment& env);

// Counts the distinct app ids whose install folder exists, over every library of the roots.
// None when no root has a "steamapps" folder. Reads files only; never fails.
std::optional<std::size_t> count_installed(const std::vector<Path>& roots);

// The `steam_installed_count` command: the count, or none (null) when no count can be given.
// Runs the counting on the pool for blocking work.
std::expected<std::optional<std::size_t>, std::string> steam_installed_count(const support::Environment& env);

// ---- the line rules of Steam's text files (exposed for tests) -----------------------------------

// The value of a line `"key"  "value"` (after trimming), none when the line has another key or no
// quoted value. The value is returned as written (no unescaping).
std::optional<std::string_view> key_value(std::string_view line, std::string_view key);
// An app id from a manifest file name "appmanifest_<id>.acf": optional "+", digits, 1..2^32-1.
std::optional<std::uint32_t> manifest_app_id(std::string_view file_name);

}  // namespace launcher_lib::steam_installations
