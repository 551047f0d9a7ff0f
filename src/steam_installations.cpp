#include "steam_installations.hpp"

#include <sys/stat.h>

#include <set>

#include "storage.hpp"
#include "support/files.hpp"
#include "support/tasks.hpp"
#include "support/text.hpp"

namespace launcher_lib::steam_installations {

namespace {

// The most bytes read of one Steam file: a library list names every installed app with its size,
// a manifest holds one app.
constexpr std::uint64_t library_folders_limit = 16 * 1024 * 1024;
constexpr std::uint64_t manifest_limit = 4 * 1024 * 1024;

// A Steam text file: a regular file of at most `limit` bytes holding valid UTF-8, never waited on
// (a FIFO or device in its place is not opened). None when it cannot be read.
std::optional<std::string> read_text(const Path& path, std::uint64_t limit) {
  auto text = support::read_regular_file(path, limit);
  if (!text || !*text || !support::is_valid_utf8(**text)) return std::nullopt;
  return std::move(**text);
}

// Calls `f(line)` for each line of a Steam file, trimmed of Unicode white space; stops when `f`
// answers true.
template <class F>
void for_each_trimmed_line(std::string_view text, F f) {
  support::for_each_line(text, [&f](std::string_view line) { return f(support::trim(line)); });
}

// Steam writes "\\" for one backslash in paths; pairs are collapsed left to right.
std::string collapse_backslashes(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    out += value[i];
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') ++i;
  }
  return out;
}

// One plain folder name: not empty, not absolute, not "." or "..", no second name.
bool single_name(std::string_view value) {
  if (value.empty() || value.front() == '/') return false;
  auto parts = support::path_components(value);
  return parts.size() == 1 && parts[0] != "." && parts[0] != "..";
}

struct PathLess {
  bool operator()(const std::string& a, const std::string& b) const { return support::path_less(a, b); }
};

}  // namespace

std::optional<std::string_view> key_value(std::string_view line, std::string_view key) {
  if (line.size() < key.size() + 2 || line.front() != '"' || line.substr(1, key.size()) != key ||
      line[key.size() + 1] != '"')
    return std::nullopt;
  std::string_view rest = support::trim(line.substr(key.size() + 2));
  if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') return std::nullopt;
  return rest.substr(1, rest.size() - 2);
}

std::optional<std::uint32_t> manifest_app_id(std::string_view name) {
  constexpr std::string_view head = "appmanifest_", tail = ".acf";
  if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) return std::nullopt;
  std::string_view number = name.substr(head.size(), name.size() - head.size() - tail.size());
  if (number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;  // leading zeros never overflow
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::vector<Path>> steam_roots(const support::Environment& env) {
  auto home = storage::home_folder(env);
  if (!home) return std::nullopt;
  auto xdg = env.get("XDG_DATA_HOME");
  Path data = (xdg && !xdg->empty() && xdg->front() == '/') ? Path(*xdg) : *home / ".local/share";
  return std::vector<Path>{data / "Steam", *home / ".steam/root", *home / ".steam/steam",
                           *home / ".var/app/com.valvesoftware.Steam/data/Steam"};
}

std::optional<std::size_t> count_installed(const std::vector<Path>& roots) {
  std::set<std::string, PathLess> libraries;
  for (const auto& root : roots) {
    Path steamapps = root / "steamapps";
    if (!support::is_folder(steamapps)) continue;
    if (auto vdf = read_text(steamapps / "libraryfolders.vdf", library_folders_limit)) {
      for_each_trimmed_line(*vdf, [&](std::string_view line) {
        if (auto value = key_value(line, "path")) {
          std::string path = collapse_backslashes(*value);
          if (!path.empty() && path.front() == '/') libraries.insert((Path(path) / "steamapps").native());
        }
        return false;
      });
    }
    libraries.insert(steamapps.native());
  }
  if (libraries.empty()) return std::nullopt;

  std::set<std::uint32_t> apps;
  for (const auto& library : libraries) {
    auto names = support::folder_entries(library);
    if (!names) continue;
    for (const auto& name : *names) {
      if (!support::is_valid_utf8(name)) continue;
      auto id = manifest_app_id(name);
      if (!id || apps.contains(*id)) continue;
      auto manifest = read_text(Path(library) / name, manifest_limit);
      if (!manifest) continue;
      std::optional<std::string_view> installdir;
      for_each_trimmed_line(*manifest, [&](std::string_view line) {
        installdir = key_value(line, "installdir");
        return installdir.has_value();
      });
      if (!installdir || !single_name(*installdir)) continue;
      if (support::is_folder(Path(library) / "common" / std::string(*installdir))) apps.insert(*id);
    }
  }
  return apps.size();
}

std::expected<std::optional<std::size_t>, std::string> steam_installed_count(const support::Environment& env) {
  auto roots = steam_roots(env);
  if (!roots) return std::optional<std::size_t>{};
  auto counted = support::run_blocking([roots = std::move(*roots)] { return count_installed(roots); });
  // Work that failed on the pool gives no count, not an error.
  if (!counted) return std::optional<std::size_t>{};
  return std::move(*counted);
}

}  // namespace launcher_lib::steam_installations
