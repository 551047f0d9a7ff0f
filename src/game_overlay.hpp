// The running games and, later, the overlay window.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace launcher_lib {
struct App;
}

namespace launcher_lib::game_overlay {

enum class Phase : std::uint8_t { Playing = 0, Stopping = 1, Saving = 2 };

struct RunningGame {
  std::string id;
  std::string title;
  std::optional<std::uint32_t> steam_app_id;
  std::uint64_t started_at = 0;
  std::uint32_t pid = 0;
  bool share_title = false;
  Phase phase = Phase::Playing;
  // The stop channel is added with session tracking.
};

struct OverlayGame {
  std::string id;
  std::string title;
  std::optional<std::uint32_t> steamAppId;
  std::uint64_t startedAt = 0;
  Phase phase = Phase::Playing;
};

struct OverlayState {
  std::mutex running_mutex;
  std::vector<RunningGame> running;
  std::mutex shortcut_mutex;
  std::optional<std::string> shortcut;
  std::mutex identity_error_mutex;
  std::optional<std::string> identity_error;
  std::atomic<bool> configuring{false};
};

bool active(App& app);
std::vector<OverlayGame> snapshot(App& app);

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
}  // namespace launcher_lib::json
