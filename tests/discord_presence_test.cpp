// The presence state: its defaults and the Rich Presence switch.
#include "discord_presence.hpp"

#include <gtest/gtest.h>

#include "headless_driver.hpp"
#include "lib.hpp"

namespace {

using launcher_lib::App;
using launcher_lib::discord_presence::BrowsingActivity;
using launcher_lib::discord_presence::configure;

TEST(DiscordPresenceState, DefaultsAndConfigure) {
  App app;
  {
    std::lock_guard lock(app.discord.state_mutex);
    const auto& s = app.discord.state;
    EXPECT_EQ(s.application_id, std::nullopt);
    EXPECT_FALSE(s.enabled);
    EXPECT_FALSE(s.visible);
    EXPECT_FALSE(s.focused);
    EXPECT_EQ(s.browsing, BrowsingActivity::launcher);
  }
  EXPECT_FALSE(app.discord.accepted.load());

  for (bool value : {true, true, false, false, true}) {
    configure(app, value);
    ASSERT_TRUE(app.discord.state_mutex.try_lock()) << "configure must release the state lock";
    EXPECT_EQ(app.discord.state.enabled, value);
    // Only the switch changes.
    EXPECT_FALSE(app.discord.state.visible);
    EXPECT_EQ(app.discord.state.browsing, BrowsingActivity::launcher);
    app.discord.state_mutex.unlock();
  }
}

TEST(DiscordPresenceState, AcceptedFlagStartsFalse) {
  zova_test::Headless h;
  EXPECT_EQ(h.call_raw(R"({"id":1,"cmd":"discord_activity_accepted"})"), R"({"id":1,"ok":false})");
}

}  // namespace
