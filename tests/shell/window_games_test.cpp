// Games in the real window under Xvfb: the library (import, play, archive drops), the X11 hot key
// and the in-game overlay.
#include <gtest/gtest.h>

#include "../bus_fixture.hpp"
#include "window_harness.hpp"

namespace {

using namespace zova_window;

// ---- the library in the real window ------------------------------------------------------------

// Chooses `path` in the native file chooser `chooser` with the keyboard, as a user would: the
// location field (Ctrl+L), the path, Enter; true once `answered` holds. Keys typed before the
// chooser has realized its new field reach nothing (on a loaded machine that can take a while):
// the path is then typed again, over what the field holds.
bool choose_with_keys(const Xvfb& x, const std::string& chooser, const fs::path& path,
                      const std::function<bool()>& answered, int key_delay_ms = 5) {
  auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    run_output(args, tool_env(x));
  };
  xdo({"windowfocus", "--sync", chooser});
  xdo({"key", "ctrl+l"});
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::this_thread::sleep_for(300ms);
    if (attempt > 0) xdo({"key", "ctrl+a"});
    xdo({"type", "--delay", std::to_string(key_delay_ms), path.string()});
    std::this_thread::sleep_for(300ms);
    xdo({"key", "Return"});
    if (eventually(answered, attempt < 2 ? due_limit / 4 : due_limit, 100ms)) return true;
  }
  return false;
}

TEST_F(Window, LibraryImportPlayAndArchiveDrop) {
  fs::path install = home.path() / "install";
  write_settings(home.path(), install);
  // A game that reports its start, runs until released, then exits.
  fs::path marker = home.path() / "started", release = home.path() / "release";
  fs::path game = home.path() / "games" / "Marker Game" / "marker-game.sh";
  fs::create_directories(game.parent_path());
  std::ofstream(game) << "#!/bin/sh\necho started > '" << marker.string() << "'\n"
                      << "for i in $(seq 300); do [ -e '" << release.string() << "' ] && exit 0; sleep 0.1; done\n";
  fs::permissions(game, fs::perms(0755));
  fs::path archive = make_game_archive(home.path(), "Dropped_Game.tar.gz");

  FakeApi api;
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  app.eval(page_helpers);
  auto press = [&](const std::string& name) { return page_becomes(app, "window.__press(" + js_text(name) + ")"); };
  // The page took every answer its start-up script asked for (the library, the account session
  // for the build's API address, the settings): none waits unread.
  EXPECT_TRUE(page_becomes(app, "window.__ZOVA_EARLY__ && Object.keys(window.__ZOVA_EARLY__).length === 0"))
      << app.eval("return Object.keys(window.__ZOVA_EARLY__ ?? {})").dump();

  // Import through the native file chooser, driven with the keyboard like a user would.
  ASSERT_TRUE(press("Add a game")) << app.eval("return document.body.innerText").dump();
  ASSERT_TRUE(page_becomes(app, "document.querySelector('.import-dialog input')"));
  app.eval(
      "const i = document.querySelector('.import-dialog input');"
      "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, 'Marker Game');"
      "i.dispatchEvent(new Event('input', {bubbles: true})); return null;");
  ASSERT_TRUE(press("Choose executable"));
  std::string chooser = find_window(x, "Choose the installed game executable");
  ASSERT_FALSE(chooser.empty()) << "no file chooser";
  auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    run_output(args, tool_env(x));
  };
  ASSERT_TRUE(choose_with_keys(x, chooser, game, [&] {
    return app.eval("return window.__notice() === 'Game added to your library.'") == true;
  })) << app.eval("return window.__notice()").dump();
  Value library =
      launcher_lib::json::parse(read_text(home.path() / "data" / "com.kemro.zova" / "library.json")).value_or(Value());
  ASSERT_TRUE(library.is_array() && library.size() == 1) << library.dump();
  EXPECT_EQ(library[0]["title"], "Marker Game");
  EXPECT_EQ(library[0]["executable"], game.string());

  // Play: the game starts, the page shows it running, and it ends on its own.
  ASSERT_TRUE(press("Open details for Marker Game"));
  ASSERT_TRUE(press("Play"));
  eventually([&] { return fs::exists(marker); });
  ASSERT_TRUE(fs::exists(marker)) << "the game did not start: " << app.eval("return window.__notice()").dump();
  EXPECT_TRUE(page_becomes(app, "document.querySelector('.game-session-status')?.textContent.trim() === 'Playing'"));
  Value sessions = app.invoke("window.__ZOVA_IPC__.invoke('game_sessions')");
  ASSERT_TRUE(sessions["value"].is_array() && sessions["value"].size() == 1) << sessions.dump();
  EXPECT_EQ(sessions["value"][0]["id"], library[0]["id"]);
  std::ofstream(release) << "";
  EXPECT_TRUE(page_becomes(app, "window.__button('Play') && !document.querySelector('.game-session-status')"));
  EXPECT_EQ(app.invoke("window.__ZOVA_IPC__.invoke('game_sessions')"), (Value{{"value", Value::array()}}));

  // Drop the archive onto the window: it is extracted and installed with its first candidate.
  Child source;
  spawn(source, {"/usr/bin/python3", std::string(ZOVA_SHELL_TEST_DIR) + "/drag_source.py", archive.string()},
        tool_env(x));
  ASSERT_EQ(source.line(due_limit), "ready");
  xdo({"mousemove", "1100", "650"});
  xdo({"mousedown", "1"});
  for (int step = 1; step <= 6; ++step) {
    xdo({"mousemove", std::to_string(1100 - step * 120), std::to_string(650 - step * 50)});
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(500ms);
  xdo({"mouseup", "1"});
  ASSERT_TRUE(page_becomes(app, "window.__notice().startsWith('Game added to Library. Installed in ')"))
      << app.eval("return [window.__notice(), document.querySelector('dialog')?.innerText ?? '']").dump();
  library =
      launcher_lib::json::parse(read_text(home.path() / "data" / "com.kemro.zova" / "library.json")).value_or(Value());
  ASSERT_TRUE(library.is_array() && library.size() == 2) << library.dump();
  Value installed = library[0]["title"] == "Marker Game" ? library[1] : library[0];
  EXPECT_EQ(installed["title"], "Dropped Game");
  fs::path executable = installed["executable"].get<std::string>();
  EXPECT_TRUE(executable.string().starts_with(install.string() + "/")) << executable;
  EXPECT_EQ(executable.filename(), "Game.x86_64");
  EXPECT_TRUE(fs::exists(executable));
  EXPECT_TRUE(staging_folders(install).empty());
  EXPECT_EQ(app.eval("return location.href"), "zova://localhost/index.html");
}

// The native file picker driven by the keyboard (Ctrl+L, the path, Enter), again and again: each
// choice reaches the page, and no library warns or complains on the program's error stream (a key
// that came before the chooser's new location field was realized was handed to it; a completion
// queued at one typed key ran after a later "/" had dropped the folder's list, as on a busy
// machine, here by every other path typed with no pause between keys; without a session bus, the
// chooser saved its own settings through the bus at every close).
TEST_F(Window, PickersDrivenByTheKeyboardLeaveNoToolkitComplaint) {
  const std::string title = "Choose the installed game executable";
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    int rounds;
  } cases[] = {
      {"on a session bus", {}, 6},
      {"without a session bus", {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir case_home;
    Launcher app(x, case_home, c.env);
    ASSERT_TRUE(app.ready()) << app.stderr_text();
    for (int round = 0; round < c.rounds; ++round) {
      fs::path game = case_home.path() / "games" / ("Game " + std::to_string(round)) / "game.sh";
      fs::create_directories(game.parent_path());
      std::ofstream(game) << "#!/bin/sh\n";
      fs::permissions(game, fs::perms(0755));
      app.eval(
          "window.__picked = null; window.__ZOVA_IPC__.invoke('import_game', {title: 'Game " + std::to_string(round) +
          "'}).then(v => { window.__picked = {value: v}; }, e => { window.__picked = {error: e}; }); return null;");
      std::string chooser = find_window(x, title);
      ASSERT_FALSE(chooser.empty()) << "no file chooser in round " << round;
      ASSERT_TRUE(choose_with_keys(
          x, chooser, game, [&] { return app.eval("return window.__picked !== null") == true; },
          round % 2 == 0 ? 5 : 0))
          << "round " << round;
      EXPECT_EQ(app.eval("return window.__picked.value?.map(g => g.executable) ?? window.__picked").size(),
                static_cast<std::size_t>(round + 1));
      EXPECT_EQ(app.eval("return window.__picked.value?.at(-1)?.executable ?? window.__picked"), game.string());
      // Gone before the next one, of the same title, opens.
      EXPECT_TRUE(eventually([&] {
        return run_output({"xdotool", "search", "--name", "^" + title + "$"}, tool_env(x)).empty();
      })) << round;
    }
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait_exit(due_limit), 128 + SIGTERM);
    EXPECT_EQ(complaint_lines(app.stderr_text()), std::vector<std::string>{}) << app.stderr_text();
  }
}

// ---- the X11 hot key -------------------------------------------------------------------------

bool saw_hotkey(Launcher& app, const char* what, std::chrono::milliseconds timeout) {
  return app.wait_for([&](const Value& v) { return v.contains("hotkey") && v["hotkey"] == what; }, timeout).has_value();
}

TEST_F(Window, HotKeyReachesTheHandlerOnlyForCtrlShiftF12) {
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  auto key = [&](const char* keys) { run_output({"xdotool", "key", keys}, tool_env(x)); };
  key("F12");
  key("ctrl+F12");
  key("shift+F12");
  EXPECT_FALSE(saw_hotkey(app, "press", 500ms));
  key("ctrl+shift+F12");
  EXPECT_TRUE(saw_hotkey(app, "press", due_limit));
  EXPECT_TRUE(saw_hotkey(app, "release", due_limit));
  key("Num_Lock");
  key("ctrl+shift+F12");
  EXPECT_TRUE(saw_hotkey(app, "press", due_limit)) << "works with Num Lock on";
  key("Num_Lock");
}

TEST_F(Window, HotKeyHeldByAnotherProgramIsDroppedSilently) {
  Child grabber;
  spawn(grabber, {"/usr/bin/python3", std::string(ZOVA_SHELL_TEST_DIR) + "/grab_key.py"}, tool_env(x));
  ASSERT_EQ(grabber.line(due_limit), "grabbed");
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  run_output({"xdotool", "key", "ctrl+shift+F12"}, tool_env(x));
  EXPECT_FALSE(saw_hotkey(app, "press", 700ms));
  // Our other combinations were released too: with Caps Lock the key is free for the grabber's
  // peers, and nothing about it reaches stderr.
  EXPECT_EQ(app.stderr_text().find("ZOVA"), std::string::npos) << app.stderr_text();
}

// ---- the overlay ------------------------------------------------------------------------------

// openbox on the test's display, until the end of the test.
class Openbox {
 public:
  explicit Openbox(const Xvfb& x) {
    spawn(child_, {"openbox", "--sm-disable"}, tool_env(x));
    // Ready once it has announced itself on the root window.
    eventually([&] {
      return run_output({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, tool_env(x)).find("window id") !=
             std::string::npos;
    });
  }

 private:
  Child child_;
};

const char* overlay_title = "ZOVA Game Overlay";

bool overlay_is(Launcher& app, bool open, std::chrono::milliseconds timeout = due_limit) {
  return window_becomes(
      app, "game-overlay",
      [open](const Value& s) { return open ? s["exists"] == true && s["visible"] == true : s["exists"] == false; },
      timeout);
}

// A game in the library that runs until `end()`.
struct ScriptGame {
  explicit ScriptGame(const fs::path& home) : release(home / "release") {
    fs::path game = home / "games" / "Overlay Game" / "overlay-game.sh";
    fs::create_directories(game.parent_path());
    std::ofstream(game) << "#!/bin/sh\nfor i in $(seq 600); do [ -e '" << release.string()
                        << "' ] && exit 0; sleep 0.1; done\n";
    fs::permissions(game, fs::perms(0755));
    fs::path data = home / "data" / "com.kemro.zova";
    fs::create_directories(data);
    Value entry{{"id", id}, {"title", "Overlay Game"}, {"executable", game.string()}};
    std::ofstream(data / "library.json") << Value::array({entry}).dump();
  }
  ~ScriptGame() { end(); }
  void end() const { std::ofstream(release) << "x"; }

  const std::string id = "6c1f2a3e-5b7d-4c9e-8f10-2a3b4c5d6e7f";
  fs::path release;
};

TEST_F(Window, OverlayFollowsTheHotKeyTheFocusAndTheGame) {
  Openbox wm(x);
  ScriptGame game(home.path());
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return run_output(args, tool_env(x));
  };
  auto hot_key = [&] { xdo({"key", "ctrl+shift+F12"}); };

  hot_key();
  EXPECT_FALSE(overlay_is(app, true, 700ms)) << "no game runs: the hot key does nothing";
  Value launched = app.invoke("window.__ZOVA_IPC__.invoke('launch_game', {id: " + js_text(game.id) + "})");
  ASSERT_TRUE(launched.contains("value")) << launched.dump();

  // The hot key opens the overlay page, fullscreen and focused, and closes it again: the focus
  // change that the key's own grab causes does not count as leaving the overlay.
  hot_key();
  ASSERT_TRUE(overlay_is(app, true)) << app.stderr_text();
  std::string first = find_window(x, overlay_title);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(window_becomes(app, "game-overlay", [](const Value& s) { return s["focused"] == true; }));
  Value href;
  eventually([&] {
    href = app.eval("return location.href", "game-overlay");
    return href == "zova://localhost/index.html#game-overlay";
  });
  EXPECT_EQ(href, "zova://localhost/index.html#game-overlay");
  std::string state = run_output({"xprop", "-id", first, "_NET_WM_STATE"}, tool_env(x));
  EXPECT_NE(state.find("_NET_WM_STATE_FULLSCREEN"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  std::string geometry = run_output({"xwininfo", "-id", first}, tool_env(x));
  EXPECT_NE(geometry.find("Width: 1280"), std::string::npos) << "fills the monitor: " << geometry;
  EXPECT_NE(geometry.find("Height: 800"), std::string::npos) << geometry;
  hot_key();
  EXPECT_TRUE(overlay_is(app, false)) << "the hot key closes the overlay";
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(overlay_is(app, false, 100ms)) << "the key's own grab took the focus and the overlay came back";

  // Pressed again it builds a new window.
  hot_key();
  ASSERT_TRUE(overlay_is(app, true));
  std::string second = find_window(x, overlay_title);
  EXPECT_NE(second, first);

  // A held key toggles once, not once per repeat.
  xdo({"keydown", "ctrl+shift+F12"});
  std::this_thread::sleep_for(1500ms);
  xdo({"keyup", "F12", "shift", "ctrl"});
  EXPECT_TRUE(overlay_is(app, false));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(overlay_is(app, false, 100ms)) << "the held key reopened the overlay";

  // Focusing another window closes it.
  hot_key();
  ASSERT_TRUE(overlay_is(app, true));
  ASSERT_TRUE(window_becomes(app, "game-overlay", [](const Value& s) { return s["focused"] == true; }));
  xdo({"search", "--onlyvisible", "--name", "^ZOVA Launcher$", "windowactivate", "--sync"});
  EXPECT_TRUE(overlay_is(app, false)) << "focus moved away";

  // The end of the last game closes it.
  hot_key();
  ASSERT_TRUE(overlay_is(app, true));
  game.end();
  EXPECT_TRUE(overlay_is(app, false)) << "the game ended";
  hot_key();
  EXPECT_FALSE(overlay_is(app, true, 700ms));
}

// Under the Wayland branch, on a bus of the test's own with the fake portal: the overlay page's
// "Enable overlay shortcut" binds the shortcut (a refusal shows below the footer and leaves the
// button usable), the portal's activations toggle the overlay, and the activation token becomes
// the new window's start-up id: on the window when the window manager takes it in, and announced
// complete. The bus going away then ends the binding but not the program.
TEST_F(Window, UnderWaylandThePortalShortcutBindsFromTheOverlayAndTogglesIt) {
  Openbox wm(x);
  zova_test::PortalBus bus;
  ASSERT_TRUE(bus.ready());
  Child startup;
  spawn(startup, {"/usr/bin/python3", std::string(ZOVA_SHELL_TEST_DIR) + "/startup_messages.py"}, tool_env(x));
  ASSERT_EQ(startup.line(due_limit), "watching");
  Launcher app(x, home, {{"WAYLAND_DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  app.request(Value{{"fake_game", "g1"}});
  auto page = [&](const std::string& body) { return app.eval(body, "game-overlay"); };
  const std::string footer =
      "return document.querySelector('.game-overlay-footer')?.innerText.replace(/\\s+/g, ' ').trim() ?? null";
  auto footer_becomes = [&](const std::string& text) {
    Value now;
    eventually([&] { return (now = page(footer)) == text; }, due_limit, 100ms);
    return now == text ? testing::AssertionSuccess() : testing::AssertionFailure() << now.dump();
  };
  const std::string press_enable =
      "const b = [...document.querySelectorAll('.game-overlay-footer button')].find(b => "
      "b.textContent === 'Enable overlay shortcut'); if (!b || b.disabled) return false; b.click(); return true;";

  EXPECT_EQ(app.invoke("window.__ZOVA_IPC__.invoke('open_game_overlay')"), Value({{"value", nullptr}}));
  ASSERT_TRUE(overlay_is(app, true)) << app.stderr_text();
  ASSERT_TRUE(footer_becomes("Esc Close overlay Enable overlay shortcut")) << "no shortcut yet: the button";

  // The desktop refuses: its text below the footer, the button usable again.
  bus.set("bind_error", "org.freedesktop.portal.Error.NotAllowed: Not now");
  ASSERT_EQ(page(press_enable), true);
  Value error;
  eventually([&] {
    error = page("return document.querySelector('.game-overlay-footer + .game-overlay-error')?.textContent ?? null");
    return error.is_string();
  });
  EXPECT_EQ(error, "The desktop shortcut is unavailable. Portal request failed: NotAllowed: Not now");
  bus.set("bind_error", "");
  ASSERT_TRUE(footer_becomes("Esc Close overlay Enable overlay shortcut"));
  ASSERT_EQ(page(press_enable), true) << "usable again";
  EXPECT_TRUE(footer_becomes("Esc Close overlay · Ctrl+Alt+O Toggle overlay")) << "the desktop's trigger, no button";
  EXPECT_EQ(page("return document.querySelector('.game-overlay-footer + .game-overlay-error')"), nullptr);

  // Activations toggle it; the new window carries the token.
  bus.control("EmitActivated", {"zova-game-overlay", ""});
  ASSERT_TRUE(overlay_is(app, false)) << "an activation closes the overlay";
  bus.control("EmitActivated", {"zova-game-overlay", "zova-token-1"});
  ASSERT_TRUE(overlay_is(app, true)) << "and the next one opens it";
  ASSERT_TRUE(window_becomes(app, "game-overlay", [](const Value& s) { return s["focused"] == true; }));
  std::string id = find_window(x, overlay_title);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(run_output({"xprop", "-id", id, "_NET_STARTUP_ID"}, tool_env(x)),
            "_NET_STARTUP_ID(UTF8_STRING) = \"zova-token-1\"\n");
  EXPECT_EQ(startup.line(due_limit), "remove: ID=\"zova-token-1\"") << "the start-up is announced complete";
  EXPECT_TRUE(footer_becomes("Esc Close overlay · Ctrl+Alt+O Toggle overlay"));

  // The bus goes away: the program stays. The engine's own processes end with the bus, and the
  // page is loaded again in new ones; the binding ends and the shortcut with it.
  bus.stop_bus();
  EXPECT_TRUE(page_becomes(app, "window.__ZOVA_IPC__ && document.readyState === 'complete'", start_limit))
      << app.stderr_text();
  Value context;
  eventually([&] {
    context = app.invoke("window.__ZOVA_IPC__.invoke('game_overlay_context')");
    return context.contains("value") && context["value"]["shortcut"].is_null();
  });
  EXPECT_TRUE(context["value"]["shortcut"].is_null()) << context.dump();
  EXPECT_FALSE(app.wait_exit(0ms)) << "the bus took the program with it";
}

TEST_F(Window, OverlayCommandsFromThePages) {
  Openbox wm(x);
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  auto invoke = [&](const std::string& command, const std::string& window = "main") {
    return app.invoke("window.__ZOVA_IPC__.invoke('" + command + "')", window);
  };
  EXPECT_EQ(invoke("open_game_overlay"), Value({{"error", "Launch a game from ZOVA to open its overlay."}}));
  app.request(Value{{"fake_game", "g1"}});
  EXPECT_EQ(invoke("open_game_overlay"), Value({{"value", nullptr}}));
  ASSERT_TRUE(overlay_is(app, true));
  EXPECT_EQ(invoke("open_game_overlay"), Value({{"value", nullptr}})) << "an open overlay is shown again";
  EXPECT_EQ(invoke("close_game_overlay"), Value({{"error", "This is not the overlay window."}}));

  Value context = invoke("game_overlay_context", "game-overlay");
  ASSERT_TRUE(context.contains("value")) << context.dump();
  EXPECT_JSON_EQ(
      context["value"],
      Value({{"game",
              {{"id", "g1"}, {"title", "Fake game"}, {"steamAppId", nullptr}, {"startedAt", 0}, {"phase", "playing"}}},
             {"shortcut", "Ctrl+Shift+F12"},
             {"canConfigureShortcut", false}}));

  // The overlay closes itself; the answer goes to a page that is going away.
  app.eval("window.__ZOVA_IPC__.invoke('close_game_overlay'); return null;", "game-overlay");
  EXPECT_TRUE(overlay_is(app, false));
  EXPECT_EQ(app.eval("return 1 + 1"), 2) << "the program goes on";
}

// The overlay page in its window: the running game with a ticking session time, the bound
// shortcut in the footer, only the overlay's own sheets, a transparent page, and Escape closing it.
TEST_F(Window, OverlayPageShowsTheGameAndClosesWithEscape) {
  Openbox wm(x);
  ScriptGame game(home.path());
  Launcher app(x, home, {{"TZ", "UTC"}, {"LANG", "en_US.UTF-8"}});
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  Value launched = app.invoke("window.__ZOVA_IPC__.invoke('launch_game', {id: " + js_text(game.id) + "})");
  ASSERT_TRUE(launched.contains("value")) << launched.dump();
  run_output({"xdotool", "key", "ctrl+shift+F12"}, tool_env(x));
  ASSERT_TRUE(overlay_is(app, true)) << app.stderr_text();
  ASSERT_TRUE(window_becomes(app, "game-overlay", [](const Value& s) { return s["focused"] == true; }));

  auto page = [&](const std::string& body) { return app.eval(body, "game-overlay"); };
  Value heading;
  eventually([&] {
    heading = page("return document.querySelector('.game-overlay h1')?.textContent ?? null");
    return heading == "Overlay Game";
  });
  ASSERT_EQ(heading, "Overlay Game") << page("return document.body.innerText").dump();
  // The session time ticks once a second; a loaded machine may hold a tick back a little.
  auto session_time = [&] {
    return page("return document.querySelector('.game-overlay-session time').getAttribute('datetime')");
  };
  Value first = session_time(), second = first;
  eventually([&] { return (second = session_time()) != first; }, due_limit, 100ms);
  ASSERT_TRUE(first.is_string() && second.is_string());
  EXPECT_NE(first, second) << "the session time ticks";
  EXPECT_EQ(page("return document.querySelector('.game-overlay-footer').innerText.replace(/\\s+/g, ' ').trim()"),
            "Esc Close overlay · Ctrl+Shift+F12 Toggle overlay");
  EXPECT_EQ(page("return getComputedStyle(document.body).backgroundColor"), "rgba(0, 0, 0, 0)");
  EXPECT_EQ(page("return getComputedStyle(document.documentElement).backgroundColor"), "rgba(0, 0, 0, 0)");
  // Only the shared and the overlay sheets: the launcher's reset never reaches this page.
  Value sheets = page(
      "return [...document.querySelectorAll('link[rel=stylesheet]')].map(l => l.href.split('/').pop().split('-')[0])"
      ".sort()");
  ASSERT_TRUE(sheets.is_array()) << sheets.dump();
  for (const auto& sheet : sheets) EXPECT_NE(sheet, "App") << sheets.dump();
  EXPECT_EQ(page("return getComputedStyle(document.querySelector('.game-overlay h1')).marginTop"), "0px");

  // Escape closes the window through the page.
  run_output({"xdotool", "key", "Escape"}, tool_env(x));
  EXPECT_TRUE(overlay_is(app, false)) << "Escape closes the overlay";
  EXPECT_TRUE(run_output({"xdotool", "search", "--name", overlay_title}, tool_env(x)).empty());
  game.end();
}

}  // namespace
