// The game library: library.json under library.lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace launcher_lib {
struct App;
}

namespace launcher_lib::library {

using Path = std::filesystem::path;

struct LocalGame {
  std::string id;
  std::string title;
  json::PathText executable;  // made a Path only where one is used (the launch, the scan)
  std::optional<std::string> catalogId;
  std::optional<std::uint64_t> lastPlayedAt;
  bool favorite = false;
  std::vector<std::string> collections;
};

using Games = std::vector<LocalGame>;

// Whole library, in file order.
std::expected<Games, std::string> list_games(const support::Environment& env);
// The `list_games` answer: the whole library as compact JSON text, written from the stored text a
// game at a time, with room reserved from the file's size (the same text and failures as
// `list_games` followed by the compact writer). Shared with the cache: never copied on a hit.
std::expected<std::shared_ptr<const std::string>, std::string> list_games_json(const support::Environment& env);
// Builds the `list_games` answer ahead of the first call, when a library file exists (a missing
// one is left missing: nothing is created).
void prepare_list_games(const support::Environment& env);

// Trimmed title (1..100 characters), then the catalog id (1..500 bytes, no control character).
std::expected<std::string, std::string> validated_title(std::string_view title,
                                                        const std::optional<std::string>& catalog_id);
// The canonical path of a usable executable.
std::expected<Path, std::string> executable_path(const Path& path);
// ".exe" (any case) with an MZ header whose PE header offset (>= 64) points at "PE\0\0".
bool windows_executable(const Path& path);

// Appends a new game; answers the library.
std::expected<Games, std::string> add_game(const support::Environment& env, std::string_view title,
                                           const std::optional<std::string>& catalog_id, const Path& executable);

struct Candidate {
  std::string title;
  Path executable;
};
// Appends the candidates whose executables are not in the library yet.
std::expected<Games, std::string> add_scanned_games(const support::Environment& env,
                                                    const std::vector<Candidate>& candidates);

// Changes the first game with this id (always rewrites the library).
std::expected<Games, std::string> update_game(const support::Environment& env, std::string_view id,
                                              const std::function<void(LocalGame&)>& change);
std::expected<Games, std::string> set_game_favorite(const support::Environment& env, std::string_view id,
                                                    bool favorite);
std::expected<Games, std::string> set_game_collections(const support::Environment& env, std::string_view id,
                                                       const std::vector<std::string>& collections);
std::expected<Games, std::string> edit_game(const support::Environment& env, std::string_view id,
                                            std::string_view title, const std::optional<std::string>& catalog_id);
std::expected<Games, std::string> remove_game(const support::Environment& env, std::string_view id);

// Executables of every game (paths as stored).
std::expected<std::vector<Path>, std::string> game_paths(const support::Environment& env);

// The `import_game` command: picker, then add_game. None when the picker was cancelled.
std::expected<std::optional<Games>, std::string> import_game(App& app, const std::string& window,
                                                             std::string_view title,
                                                             const std::optional<std::string>& catalog_id,
                                                             const std::optional<Path>& start_directory);

// ---- launching a game ----------------------------------------------------------------------------

struct LaunchResult {
  Games games;                               // the library after the launch
  std::optional<std::string> activityError;  // why the new lastPlayedAt could not be saved
};

// The `launch_game` command: starts the game (natively, or a Windows program through the chosen
// compatibility runtime) in its own process group and hands it to the session tracker, then
// records lastPlayedAt. Runs on the calling thread and waits for the library lock.
std::expected<LaunchResult, std::string> launch_game(App& app, const std::string& id,
                                                     std::optional<std::uint32_t> steam_app_id, bool share_title);

// Removes the launch folders (in TMPDIR) whose game has ended while no launcher followed it (the
// launcher quit or died while the game ran), keeping the unlocks the game wrote into them. Only
// folders of this user and this PID namespace that hold nothing but what a launch puts there go;
// a process that has ended but was not reaped yet counts as ended.
void remove_finished_launch_folders(const support::Environment& env);

// A new launch folder in TMPDIR (else /tmp), named "zova-<pid>-<start time>-<PID namespace>-" of
// this launcher and six random characters, noting this launcher (in the game's place until the
// game starts) and `game_id`. A launcher that dies before the note leaves a folder naming its
// maker, which a later start removes.
std::expected<support::TempFolder, std::string> make_launch_folder(const support::Environment& env,
                                                                   const std::string& game_id);

// The Steam app id of a launch: "steam:" + an optional "+" and digits fitting 32 bits in the
// catalog id, else the given one; 0 is none either way.
std::optional<std::uint32_t> launch_steam_app_id(const std::optional<std::string>& catalog_id,
                                                 std::optional<std::uint32_t> given);

}  // namespace launcher_lib::library

namespace launcher_lib::json {
template <>
struct Record<library::LaunchResult> {
  using L = library::LaunchResult;
  static constexpr std::string_view name = "LaunchResult";
  static constexpr auto fields = std::make_tuple(field<&L::games>("games"), field<&L::activityError>("activityError"));
};
template <>
struct Record<library::LocalGame> {
  using G = library::LocalGame;
  static constexpr std::string_view name = "LocalGame";
  static constexpr auto fields = std::make_tuple(
      field<&G::id>("id"), field<&G::title>("title"), field<&G::executable>("executable"),
      field<&G::catalogId>("catalogId", skip_if_none | defaulted), field<&G::lastPlayedAt>("lastPlayedAt", defaulted),
      field<&G::favorite>("favorite", defaulted), field<&G::collections>("collections", defaulted));
};
}  // namespace launcher_lib::json
