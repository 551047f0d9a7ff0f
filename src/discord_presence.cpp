#include "discord_presence.hpp"

#include "lib.hpp"

namespace launcher_lib::discord_presence {

void configure(App& app, bool enabled) {
  {
    std::lock_guard lock(app.discord.state_mutex);
    app.discord.state.enabled = enabled;
  }
  game_overlay::refresh_discord_presence(app);
}

}  // namespace launcher_lib::discord_presence

namespace launcher_lib::game_overlay {

void refresh_discord_presence(App&) {}

}  // namespace launcher_lib::game_overlay
