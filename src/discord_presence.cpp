#include "discord_presence.hpp"

#include <cstdint>
#include <limits>

#include "lib.hpp"

namespace launcher_lib::discord_presence {

void configure(App& app, bool enabled) {
  {
    std::lock_guard lock(app.discord.state_mutex);
    app.discord.state.enabled = enabled;
  }
  game_overlay::refresh_discord_presence(app);
}

void set_discord_browsing(App& app, BrowsingActivity activity) {
  {
    std::lock_guard lock(app.discord.state_mutex);
    app.discord.state.browsing = activity;
  }
  game_overlay::refresh_discord_presence(app);
}

namespace {

bool valid_application_id(const std::string& id) {
  if (id.empty() || id.size() > 20) return false;
  unsigned __int128 value = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value != 0 && value <= std::numeric_limits<std::uint64_t>::max();
}

}  // namespace

std::expected<void, std::string> set_discord_application(App& app, const std::optional<std::string>& application_id) {
  if (application_id && !valid_application_id(*application_id))
    return std::unexpected(std::string("The ZOVA server provided an invalid Discord application ID."));
  {
    std::lock_guard lock(app.discord.state_mutex);
    app.discord.state.application_id = application_id;
  }
  game_overlay::refresh_discord_presence(app);
  return {};
}

}  // namespace launcher_lib::discord_presence

namespace launcher_lib::game_overlay {

void refresh_discord_presence(App&) {}

}  // namespace launcher_lib::game_overlay
