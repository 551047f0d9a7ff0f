// Scanning the user's game folders for playable executables, and importing what was chosen.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "library.hpp"
#include "support/json.hpp"

namespace launcher_lib::scanner {

using Path = std::filesystem::path;
using library::Candidate;

struct ScanResult {
  std::vector<Candidate> games;
  std::vector<std::string> skipped;  // saved folders that could not be scanned, as stored
  bool limited = false;              // the walk stopped at the entry or the proposal limit
};

// The bounds of one scan. Only benchmarks change them.
struct ScanLimits {
  std::size_t entries = 12000;   // folder entries listed, all saved folders together
  std::size_t candidates = 200;  // proposals
  int depth = 4;                 // subfolders are entered from folders less deep than this
};

// Whether a file is a playable executable (Windows program, ELF binary or .sh script; never an
// installer, crash reporter or shared library).
bool suitable_file(const Path& path);

// The proposal for a file below `root`, titled from its file or top-level folder name.
std::optional<Candidate> candidate(const Path& root, const Path& path);

// Walks the saved folders (depth first, never following links) and proposes the playable files
// that are not in `known`, sorted by title.
ScanResult scan_directories(const std::vector<Path>& folders, const std::vector<Path>& known,
                            const ScanLimits& limits = {});

// The `scan_game_folders` command: the saved folders of the settings, minus the library's games.
std::expected<ScanResult, std::string> scan_game_folders(const support::Environment& env);

// The `import_scanned_games` command: checks every path again, then adds the new ones.
std::expected<library::Games, std::string> import_scanned_games(const support::Environment& env,
                                                                const std::vector<Path>& paths);

}  // namespace launcher_lib::scanner

namespace launcher_lib::json {
template <>
struct Record<library::Candidate> {
  using C = library::Candidate;
  static constexpr std::string_view name = "Candidate";
  static constexpr auto fields = std::make_tuple(field<&C::title>("title"), field<&C::executable>("executable"));
};
template <>
struct Record<scanner::ScanResult> {
  using S = scanner::ScanResult;
  static constexpr std::string_view name = "ScanResult";
  static constexpr auto fields =
      std::make_tuple(field<&S::games>("games"), field<&S::skipped>("skipped"), field<&S::limited>("limited"));
};
}  // namespace launcher_lib::json
