// Discord Rich Presence: the presence state kept from the launcher window and the running games.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "support/json.hpp"

namespace launcher_lib {
struct App;
}

namespace launcher_lib::discord_presence {

enum class BrowsingActivity { launcher, library, profile, discover };

struct PresenceSettings {
  std::optional<std::string> application_id;
  bool enabled = false;
  bool visible = false;
  bool focused = false;
  BrowsingActivity browsing = BrowsingActivity::launcher;
};

struct DiscordPresence {
  std::mutex state_mutex;
  PresenceSettings state;
  std::atomic<bool> accepted{false};
};

// Stores the Rich Presence switch and refreshes the presence.
void configure(App& app, bool enabled);

// Recomputes the activity from the running games and the presence state. Callers hold no lock of
// the running list or of the presence state.
void refresh_discord_presence(App& app);

}  // namespace launcher_lib::discord_presence

namespace launcher_lib::json {
template <>
struct Enum<discord_presence::BrowsingActivity> {
  using B = discord_presence::BrowsingActivity;
  static constexpr std::array<std::pair<B, std::string_view>, 4> values{
      {{B::launcher, "launcher"}, {B::library, "library"}, {B::profile, "profile"}, {B::discover, "discover"}}};
};
}  // namespace launcher_lib::json
