// The games database (games.sqlite): achievement unlocks imported from the games, the cached
// Steam progress and the play sessions.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace launcher_lib {
struct App;
}

namespace launcher_lib::achievement_store {

// ---- opening and reading (local stores) --------------------------------------------------------

// ---- achievement import and play sessions (session tracking) -----------------------------------

// Imports the unlocks of a running game's achievements file into local_game_unlocks. `last` is
// the content of the last import that committed (empty at the start of a session): an unchanged
// file is not read into the database again. Does nothing, successfully, without a data folder or
// file, or when the file is missing, not a regular file (links included) or over 512 KiB.
std::expected<void, std::string> ingest(const std::optional<std::filesystem::path>& data_folder,
                                        const std::optional<std::filesystem::path>& file,
                                        const std::string& game_id, std::string& last);

// Writes one play-session row with a new random id.
std::expected<void, std::string> record_session(const std::filesystem::path& data_folder, const std::string& game_id,
                                                std::uint64_t started_at, std::int64_t duration_seconds);

}  // namespace launcher_lib::achievement_store
