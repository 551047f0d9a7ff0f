// The running games, their session tracking, and the overlay window with its shortcut.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "host.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/thread_channel.hpp"

namespace launcher_lib::game_overlay {

using Path = std::filesystem::path;

struct OverlayGame {
  std::string id;
  std::string title;
  std::optional<std::uint32_t> steamAppId;
  std::uint64_t startedAt = 0;
  Phase phase = Phase::Playing;
};

// ---- the running list ----------------------------------------------------------------------------

// Whether any game runs.
bool active(App& app);
// One entry per running game, in start order.
std::vector<OverlayGame> snapshot(App& app);

// ---- session tracking ----------------------------------------------------------------------------

// The started game process; only its tracking thread reaps it.
struct ChildProcess {
  pid_t pid = -1;
};

// Takes over a started game: lists it, tells the pages and starts its tracking thread, which
// owns the child and the launch's temporary folder from then on. Never fails.
void track(App& app, std::string id, std::string title, std::optional<std::uint32_t> steam_app_id, bool share_title,
           ChildProcess child, std::optional<support::TempFolder> folder) noexcept;

// Emits "game-sessions-changed" with the current list, then refreshes the Discord presence.
void notify(App& app);
// Gives the first game with this pid a new phase (when there is one), then always notifies.
void phase(App& app, std::uint32_t pid, Phase next);

// Asks the game's tracking thread to stop the game (SIGTERM to its process group) and waits for
// its answer. Blocks: call it from a task.
std::expected<void, std::string> stop_game(App& app, const std::string& id);

// Asks the overlay window to close, when it exists.
void close_overlay_window(App& app);

// ---- the overlay window --------------------------------------------------------------------------

inline constexpr const char* no_game_for_overlay = "Launch a game from ZOVA to open its overlay.";
inline constexpr const char* not_the_overlay = "This is not the overlay window.";

// The answer of game_overlay_context.
struct OverlayContext {
  std::optional<OverlayGame> game;  // the game started last
  std::optional<std::string> shortcut;
  bool canConfigureShortcut = false;  // WAYLAND_DISPLAY is set (an empty value counts)
};

// How the overlay window is built: fullscreen, centred, transparent, hidden until shown.
WindowOptions overlay_window_options();

// Shows the overlay while a game runs: an existing window is shown and focused; otherwise a new
// one is built, given the activation token (start-up id) and shown. Not on the main thread.
std::expected<void, std::string> show_overlay(App& app, std::optional<std::string> token);
// Closes the overlay when it is open, else shows it; nothing when no game runs. Not on the main
// thread; failures are dropped.
void toggle(App& app, std::optional<std::string> token);
// Replaces the shortcut text the overlay page shows (none clears it).
void set_shortcut(App& app, std::optional<std::string> text);
OverlayContext overlay_context(App& app);
// Asks the overlay to close when `calling_window` is the overlay itself.
std::expected<void, std::string> close_game_overlay(App& app, std::string_view calling_window);

// Registers the overlay's focus rule with the host (once, at start-up): the overlay closes when it
// loses the focus after having had it (or when its first focus event is a loss). Focus changes
// caused by a keyboard grab are ignored: the hot key's own grab must not close it.
void add_overlay_listener(App& app);
// The focus rule itself (main thread).
void overlay_window_event(App& app, std::string_view label, const WindowEvent& event);

// The X11 hot key's presses and releases (main thread): a first press while a game runs starts
// `toggle` as a task.
void hotkey_handler(App& app, bool pressed);

}  // namespace launcher_lib::game_overlay

namespace launcher_lib::json {
template <>
struct Enum<game_overlay::Phase> {
  static constexpr std::array<std::pair<game_overlay::Phase, std::string_view>, 3> values{
      {{game_overlay::Phase::Playing, "playing"},
       {game_overlay::Phase::Stopping, "stopping"},
       {game_overlay::Phase::Saving, "saving"}}};
};
template <>
struct Record<game_overlay::OverlayGame> {
  using G = game_overlay::OverlayGame;
  static constexpr std::string_view name = "OverlayGame";
  static constexpr auto fields =
      std::make_tuple(field<&G::id>("id"), field<&G::title>("title"), field<&G::steamAppId>("steamAppId"),
                      field<&G::startedAt>("startedAt"), field<&G::phase>("phase"));
};
template <>
struct Record<game_overlay::OverlayContext> {
  using C = game_overlay::OverlayContext;
  static constexpr std::string_view name = "OverlayContext";
  static constexpr auto fields = std::make_tuple(field<&C::game>("game"), field<&C::shortcut>("shortcut"),
                                                 field<&C::canConfigureShortcut>("canConfigureShortcut"));
};
}  // namespace launcher_lib::json
