// The user's settings (settings.json under settings.lock) and the settings and folder commands.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host.hpp"
#include "support/env.hpp"
#include "support/json.hpp"

namespace launcher_lib::settings {

using Path = std::filesystem::path;

struct Settings {
  std::optional<Path> installDirectory;
  std::vector<Path> gameDirectories;
  std::optional<std::string> runtimeId;
  bool discordPresenceEnabled = false;
};

// Which saved folder a folder command means: `installDirectory` or an entry of `gameDirectories`.
enum class FolderKind { install, existing };

// One locked read of the "settings" store; an absent file gives the defaults.
std::expected<Settings, std::string> read_settings(const support::Environment& env);

// One locked access that applies `change`, saves the result (also when unchanged) and answers it.
std::expected<Settings, std::string> update_settings(const support::Environment& env,
                                                     const std::function<void(Settings&)>& change);

// Absolute, resolvable, a folder, UTF-8: the canonical path.
std::expected<Path, std::string> directory_path(const Path& path);

// ---- commands ----------------------------------------------------------------------------------

std::expected<Settings, std::string> get_settings(const support::Environment& env);
// Opens the folder picker (no lock held while it is open), then stores the canonical folder.
// None when the user cancelled.
std::expected<std::optional<Settings>, std::string> choose_game_folder(const support::Environment& env, Host& host,
                                                                       const std::string& window, FolderKind kind);
std::expected<Settings, std::string> remove_game_folder(const support::Environment& env, FolderKind kind,
                                                        const std::optional<Path>& path);
// A text must be the id of a detected, available runtime (detected before the lock is taken).
std::expected<Settings, std::string> set_compatibility_runtime(const support::Environment& env,
                                                               const std::optional<std::string>& runtime_id);
// Saves the switch. The caller hands it to the presence state once this returns (the settings
// lock is then released; the presence state's lock is never held with it).
std::expected<Settings, std::string> set_discord_presence(const support::Environment& env, bool enabled);

}  // namespace launcher_lib::settings

namespace launcher_lib::json {
template <>
struct Record<settings::Settings> {
  using S = settings::Settings;
  static constexpr std::string_view name = "Settings";
  // Every key may be left out of the object form; the array form needs all four values.
  static constexpr auto fields = std::make_tuple(
      field<&S::installDirectory>("installDirectory", key_defaulted),
      field<&S::gameDirectories>("gameDirectories", key_defaulted), field<&S::runtimeId>("runtimeId", key_defaulted),
      field<&S::discordPresenceEnabled>("discordPresenceEnabled", key_defaulted));
};
template <>
struct Enum<settings::FolderKind> {
  static constexpr std::array<std::pair<settings::FolderKind, std::string_view>, 2> values{
      {{settings::FolderKind::install, "install"}, {settings::FolderKind::existing, "existing"}}};
};
}  // namespace launcher_lib::json
