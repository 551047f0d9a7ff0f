// The user's settings (settings.json) and the folder commands.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace launcher_lib {
struct App;
}

namespace launcher_lib::settings {

using Path = std::filesystem::path;

struct Settings {
  std::optional<Path> installDirectory;
  std::vector<Path> gameDirectories;
  std::optional<std::string> runtimeId;
  bool discordPresenceEnabled = false;
};

enum class FolderKind { install, existing };

std::expected<Settings, std::string> read_settings(const App& app);
// Absolute, resolvable, a folder, UTF-8: the canonical path.
std::expected<Path, std::string> directory_path(const Path& path);

}  // namespace launcher_lib::settings

namespace launcher_lib::json {
template <>
struct Record<settings::Settings> {
  using S = settings::Settings;
  static constexpr std::string_view name = "Settings";
  // Every key may be left out of the object form; the array form needs all four values.
  static constexpr auto fields = std::make_tuple(field<&S::installDirectory>("installDirectory", key_defaulted),
                                                 field<&S::gameDirectories>("gameDirectories", key_defaulted),
                                                 field<&S::runtimeId>("runtimeId", key_defaulted),
                                                 field<&S::discordPresenceEnabled>("discordPresenceEnabled", key_defaulted));
};
template <>
struct Enum<settings::FolderKind> {
  static constexpr std::array<std::pair<settings::FolderKind, std::string_view>, 2> values{
      {{settings::FolderKind::install, "install"}, {settings::FolderKind::existing, "existing"}}};
};
}  // namespace launcher_lib::json
