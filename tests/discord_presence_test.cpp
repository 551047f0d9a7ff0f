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

namespace {

TEST(DiscordPresenceState, ApplicationIdRules) {
  struct Case {
    std::optional<std::string> id;
    bool ok;
  };
  const Case cases[] = {
      {"1", true},
      {"007", true},                      // leading zeros kept as sent
      {"18446744073709551615", true},     // largest 64-bit number
      {"18446744073709551616", false},    // one more
      {"000000000000000000001", false},   // 21 bytes
      {"0", false},
      {"00", false},
      {"", false},
      {"12a", false},
      {" 12", false},
      {"-1", false},
      {"１２", false},                     // full-width digits are not ASCII
      {std::nullopt, true},
  };
  for (const auto& c : cases) {
    App app;
    app.discord.state.application_id = "42";
    auto r = launcher_lib::discord_presence::set_discord_application(app, c.id);
    EXPECT_EQ(r.has_value(), c.ok) << c.id.value_or("(none)");
    if (c.ok) {
      EXPECT_EQ(app.discord.state.application_id, c.id);
    } else {
      EXPECT_EQ(r.error(), "The ZOVA server provided an invalid Discord application ID.");
      EXPECT_EQ(app.discord.state.application_id, "42") << "a refused id leaves the state alone";
    }
  }
}

TEST(DiscordPresenceState, BrowsingAndApplicationThroughHeadless) {
  zova_test::Headless h;
  EXPECT_EQ(h.call_raw(R"({"id":1,"cmd":"set_discord_browsing","args":{"activity":"discover"}})"),
            R"({"id":1,"ok":null})");
  EXPECT_EQ(h.call_raw(R"({"id":2,"cmd":"set_discord_browsing","args":{"activity":"Library"}})"),
            R"({"id":2,"err":"invalid args `activity` for command `set_discord_browsing`: unknown variant `Library`, expected one of `launcher`, `library`, `profile`, `discover`"})");
  EXPECT_EQ(h.call_raw(R"({"id":3,"cmd":"set_discord_application","args":{"applicationId":"1234567890"}})"),
            R"({"id":3,"ok":null})");
  EXPECT_EQ(h.call_raw(R"({"id":4,"cmd":"set_discord_application","args":{"applicationId":null}})"),
            R"({"id":4,"ok":null})");
  EXPECT_EQ(h.call_raw(R"({"id":5,"cmd":"set_discord_application","args":{"applicationId":"0"}})"),
            R"({"id":5,"err":"The ZOVA server provided an invalid Discord application ID."})");
}

}  // namespace
