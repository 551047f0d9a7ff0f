// The desktop-portal shortcut against a fake portal on a private session bus, driven through
// zova-headless; and the texts of the portal layer.
#include <gtest/gtest.h>

#include <thread>

#include "bus_fixture.hpp"
#include "headless_driver.hpp"
#include "portal.hpp"
#include "support/json.hpp"

namespace {

namespace portal = launcher_lib::portal;
namespace fs = std::filesystem;
using launcher_lib::json::Value;
using namespace std::chrono_literals;

TEST(PortalTexts, ErrorsResponsesAndSenders) {
  using N = std::optional<std::string>;
  struct Case {
    N name;
    std::string message, text;
  } cases[] = {
      {"org.freedesktop.portal.Error.NotAllowed", "An app id is required",
       "Portal request failed: NotAllowed: An app id is required"},
      {"org.freedesktop.portal.Error.Failed", "", "Portal request failed: Failed: no description"},
      {"org.freedesktop.portal.Error.WindowDestroyed", "gone", "Portal request failed: WindowDestroyed: gone"},
      {"org.freedesktop.portal.Error.Surprise", "odd", "odd"},
      {"org.freedesktop.DBus.Error.AccessDenied", "Rejected send message", "Rejected send message"},
      {std::nullopt, "Could not connect: No such file or directory", "Could not connect: No such file or directory"},
      {"org.example.Error.Bare", "", "org.example.Error.Bare"},
  };
  // Only NotAllowed, Failed and WindowDestroyed get the "Portal request failed: <short name>:"
  // prefix, with "no description" for an empty message. Other names, such as Surprise, give the
  // message alone; a missing name passes the message through; an empty message with a name gives
  // the name.
  for (const auto& c : cases) EXPECT_EQ(portal::failure_text(c.name, c.message), c.text) << c.text;

  // Codes 1 and 2 are named; any other code is shown as a number.
  EXPECT_EQ(portal::response_text(1), "Portal request didn't succeed: Cancelled");
  EXPECT_EQ(portal::response_text(2), "Portal request didn't succeed: Other");
  EXPECT_EQ(portal::response_text(3), "Portal request didn't succeed: unknown response code 3");
  // The leading colon is dropped and each dot becomes an underscore: ":1.42" gives "1_42".
  EXPECT_EQ(portal::sender_element(":1.42"), "1_42");
  EXPECT_EQ(portal::sender_element(":12.3.4"), "12_3_4");
}

TEST(PortalTexts, WhichErrorsMeanTheInterfaceIsMissing) {
  using portal::Call;
  struct Case {
    const char* name;
    bool version_read, registry;
  } cases[] = {
      {"org.freedesktop.DBus.Error.InvalidArgs", true, false},  // a refusal when registering
      {"org.freedesktop.DBus.Error.UnknownProperty", true, false},
      {"org.freedesktop.DBus.Error.UnknownInterface", true, true},
      {"org.freedesktop.DBus.Error.UnknownMethod", true, true},
      {"org.freedesktop.DBus.Error.UnknownObject", true, true},
      {"org.freedesktop.DBus.Error.ServiceUnknown", true, true},  // no portal at all
      {"org.freedesktop.DBus.Error.NameHasNoOwner", true, true},
      {"org.freedesktop.DBus.Error.AccessDenied", false, false},
      {"org.freedesktop.portal.Error.NotFound", false, false},
  };
  for (const auto& c : cases) {
    // InvalidArgs and UnknownProperty mean "missing" only for the version read. The unknown
    // interface, method, object and service errors and NameHasNoOwner mean missing for both calls,
    // while AccessDenied and the portal's NotFound never do.
    EXPECT_EQ(portal::interface_missing(c.name, Call::version_read), c.version_read) << c.name;
    EXPECT_EQ(portal::interface_missing(c.name, Call::registry), c.registry) << c.name;
  }
}

// ---- against the fake portal ------------------------------------------------------------------

const std::string game_id = "0f8fad5b-d9cb-469f-a165-70867728950e";

class PortalShortcut : public ::testing::Test {
 protected:
  // Fails early when the private bus or the fake portal could not be started.
  void SetUp() override { ASSERT_TRUE(bus.ready()) << "no private bus or fake portal"; }

  // zova-headless under Wayland on the private bus, with a game in its library.
  std::unique_ptr<zova_test::Headless> start(std::vector<std::string> env = {"WAYLAND_DISPLAY="}) {
    // Only the bus address is taken from the fixture's environment.
    for (const auto& e : bus.env())
      if (e.starts_with("DBUS_SESSION_BUS_ADDRESS=")) env.push_back(e);
    // A long sleep keeps the fake game running for the whole test.
    env.push_back("FAKE_GAME_SLEEP=30");
    auto h = std::make_unique<zova_test::Headless>(env);
    fs::path exe = dir.path() / "game.x86_64";
    // dir is shared by every start in a test, so the executable is copied once.
    if (!fs::exists(exe)) fs::copy_file(FAKE_GAME_PATH, exe);
    zova_core_test::write_text(
        h->data_dir() / "library.json",
        Value::array({Value{{"id", game_id}, {"title", "Game"}, {"executable", exe.native()}}}).dump());
    return h;
  }
  std::string call(zova_test::Headless& h, const std::string& cmd) {
    return h.call_raw(R"({"id":1,"cmd":")" + cmd + R"("})");
  }
  // The next window line ({"window": …} or {"closed": …}) within `ms`; "" when none.
  std::string next_window_line(zova_test::Headless& h, int ms) {
    // A matching line already collected is erased when returned, so it is not reported twice.
    auto& others = h.others();
    for (auto it = others.begin(); it != others.end(); ++it)
      if (it->starts_with(R"({"window")") || it->starts_with(R"({"closed")")) {
        std::string l = *it;
        others.erase(it);
        return l;
      }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Each wait is the remaining time, but at least 1 ms.
      std::string l = h.read_line(static_cast<int>(std::max<long>(1, left.count())));
      if (l.starts_with(R"({"window")") || l.starts_with(R"({"closed")")) return l;
    }
    return "";
  }
  void stop_game(zova_test::Headless& h) {
    h.call_raw(R"({"id":9,"cmd":"stop_game","args":{"id":")" + game_id + R"("}})");
  }
  // The search resumes one byte after each match, so overlapping matches are counted too.
  int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  zova_test::TempDir dir;
  zova_test::PortalBus bus;
};

TEST_F(PortalShortcut, BindsThenTogglesTheOverlayOnActivationsFromThePortalOnly) {
  auto h = start();
  ASSERT_TRUE(
      h->call_raw(R"({"id":2,"cmd":"launch_game","args":{"id":")" + game_id + R"("}})").starts_with(R"({"id":2,"ok")"));
  // Binding answers null; the context then shows Ctrl+Alt+O, the trigger the fake portal assigns
  // by default.
  EXPECT_EQ(call(*h, "enable_game_overlay_shortcut"), R"({"id":1,"ok":null})");
  EXPECT_NE(call(*h, "game_overlay_context").find(R"("shortcut":"Ctrl+Alt+O","canConfigureShortcut":true})"),
            std::string::npos);
  std::string log = bus.log();
  EXPECT_EQ(call(*h, "enable_game_overlay_shortcut"), R"({"id":1,"ok":null})");
  // A second enable while bound is answered without any bus call, so the log is unchanged.
  EXPECT_EQ(bus.log(), log) << "a bound shortcut answers at once, with no bus traffic";

  // One connection for the whole conversation; the shortcut as the desktop is asked for it.
  auto sender_of = [&](const std::string& method) {
    auto at = log.find(method + " ");
    return at == std::string::npos
               ? ""
               : log.substr(at + method.size() + 1, log.find(' ', at + method.size() + 1) - at - method.size() - 1);
  };
  EXPECT_FALSE(sender_of("CreateSession").empty()) << log;
  // CreateSession and BindShortcuts come from the same sender, so one connection carries both.
  EXPECT_EQ(sender_of("CreateSession"), sender_of("BindShortcuts")) << log;
  // The bind request carries the shortcut id, its description and the preferred trigger, as the
  // fake portal logs them.
  EXPECT_NE(log.find("zova-game-overlay[Toggle ZOVA game overlay|SHIFT+TAB] ''"), std::string::npos) << log;

  // A forged signal from another connection does nothing.
  bus.gdbus({"emit", "--session", "--object-path", "/org/freedesktop/portal/desktop", "--signal",
             "org.freedesktop.portal.GlobalShortcuts.Activated",
             "objectpath '/org/freedesktop/portal/desktop/session/x/y'", "'zova-game-overlay'", "uint64 0",
             "{'activation_token': <'forged'>}"});
  EXPECT_EQ(next_window_line(*h, 700), "");

  // Another shortcut's activation is ignored; ours toggles, with the token only when it is a text.
  bus.control("EmitActivated", {"another-shortcut", "t"});
  // Each of our activations toggles the overlay. "tok1" becomes the startup id; the close for "-"
  // shows that a token does not matter when closing.
  bus.control("EmitActivated", {"zova-game-overlay", "tok1"});
  EXPECT_EQ(next_window_line(*h, 5000),
            R"({"window":{"label":"game-overlay","url":"index.html#game-overlay","startupId":"tok1"}})");
  bus.control("EmitActivated", {"zova-game-overlay", "-"});
  EXPECT_EQ(next_window_line(*h, 5000), R"({"closed":"game-overlay"})");
  bus.control("EmitActivated", {"zova-game-overlay", "#5"});
  // The activation sent for "#5" opens without a startupId, while an empty token below is kept as
  // startupId "".
  EXPECT_EQ(next_window_line(*h, 5000), R"({"window":{"label":"game-overlay","url":"index.html#game-overlay"}})");
  bus.control("EmitActivated", {"zova-game-overlay", ""});
  EXPECT_EQ(next_window_line(*h, 5000), R"({"closed":"game-overlay"})");
  bus.control("EmitActivated", {"zova-game-overlay", ""});
  EXPECT_EQ(next_window_line(*h, 5000),
            R"({"window":{"label":"game-overlay","url":"index.html#game-overlay","startupId":""}})");

  // The desktop closes the session: the shortcut goes, and the next call binds again.
  bus.control("CloseSessions");
  std::string context;
  for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(20ms))
    if ((context = call(*h, "game_overlay_context")).find(R"("shortcut":null)") != std::string::npos) break;
  EXPECT_NE(context.find(R"("shortcut":null)"), std::string::npos) << context;
  EXPECT_EQ(call(*h, "enable_game_overlay_shortcut"), R"({"id":1,"ok":null})");
  // The re-enable created a second session.
  EXPECT_EQ(count(bus.log(), "CreateSession "), 2);
  stop_game(*h);
}

TEST_F(PortalShortcut, FailuresAreAnsweredAndLeaveTheShortcutFreeToBindAgain) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string answer;
  } cases[] = {
      {{{"version", "missing"}},
       "The desktop shortcut is unavailable. A portal frontend implementing "
       "`org.freedesktop.portal.GlobalShortcuts` was not found"},
      {{{"bind_code", "1"}}, "The desktop shortcut is unavailable. Portal request didn't succeed: Cancelled"},
      {{{"create_code", "2"}}, "The desktop shortcut is unavailable. Portal request didn't succeed: Other"},
      {{{"create_code", "7"}},
       "The desktop shortcut is unavailable. Portal request didn't succeed: unknown response code 7"},
      {{{"session_handle", "wrong"}},
       "The desktop shortcut is unavailable. The desktop portal answered with an unexpected session."},
      {{{"session_handle", "none"}},
       "The desktop shortcut is unavailable. The desktop portal answered with an unexpected session."},
      {{{"bind_error", "org.freedesktop.portal.Error.NotAllowed: An app id is required"}},
       "The desktop shortcut is unavailable. Portal request failed: NotAllowed: An app id is required"},
      {{{"trigger", ""}}, "The desktop did not assign an overlay shortcut."},
      {{{"trigger", "other"}}, "The desktop did not assign an overlay shortcut."},
      {{{"session_handle", "o"}}, ""},  // an object path is as good as a text
  };
  auto h = start();
  for (const auto& c : cases) {
    for (const auto& [k, v] : c.settings) bus.set(k, v);
    // The expected error is dumped as a JSON string, so its quotes and backticks match the wire
    // form.
    std::string want = c.answer.empty() ? R"({"id":1,"ok":null})" : R"({"id":1,"err":)" + Value(c.answer).dump() + "}";
    EXPECT_EQ(call(*h, "enable_game_overlay_shortcut"), want);
    EXPECT_NE(
        call(*h, "game_overlay_context").find(c.answer.empty() ? R"("shortcut":"Ctrl+Alt+O")" : R"("shortcut":null)"),
        std::string::npos)
        << c.answer;
    // The success case leaves a bound session; closing it from the fake portal lets the next case
    // start unbound.
    if (c.answer.empty()) bus.control("CloseSessions");
    // Waits up to 60 s until the shortcut reads null before the next case.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         call(*h, "game_overlay_context").find(R"("shortcut":null)") == std::string::npos &&
         std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(20ms);
    // Restores every fake-portal setting to its default before the next case.
    bus.set("version", "ok"), bus.set("bind_code", "0"), bus.set("create_code", "0");
    bus.set("session_handle", "s"), bus.set("bind_error", ""), bus.set("trigger", "Ctrl+Alt+O");
  }
  // Only the two trigger cases reached a bound session without a usable trigger, and each closed
  // its session itself.
  EXPECT_EQ(count(bus.log(), "Close /org/freedesktop/portal/desktop/session/"), 2)
      << "no trigger: the session is closed";
  // Every failure cleared the flag: a new call binds.
  EXPECT_EQ(call(*h, "enable_game_overlay_shortcut"), R"({"id":1,"ok":null})");
}

// A bus that takes the connection and then says nothing, a portal that never answers its calls,
// a session that never comes: each is answered within the limit (the read's time-out is the
// watchdog), and the next call starts afresh.
TEST_F(PortalShortcut, ASilentBusOrPortalIsAnsweredNotWaitedOn) {
  // The answer given when a call times out with no reply.
  const std::string silence = R"({"id":1,"err":"The desktop shortcut is unavailable. Portal error: no response"})";
  {
    fs::path socket = dir.path() / "silent-bus";
    // A listener that accepts connections and holds them open without ever answering, so the bus
    // handshake never completes.
    zova_test::Peer listener({"/usr/bin/python3", "-c",
                              "import socket, sys\n"
                              "s = socket.socket(socket.AF_UNIX)\n"
                              "s.bind(sys.argv[1]); s.listen(16); print('ready', flush=True)\n"
                              "held = []\n"
                              "while True: held.append(s.accept())\n",
                              socket.native()},
                             {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(listener.line(), "ready");
    zova_test::Headless h({"WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket.native()});
    h.send(R"({"id":1,"cmd":"enable_game_overlay_shortcut"})");
    EXPECT_EQ(h.read_line(60000), silence);
    h.send(R"({"id":1,"cmd":"enable_game_overlay_shortcut"})");
    // The first call's time-out cleared the configuring state, so the second call times out too
    // instead of being refused.
    EXPECT_EQ(h.read_line(60000), silence) << "not refused as still configuring";
  }
  auto h = start();
  // Each key makes the fake portal stay silent on one call: the version read, then session
  // creation.
  for (auto [key, value] : {std::pair<std::string, std::string>{"version", "silent"}, {"create_code", "silent"}}) {
    bus.set(key, value);
    h->send(R"({"id":1,"cmd":"enable_game_overlay_shortcut"})");
    EXPECT_EQ(h->read_line(60000), silence) << key;
    // After the time-out, no shortcut is recorded.
    EXPECT_NE(call(*h, "game_overlay_context").find(R"("shortcut":null)"), std::string::npos) << key;
    bus.set("version", "ok"), bus.set("create_code", "0");
    // Once the defaults are back, the same process binds without restarting.
    EXPECT_EQ(call(*h, "enable_game_overlay_shortcut"), R"({"id":1,"ok":null})") << key;
    // Closes the new session and waits, so the next iteration starts unbound.
    bus.control("CloseSessions");
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         call(*h, "game_overlay_context").find(R"("shortcut":null)") == std::string::npos &&
         std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(20ms);
  }
}

TEST_F(PortalShortcut, OneBindingAtATimeAndAPortalThatGoesAwayEndsIt) {
  auto h = start();
  // The fake portal stays silent on BindShortcuts, so the first request stays outstanding.
  bus.set("bind_silent", "1");
  h->send(R"({"id":1,"cmd":"enable_game_overlay_shortcut"})");
  // Waits until BindShortcuts is logged, so the second request arrives during the binding.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       bus.log().find("BindShortcuts") == std::string::npos && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h->call_raw(R"({"id":2,"cmd":"enable_game_overlay_shortcut"})"),
            R"({"id":2,"err":"The desktop is already configuring the shortcut."})");
  // Stopping the portal ends the outstanding request with the no-response error.
  bus.stop_portal();
  EXPECT_EQ(h->read_line(60000), R"({"id":1,"err":"The desktop shortcut is unavailable. Portal error: no response"})");
  // No portal at all now: nothing implements the interface.
  EXPECT_EQ(call(*h, "enable_game_overlay_shortcut"),
            R"({"id":1,"err":"The desktop shortcut is unavailable. A portal frontend implementing )"
            R"(`org.freedesktop.portal.GlobalShortcuts` was not found"})");
}

TEST_F(PortalShortcut, TheBusGoingAwayEndsTheBindingButNotTheProgram) {
  auto h = start();
  ASSERT_EQ(call(*h, "enable_game_overlay_shortcut"), R"({"id":1,"ok":null})");
  // The bus is stopped while the shortcut is bound.
  bus.stop_bus();
  std::string context;
  for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(20ms))
    if ((context = call(*h, "game_overlay_context")).find(R"("shortcut":null)") != std::string::npos) break;
  EXPECT_NE(context.find(R"("shortcut":null)"), std::string::npos) << context;
  // The program still answers other commands after losing the bus.
  EXPECT_EQ(call(*h, "game_sessions"), R"({"id":1,"ok":[]})");
}

// The bus goes away and a new one comes at the same address: the binding ends with the old bus,
// and the next call binds again on a new connection, registered again as the program's identity.
// Once while bound, once after the desktop had closed the session.
TEST_F(PortalShortcut, AfterTheBusComesBackTheNextCallBindsAgain) {
  auto h = start();
  ASSERT_EQ(call(*h, "enable_game_overlay_shortcut"), R"({"id":1,"ok":null})");
  // Polls every 20 ms for up to 60 s until the context shows the given shortcut value; it returns
  // the last context either way.
  auto shortcut_becomes = [&](const std::string& shown) {
    std::string context;
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
      if ((context = call(*h, "game_overlay_context")).find(R"("shortcut":)" + shown) != std::string::npos) break;
    return context;
  };
  // The first pass restarts the bus while bound; the second first lets the desktop close the
  // session.
  for (bool bound : {true, false}) {
    if (!bound) {
      bus.control("CloseSessions");
      EXPECT_NE(shortcut_becomes("null").find(R"("shortcut":null)"), std::string::npos);
    }
    int sessions = count(bus.log(), "CreateSession "), registrations = count(bus.log(), "Register ");
    bus.restart_bus();
    ASSERT_TRUE(bus.ready());
    EXPECT_NE(shortcut_becomes("null").find(R"("shortcut":null)"), std::string::npos) << bound;
    EXPECT_EQ(call(*h, "enable_game_overlay_shortcut"), R"({"id":1,"ok":null})") << bound;
    EXPECT_NE(call(*h, "game_overlay_context").find(R"("shortcut":"Ctrl+Alt+O")"), std::string::npos) << bound;
    // Exactly one new session and one new registration per pass.
    EXPECT_EQ(count(bus.log(), "CreateSession "), sessions + 1) << bound;
    EXPECT_EQ(count(bus.log(), "Register "), registrations + 1) << bus.log();
    // Compares the last Register and the last CreateSession, so registration must come first on
    // the new connection.
    EXPECT_LT(bus.log().rfind("Register "), bus.log().rfind("CreateSession ")) << "registered first";
  }
}

// Without a usable bus the answer says so, and names no address; a bus found as the runtime
// folder's "bus" serves as one given by its address.
TEST_F(PortalShortcut, WithoutABusTheAnswerSaysSo) {
  const std::string none =
      R"({"id":1,"err":"The desktop shortcut is unavailable. The desktop session bus is not available."})";
  // An empty runtime folder with no bus socket in it.
  fs::path runtime = dir.path() / "runtime";
  fs::create_directories(runtime);
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string answer;
  } cases[] = {
      {"no address, no bus in the runtime folder", {"XDG_RUNTIME_DIR=" + runtime.native()}, none},
      {"neither, nor a display: nothing is started either", {}, none},
      {"an address where no bus listens",
       {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir.path() / "gone").native()},
       none},
      {"an empty address", {"DBUS_SESSION_BUS_ADDRESS="}, none},
      {"the bus of the runtime folder", {"XDG_RUNTIME_DIR=" + bus.folder().native()}, R"({"id":1,"ok":null})"},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    // Each case runs under Wayland, so only the bus decides the answer.
    env.push_back("WAYLAND_DISPLAY=");
    zova_test::Headless h(env);
    EXPECT_EQ(call(h, "enable_game_overlay_shortcut"), c.answer) << c.name;
  }
}

TEST_F(PortalShortcut, OnlyUnderWayland) {
  // Without WAYLAND_DISPLAY the request is refused before any bus use, so the fake portal logs
  // nothing.
  auto h = start({});
  EXPECT_EQ(call(*h, "enable_game_overlay_shortcut"), R"({"id":1,"err":"The desktop shortcut is unavailable."})");
  EXPECT_EQ(bus.log(), "");
}

}  // namespace
