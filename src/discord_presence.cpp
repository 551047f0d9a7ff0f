#include "discord_presence.hpp"

#include "lib.hpp"

namespace launcher_lib::discord_presence {

void configure(App& app, bool enabled) {
  {
    std::lock_guard lock(app.discord.state_mutex);
    app.discord.state.enabled = enabled;
  }
}

void refresh_discord_presence(App&) {
  // The Discord client comes later; until then there is no activity to publish.
}

}  // namespace launcher_lib::discord_presence
