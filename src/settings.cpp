/*
 * Keeps the user's settings in the "settings" store, where each read or change is one call to
 * storage::with_json. Commands that change settings first validate their input without the lock:
 * they canonicalise folders through directory_path, wait for the picker and detect runtimes. Only
 * then do they pass a small change to update_settings, which loads, applies, saves and returns the
 * new value in one locked access.
 */
#include "settings.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "compatibility.hpp"
#include "storage.hpp"
#include "support/files.hpp"

namespace launcher_lib::settings {

namespace {
using Result = std::expected<Settings, std::string>;
}

Result read_settings(const support::Environment& env) {
  // The loaded value is answered unchanged and the file path goes unused; a failure from with_json
  // passes through as the error.
  return storage::with_json<Settings>(env, "settings", [](Settings s, const Path&) -> Result { return s; });
}

Result update_settings(const support::Environment& env, const std::function<void(Settings&)>& change) {
  // `change` edits the copy loaded under the lock, so two updates cannot lose each other's edits.
  return storage::with_json<Settings>(env, "settings", [&](Settings s, const Path& file) -> Result {
    change(s);
    // A failed save replaces the result with its error, so a caller never receives settings that
    // were not written.
    if (auto saved = storage::save_json(file, s); !saved) return std::unexpected(saved.error());
    return s;
  });
}

std::expected<Path, std::string> directory_path(const Path& path) {
  // Checked on the raw text before canonicalising: an empty or relative path such as "games" is
  // refused, while "/home/u/../u/games" goes on to resolve.
  if (path.native().empty() || path.native().front() != '/')
    return std::unexpected(std::string("Choose an absolute folder path."));
  auto canonical = support::canonical_path(path);
  if (!canonical) return std::unexpected("Could not access the folder: " + canonical.error());
  struct stat st {};
  // stat follows the canonical path; a missing folder, a non-folder or a path that is not UTF-8
  // all give the same message.
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !support::is_valid_utf8(canonical->native()))
    return std::unexpected(std::string("Choose a folder with a valid path."));
  return *canonical;
}

Result get_settings(const support::Environment& env) { return read_settings(env); }

std::expected<std::optional<Settings>, std::string> choose_game_folder(const support::Environment& env, Host& host,
                                                                       const std::string& window, FolderKind kind) {
  PickerRequest request;
  request.kind = PickerRequest::Kind::folder;
  request.title = kind == FolderKind::install ? "Choose the default game install folder"
                                              : "Choose a folder containing installed games";
  request.window = window;
  // No store lock is held here: other settings commands go on while the picker is open.
  auto picked = host.pick(request);
  if (!picked) return std::unexpected(picked.error());
  // The user cancelled: no settings are read or written and the answer is an empty optional.
  if (!*picked) return std::optional<Settings>{};
  auto folder = directory_path(**picked);
  if (!folder) return std::unexpected(folder.error());
  auto updated = update_settings(env, [&](Settings& s) {
    if (kind == FolderKind::install) {
      s.installDirectory = *folder;
      return;
    }
    // A folder already saved, compared with support::path_equal, is not added twice, though
    // update_settings still saves and returns the settings.
    bool known = std::any_of(s.gameDirectories.begin(), s.gameDirectories.end(),
                             [&](const Path& p) { return support::path_equal(p.native(), folder->native()); });
    if (!known) s.gameDirectories.push_back(*folder);
  });
  if (!updated) return std::unexpected(updated.error());
  return std::optional<Settings>(std::move(*updated));
}

Result remove_game_folder(const support::Environment& env, FolderKind kind, const std::optional<Path>& path) {
  return update_settings(env, [&](Settings& s) {
    if (kind == FolderKind::install) {
      s.installDirectory.reset();
      return;
    }
    // With no path given for an existing folder, nothing changes but the settings are still saved
    // and answered.
    if (!path) return;
    // Every saved entry equal to `path` is removed, not only the first.
    std::erase_if(s.gameDirectories, [&](const Path& p) { return support::path_equal(p.native(), path->native()); });
  });
}

Result set_compatibility_runtime(const support::Environment& env, const std::optional<std::string>& runtime_id) {
  // A null id clears the runtime without detection; a given id must be listed and also marked
  // available.
  if (runtime_id) {
    // Detection reads the file system and may run programs: before the lock, never under it.
    auto report = compatibility::detect_compatibility(env);
    bool available = std::any_of(report.items.begin(), report.items.end(),
                                 [&](const compatibility::Runtime& r) { return r.available && r.id == *runtime_id; });
    if (!available) return std::unexpected(std::string("Choose an available compatibility runtime."));
  }
  return update_settings(env, [&](Settings& s) { s.runtimeId = runtime_id; });
}

Result set_discord_presence(const support::Environment& env, bool enabled) {
  return update_settings(env, [&](Settings& s) { s.discordPresenceEnabled = enabled; });
}

}  // namespace launcher_lib::settings
