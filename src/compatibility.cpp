/*
 * Finds Wine and Proton runtimes on the system and builds the command that runs a Windows game
 * through the chosen one. discover gathers candidates from PATH, the given system folders and
 * per-user Steam, Lutris and Bottles folders into Found, which drops duplicates by canonical path,
 * and then sorts the result. command runs detection again on each call, picks the runtime whose id
 * matches and is available, creates a per-kind prefix folder and fills a ProcessCommand. Proton
 * runs through umu-run; Wine runs directly. argv and apply_to turn a ProcessCommand into an
 * argument vector and environment changes.
 */
#include "compatibility.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "support/files.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

namespace launcher_lib::compatibility {

namespace {

constexpr std::string_view no_runtime_text =
    "Choose a compatibility runtime in Profile → Settings to play this Windows game.";
constexpr std::string_view unavailable_text =
    "The selected compatibility runtime is unavailable. Choose another in Profile → Settings.";
constexpr std::string_view prefix_failed_text = "Could not create the game's compatibility prefix: ";
constexpr std::string_view proton_needs_umu_text = "Proton requires umu-run.";

// An unset, empty or relative value such as "~" counts as not absolute, so the home folders are
// skipped entirely.
bool is_absolute(const std::optional<std::string>& value) { return value && !value->empty() && value->front() == '/'; }

// Collects the runtimes of one detection; the first candidate with a canonical location wins.
class Found {
 public:
  // Canonical paths resolve links, so the same binary reached through two PATH entries is listed
  // once, with an id such as "wine:/usr/bin/wine". The call order decides which name wins: if
  // wine64 links to wine, it keeps the name "Wine". Paths that are not UTF-8 are dropped.
  void add(std::string name, std::string_view kind, const Path& location, bool available) {
    auto canonical = support::canonical_path(location);
    if (!canonical) return;
    const std::string& text = canonical->native();
    if (!support::is_valid_utf8(text)) return;
    if (!seen_.insert(text).second) return;
    Runtime r;
    r.id = std::string(kind) + ":" + text;
    r.name = std::move(name);
    r.kind = std::string(kind);
    r.location = std::move(*canonical);
    r.available = available;
    items_.push_back(std::move(r));
  }
  std::vector<Runtime> take() { return std::move(items_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<Runtime> items_;
};

// The name shown for a runner folder: its file name, or `fallback` when that is not UTF-8.
std::string entry_name(const std::string& name, std::string_view fallback) {
  return support::is_valid_utf8(name) ? name : std::string(fallback);
}

// Every folder entry (following links) holding an executable "proton" becomes a Proton runtime.
void add_proton_builds(Found& found, const Path& folder, bool available) {
  // A missing or unreadable folder adds nothing and is not an error.
  auto names = support::folder_entries(folder);
  if (!names) return;
  for (const auto& name : *names) {
    Path entry = folder / name;
    if (!support::is_folder(entry)) continue;
    // The available flag comes from whether umu-run exists, so Proton builds are still listed but
    // cannot be chosen without it.
    if (is_executable(entry / "proton")) found.add(entry_name(name, "Proton"), "proton", entry, available);
  }
}

// Lutris and Bottles runner folders: Proton when the runner holds "proton", else Wine when it
// holds "bin/wine".
void add_runners(Found& found, const Path& folder, bool proton_available) {
  auto names = support::folder_entries(folder);
  if (!names) return;
  for (const auto& name : *names) {
    Path entry = folder / name;
    if (!support::is_folder(entry)) continue;
    // Proton is checked first, so a runner holding both counts only as Proton. A Wine runner's
    // location is the binary itself, while a Proton runtime's location is its folder; command
    // relies on this difference.
    if (is_executable(entry / "proton")) {
      found.add(entry_name(name, "Proton"), "proton", entry, proton_available);
    } else if (is_executable(entry / "bin/wine")) {
      found.add(entry_name(name, "Wine"), "wine", entry / "bin/wine", true);
    }
  }
}

}  // namespace

bool is_executable(const Path& path) {
  struct stat st {};
  // stat follows links, and any one of the three execute bits is enough; the check does not test
  // whether the current user may run the file.
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::vector<Path> executable_in_path(const support::Environment& env, std::string_view program) {
  std::vector<Path> out;
  auto path = env.get("PATH");
  if (!path) return out;
  std::string_view rest = *path;
  for (;;) {
    std::size_t colon = rest.find(':');
    // Empty and relative entries are skipped: PATH="/usr/bin::bin:/opt/x" checks only /usr/bin and
    // /opt/x. When no colon remains, substr takes the rest of the text.
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      Path candidate = Path(std::string(entry)) / std::string(program);
      if (is_executable(candidate)) out.push_back(std::move(candidate));
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::optional<Path> umu(const support::Environment& env, const SystemFolders& system) {
  auto on_path = executable_in_path(env, "umu-run");
  // The first PATH match takes precedence over the system umu folders.
  if (!on_path.empty()) return on_path.front();
  for (const auto& folder : system.umu)
    if (Path p = folder / "umu-run"; is_executable(p)) return p;
  return std::nullopt;
}

std::vector<Runtime> discover(const support::Environment& env, const SystemFolders& system) {
  Found found;

  for (auto [program, name] : {std::pair{"wine", "Wine"}, std::pair{"wine64", "Wine 64-bit"}}) {
    std::vector<Path> candidates = executable_in_path(env, program);
    // The system-folder candidates are added unchecked; the loop below checks each one, and Found
    // merges any that repeat a PATH hit.
    for (const auto& folder : system.wine) candidates.push_back(folder / program);
    for (const auto& candidate : candidates)
      if (is_executable(candidate)) found.add(name, "wine", candidate, true);
  }

  if (auto home_var = env.get("HOME"); is_absolute(home_var)) {
    Path home(*home_var);
    // This is computed once and applies to every Proton build found below.
    bool proton_available = umu(env, system).has_value();
    auto xdg = env.get("XDG_DATA_HOME");
    // XDG_DATA_HOME is used only when it is absolute; otherwise the default under HOME applies.
    Path data = is_absolute(xdg) ? Path(*xdg) : home / ".local/share";

    // These roots are often links to one another; canonical deduplication in Found keeps each
    // build once.
    for (const Path& root : {data / "Steam", home / ".steam/root", home / ".steam/steam",
                             home / ".var/app/com.valvesoftware.Steam/data/Steam"}) {
      add_proton_builds(found, root / "compatibilitytools.d", proton_available);
      add_proton_builds(found, root / "steamapps/common", proton_available);
    }
    for (const Path& folder : {data / "lutris/runners/wine", data / "bottles/runners",
                               home / ".var/app/com.usebottles.bottles/data/bottles/runners"})
      add_runners(found, folder, proton_available);
  }

  std::vector<Runtime> items = found.take();
  // Kind descending (every "wine" before every "proton"), then the ICU-lower-cased name, then the
  // location; all compared as bytes.
  std::vector<std::pair<std::string, Runtime>> keyed;
  keyed.reserve(items.size());
  for (auto& r : items) {
    // The lower-cased key is computed once per item rather than in every comparison.
    std::string key = support::to_lower(r.name);
    keyed.emplace_back(std::move(key), std::move(r));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // As bytes, "wine" is greater than "proton" because 'w' sorts after 'p', so a descending
    // comparison puts Wine first.
    if (a.second.kind != b.second.kind) return a.second.kind > b.second.kind;
    if (a.first != b.first) return a.first < b.first;
    return a.second.location.native() < b.second.location.native();
  });
  items.clear();
  for (auto& [key, r] : keyed) items.push_back(std::move(r));
  return items;
}

CompatibilityReport detect_compatibility(const support::Environment& env, const SystemFolders& system) {
  CompatibilityReport report;
  report.supported = true;
  report.items = discover(env, system);
  return report;
}

// ---- command ---------------------------------------------------------------------------------

std::vector<std::string> ProcessCommand::argv() const {
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  // The program becomes argv[0], followed by the stored arguments.
  out.push_back(program.native());
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

void ProcessCommand::apply_to(support::Environment& env) const {
  // Removals run before sets, so a name that appears in both ends up set.
  for (const auto& name : remove_env) env.remove(name);
  for (const auto& [name, value] : set_env) env.set(name, value);
}

std::optional<Path> prefix_root(const Path& data_folder, std::string_view game_id) {
  // An id that does not parse as a UUID gives no prefix folder at all.
  auto uuid = support::parse_uuid(game_id);
  if (!uuid) return std::nullopt;
  return data_folder / "prefixes" / *uuid;
}

std::expected<ProcessCommand, std::string> command(const support::Environment& env,
                                                   const std::optional<std::string>& runtime_id, const Path& executable,
                                                   const Path& prefix_root, const SystemFolders& system) {
  if (!runtime_id) return std::unexpected(std::string(no_runtime_text));

  // Detection runs again here, so a runtime removed since the list was shown, or a Proton build
  // with no umu-run, ends with unavailable_text.
  CompatibilityReport report = detect_compatibility(env, system);
  auto it = std::find_if(report.items.begin(), report.items.end(),
                         [&](const Runtime& r) { return r.id == *runtime_id && r.available; });
  if (it == report.items.end()) return std::unexpected(std::string(unavailable_text));
  const Runtime& runtime = *it;

  // Each kind gets its own prefix under the game's root, so switching between Wine and Proton does
  // not share one prefix.
  Path prefix = prefix_root / runtime.kind;
  if (auto made = support::create_dirs(prefix, 0777); !made)
    return std::unexpected(std::string(prefix_failed_text) + made.error());

  ProcessCommand cmd;
  if (runtime.kind == "proton") {
    auto umu_run = umu(env, system);
    // umu-run is looked up again here, and the prefix folder has already been created when this
    // fails.
    if (!umu_run) return std::unexpected(std::string(proton_needs_umu_text));
    cmd.program = std::move(*umu_run);
    // PROTONPATH receives the build folder, which is the location stored for Proton runtimes.
    cmd.set_env["PROTONPATH"] = runtime.location.native();
    cmd.set_env["GAMEID"] = "umu-default";
    cmd.remove_env.insert("UMU_NO_PROTON");
    cmd.remove_env.insert("PROTON_VERB");
  } else {
    cmd.program = runtime.location;
  }
  // Both kinds receive WINEPREFIX, and the game's executable is the only argument.
  cmd.set_env["WINEPREFIX"] = prefix.native();
  cmd.args.push_back(executable.native());
  return cmd;
}

}  // namespace launcher_lib::compatibility
