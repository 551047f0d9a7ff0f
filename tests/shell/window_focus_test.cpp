// The keyboard focus in the real window under Xvfb: a control that becomes busy when pressed (or
// that gives way to another) keeps the focus on itself or on what takes its place, and a native
// picker hands it back to the dialog that opened it. Every control is pressed with a real key.
#include <gtest/gtest.h>

#include "window_harness.hpp"

namespace {

using namespace zova_window;

// One control of the table: how to reach it, the control to press (a page expression), when its
// work is over, and which elements may hold the focus afterwards (the control, or what took its
// place).
struct FocusCase {
  const char* name;
  std::function<void()> reach;
  std::string control;
  std::string done;
  std::string holders;
  // After the press, before waiting for `done` (a native picker to close).
  std::function<void()> meanwhile = [] {};
};

TEST_F(Window, BusyControlsKeepTheFocus) {
  fs::path install = home.path() / "install", scanned = home.path() / "scanned";
  fs::create_directories(scanned / "Found Game");
  fs::copy_file("/bin/true", scanned / "Found Game" / "found-game.x86_64");
  fs::permissions(scanned / "Found Game" / "found-game.x86_64", fs::perms(0755));
  write_settings(home.path(), install);
  {
    // One folder to scan.
    fs::path file = home.path() / "data" / "com.kemro.zova" / "settings.json";
    Value settings = launcher_lib::json::parse(read_text(file)).value_or(Value());
    settings["gameDirectories"] = Value::array({scanned.string()});
    std::ofstream(file) << settings.dump();
  }
  fs::path release = home.path() / "release";
  write_script_game(
      home.path(), "6c1f2a3e-5b7d-4c9e-8f10-2a3b4c5d6e7f", "Focus Game",
      "trap 'exit 0' TERM\nfor i in $(seq 600); do [ -e '" + release.string() + "' ] && exit 0; sleep 0.1; done\n");

  FakeApi api(true);
  ASSERT_TRUE(api.listening());
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  app.eval(page_helpers);
  ASSERT_NO_FATAL_FAILURE(sign_in_with_steam(app, R"js(
    await set('steam', {connection: {steamId: '76561190000000000', syncedAt: '2026-01-01T10:00:00Z',
                                     profileSyncVersion: 3, statisticsConfigured: true, games: []}});
  )js"));
  std::string main_window = find_window(x, "ZOVA Launcher");
  ASSERT_FALSE(main_window.empty());
  auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return run_output(args, tool_env(x));
  };
  auto press = [&](const std::string& name) { return page_becomes(app, "window.__press(" + js_text(name) + ")"); };
  auto nav = [&](const std::string& view) {
    return page_becomes(app, "[...document.querySelectorAll('nav button')].find(b => b.textContent.trim() === " +
                                 js_text(view) + ")?.click() ?? true");
  };
  // Closes a native picker titled `title` with Escape, as a user would.
  auto cancel_picker = [&](const std::string& title) {
    std::string picker = find_window(x, title);
    ASSERT_FALSE(picker.empty()) << "no picker " << title;
    xdo({"windowfocus", "--sync", picker});
    xdo({"key", "Escape"});
    xdo({"windowfocus", "--sync", main_window});
  };
  auto settings_tab = [&] {
    ASSERT_TRUE(nav("Profile"));
    ASSERT_TRUE(press("Settings"));
    ASSERT_TRUE(page_becomes(app, "window.__button('Scan folders')"));
  };
  auto steam_tab = [&] {
    ASSERT_TRUE(nav("Profile"));
    ASSERT_TRUE(press("Steam & stats"));
    ASSERT_TRUE(page_becomes(app, "window.__button('Sync Steam')"));
  };
  auto button = [](const std::string& name) { return "window.__button(" + js_text(name) + ")"; };
  const std::string dialog = "document.querySelector('dialog[open].import-dialog')";
  // Types into a field as the page's own handlers see it (the value set through the prototype).
  auto fill = [&](const std::string& input, const std::string& text) {
    app.eval("const i = " + input +
             "; Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, " + js_text(text) +
             "); i.dispatchEvent(new Event('input', {bubbles: true})); return null;");
  };

  std::vector<FocusCase> cases = {
      {"Scan folders", settings_tab, button("Scan folders"),
       "document.querySelector('.settings-scan') && " + button("Scan folders"), "[" + button("Scan folders") + "]"},
      {"Detect again", settings_tab, button("Detect again"), button("Detect again"),
       "[" + button("Detect again") + "]"},
      {"Add folder (native picker)", settings_tab, button("Add folder"),
       button("Add folder") + ".getAttribute('aria-disabled') === null", "[" + button("Add folder") + "]",
       [&] { cancel_picker("Choose a folder containing installed games"); }},
      {"Sync Steam", steam_tab, button("Sync Steam"), button("Sync Steam"), "[" + button("Sync Steam") + "]"},
      {"Disconnect (Connect Steam takes its place)", steam_tab, button("Disconnect"), button("Connect Steam"),
       "[" + button("Connect Steam") + "]"},
      {"Stop game (the status line, then Play, take its place)",
       [&] {
         ASSERT_TRUE(nav("Library"));
         ASSERT_TRUE(press("Open details for Focus Game"));
         ASSERT_TRUE(press("Play"));
         ASSERT_TRUE(
             page_becomes(app, "document.querySelector('.game-session-status')?.textContent.trim() === 'Playing'"));
         // Stop is pressed from the keyboard too: the confirmation hands the focus back to it.
         ASSERT_EQ(app.eval("const b = window.__button('Stop'); b.focus(); b.click(); return true"), true);
         ASSERT_TRUE(page_becomes(app, "document.querySelector('dialog[open].game-session-confirm')"));
       },
       button("Stop game"), button("Play"), "[" + button("Play") + ", document.querySelector('.game-session-status')]"},
      {"Choose executable (native picker: back to the title field)",
       [&] {
         ASSERT_TRUE(nav("Library"));
         ASSERT_TRUE(press("Add a game"));
         ASSERT_TRUE(page_becomes(app, dialog + "?.querySelector('input')"));
         fill(dialog + ".querySelector('input')", "Picked Game");
       },
       button("Choose executable"), button("Choose executable") + ".getAttribute('aria-disabled') === null",
       "[" + dialog + ".querySelector('input')]", [&] { cancel_picker("Choose the installed game executable"); }},
      {"Save changes from the game name (an unknown ID keeps the dialog open)",
       [&] {
         // The import dialog of the case before is still open.
         app.eval(dialog + "?.querySelector('button[aria-label=Close]')?.click(); return null;");
         ASSERT_TRUE(page_becomes(app, "!document.querySelector('dialog[open]')"));
         ASSERT_TRUE(nav("Library"));
         ASSERT_TRUE(press("Open details for Focus Game"));
         ASSERT_TRUE(press("Edit game"));
         ASSERT_TRUE(page_becomes(app, dialog + "?.querySelectorAll('input').length === 2"));
         fill(dialog + ".querySelectorAll('input')[1]", "987654321");
       },
       dialog + ".querySelector('input')", dialog + "?.querySelector('[role=alert]')",
       "[" + dialog + ".querySelector('input')]"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.reach());
    // The control takes the focus from script; the press is a real key on the focused window.
    ASSERT_EQ(app.eval("const b = " + c.control + "; b.focus(); return document.activeElement === b"), true)
        << app.eval("return document.body.innerText").dump();
    xdo({"windowfocus", "--sync", main_window});
    xdo({"key", "Return"});
    c.meanwhile();
    EXPECT_TRUE(page_becomes(app, c.done)) << app.eval("return document.body.innerText").dump();
    // Once the page has settled the focus is where it belongs, not on the page's body (which it
    // never leaves by itself). Polled: on a loaded machine the work may still run, with the
    // control under its busy label.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(page_becomes(app, c.holders + ".includes(document.activeElement)"))
        << "focus on "
        << app.eval("const a = document.activeElement; return a ? a.outerHTML.slice(0, 200) : 'none'").dump();
  }
  std::ofstream(release) << "";
}

}  // namespace
