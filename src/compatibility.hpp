// Windows compatibility runtimes: Wine builds and Proton builds started through umu-run.
//
// Nothing is cached: every detection and every command build looks at the file system again.
// The environment (PATH, HOME, XDG_DATA_HOME) is passed in, and so are the fixed system folders,
// so that callers other than the program (tests) decide what is searched.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/env.hpp"
#include "support/json.hpp"

namespace launcher_lib::compatibility {

using Path = std::filesystem::path;

struct Runtime {
  std::string id;  // kind + ":" + location
  std::string name;
  std::string kind;  // "wine" or "proton"
  Path location;     // wine: the canonical wine executable; proton: the canonical Proton folder
  bool available = false;
};

struct CompatibilityReport {
  bool supported = true;
  std::vector<Runtime> items;
};

// The fixed system folders searched besides PATH.
struct SystemFolders {
  // Searched for "wine" and "wine64", in this order, after PATH.
  std::vector<Path> wine{"/usr/bin", "/usr/local/bin", "/opt/homebrew/bin"};
  // Searched for "umu-run", in this order, after PATH.
  std::vector<Path> umu{"/usr/bin", "/usr/local/bin"};
};

// A regular file (following links) with at least one execute bit.
bool is_executable(const Path& path);

// The absolute PATH entries (in order) joined with `program`, keeping those that pass
// `is_executable`. An unset PATH gives nothing.
std::vector<Path> executable_in_path(const support::Environment& env, std::string_view program);

// The first executable "umu-run" on PATH, then in the system folders.
std::optional<Path> umu(const support::Environment& env, const SystemFolders& system = {});

// The runtimes found now, sorted. Never fails.
std::vector<Runtime> discover(const support::Environment& env, const SystemFolders& system = {});
CompatibilityReport detect_compatibility(const support::Environment& env, const SystemFolders& system = {});

// ---- starting a Windows game -------------------------------------------------------------------

// What the launch starts for a Windows game. The launch adds the working folder, the standard
// streams, the process group and its own variables.
struct ProcessCommand {
  Path program;                   // absolute; start it with posix_spawn (never a PATH search)
  std::vector<std::string> args;  // the arguments after argv[0]
  // Environment changes over the launcher's own environment: names in `remove_env` are taken
  // out, then every entry of `set_env` replaces or adds its name. A name is never in both.
  std::map<std::string, std::string> set_env;
  std::set<std::string> remove_env;

  // argv: the program itself, then `args`.
  std::vector<std::string> argv() const;
  // Applies the environment changes to `env` (a copy of the launcher's environment). Since the
  // environment is a map, its `envp()` then holds each name once.
  void apply_to(support::Environment& env) const;
};

// The prefix root of a game: <data folder>/prefixes/<id as a lower-case hyphenated UUID>. None
// when `game_id` is not a UUID (the raw id may be braced, a URN or upper case; it never becomes
// part of the path as written).
std::optional<Path> prefix_root(const Path& data_folder, std::string_view game_id);

// Builds the command that starts the Windows program `executable` with the runtime `runtime_id`
// (the saved `runtimeId`). Creates the prefix folder <prefix_root>/<kind> (mode 0777 before the
// umask; the launch calls this while it holds the library lock, so the data folder exists).
// Sets WINEPREFIX; for Proton the program is umu-run with PROTONPATH and GAMEID="umu-default" set
// and UMU_NO_PROTON and PROTON_VERB removed. Failures are the user-facing texts.
std::expected<ProcessCommand, std::string> command(const support::Environment& env,
                                                   const std::optional<std::string>& runtime_id, const Path& executable,
                                                   const Path& prefix_root, const SystemFolders& system = {});

}  // namespace launcher_lib::compatibility

namespace launcher_lib::json {
template <>
struct Record<compatibility::Runtime> {
  using R = compatibility::Runtime;
  static constexpr std::string_view name = "Runtime";
  static constexpr auto fields = std::make_tuple(field<&R::id>("id"), field<&R::name>("name"), field<&R::kind>("kind"),
                                                 field<&R::location>("location"), field<&R::available>("available"));
};
template <>
struct Record<compatibility::CompatibilityReport> {
  using C = compatibility::CompatibilityReport;
  static constexpr std::string_view name = "CompatibilityReport";
  static constexpr auto fields = std::make_tuple(field<&C::supported>("supported"), field<&C::items>("items"));
};
}  // namespace launcher_lib::json
