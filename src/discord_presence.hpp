// Discord Rich Presence: the presence state kept from the launcher window and the running games.
#pragma once

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "support/json.hpp"

namespace launcher_lib {
struct App;
}

namespace launcher_lib::discord_presence {

enum class BrowsingActivity { launcher, library, profile, discover };

// The inputs of the presence; guarded by `DiscordPresence::state_mutex`.
struct PresenceSettings {
  std::optional<std::string> application_id;
  bool enabled = false;
  bool visible = false;
  bool focused = false;
  BrowsingActivity browsing = BrowsingActivity::launcher;
};

// Placeholder for the sending side of the presence channel (the Discord connection holds the
// receiving side once it exists).
struct PresenceSender {};

// Managed state, one instance for the whole application (`App::discord`).
struct DiscordPresence {
  // Held only to read or write `state`; never while refreshing the presence.
  std::mutex state_mutex;
  PresenceSettings state;
  PresenceSender sender;
  // True while Discord has accepted the current activity; written only by the Discord connection.
  std::atomic<bool> accepted{false};
};

// Stores the Rich Presence switch under the state lock, releases the lock, then refreshes the
// presence, also when the value did not change. Callers: the set-up step with the saved setting,
// and `set_discord_presence` after the setting was saved (and its store lock released).
void configure(App& app, bool enabled);

// The view the user is looking at; stored, then the presence is refreshed.
void set_discord_browsing(App& app, BrowsingActivity activity);

// The Discord application id from the maker's API (1 to 20 ASCII digits, a non-zero number that
// fits 64 bits; leading zeros kept), or none. Stored, then the presence is refreshed.
std::expected<void, std::string> set_discord_application(App& app, const std::optional<std::string>& application_id);

}  // namespace launcher_lib::discord_presence

namespace launcher_lib::game_overlay {
// Recomputes the presence from the running games and `DiscordPresence::state` and publishes it.
// Takes the running list's lock, then the presence state's: callers hold neither. Publishes
// nothing yet (the Discord connection comes later).
void refresh_discord_presence(App& app);
}  // namespace launcher_lib::game_overlay

namespace launcher_lib::json {
template <>
struct Enum<discord_presence::BrowsingActivity> {
  using B = discord_presence::BrowsingActivity;
  static constexpr std::array<std::pair<B, std::string_view>, 4> values{
      {{B::launcher, "launcher"}, {B::library, "library"}, {B::profile, "profile"}, {B::discover, "discover"}}};
};
}  // namespace launcher_lib::json
