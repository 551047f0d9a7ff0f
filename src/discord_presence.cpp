#include "discord_presence.hpp"

#include "lib.hpp"

namespace launcher_lib::discord_presence {

void configure(App& app, bool enabled) {
  {
    std::lock_guard lock(app.discord.state_mutex);
    app.discord.state.enabled = enabled;
  }
}

}  // namespace launcher_lib::discord_presence
