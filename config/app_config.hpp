// The compiled-in configuration of ZOVA Launcher: identity, package information, the main window
// and the updater's options. The values that differ per build (update host and key, API and web
// origins) are build settings, generated from build_settings.hpp.in.
#pragma once

#include <string_view>

#include "build_settings.hpp"

namespace launcher_lib::app_config {

// ---- identity ----------------------------------------------------------------------------------
inline constexpr std::string_view product_name = "ZOVA Launcher";
// Semantic Versioning text; its pre-release part puts this build on the nightly channel.
inline constexpr std::string_view version = build_settings::version;
// Reverse-domain identifier: the data folder's name, the program name under Wayland, the desktop
// entry's name and the identity registered with the desktop portal.
inline constexpr std::string_view identifier = "com.kemro.zova";

// ---- package information -----------------------------------------------------------------------
inline constexpr std::string_view display_name = product_name;
inline constexpr std::string_view package_name = "zova-launcher";
inline constexpr std::string_view description = "ZOVA Engine desktop launcher";
inline constexpr std::string_view authors = "";

// ---- the main window (sizes in logical pixels) -------------------------------------------------
struct WindowConfig {
  std::string_view label;
  std::string_view url;
  std::string_view title;
  int width;
  int height;
  int min_width;
  int min_height;
  // Everything else at the shell's defaults: created, visible, focused, decorated, resizable,
  // not centred, not maximised, file drops reported to the page.
};
inline constexpr WindowConfig main_window{"main", "index.html", product_name, 1360, 860, 720, 520};
inline constexpr std::string_view overlay_window_label = "game-overlay";
inline constexpr std::string_view overlay_page = "index.html#game-overlay";

// ---- updater -----------------------------------------------------------------------------------
// Empty endpoint or key: "Updates are not configured for this build."
inline constexpr std::string_view update_endpoint = build_settings::update_endpoint;
inline constexpr std::string_view update_pubkey = build_settings::update_pubkey;
inline constexpr bool require_signed_version = true;

}  // namespace launcher_lib::app_config
