// The keyboard focus in the real window under Xvfb: a control that becomes busy when pressed (or
// that gives way to another) keeps the focus on itself or on what takes its place, and a native
// picker hands it back to the dialog that opened it. Every control is pressed with a real key.
// Also what lies under a pointer at rest: no tooltip over the dialog a real drop opens.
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
  // The key that presses it (a drop-down changes its choice with an arrow key).
  std::string key = "Return";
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

  // The desktop's browser notes what it is given instead of opening it.
  desktop_browser(home.path(), "sh -c 'echo \"$1\" >> " + (home.path() / "browsed").string() + "' sh");

  FakeApi api(true);
  ASSERT_TRUE(api.listening());
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  app.eval(page_helpers);
  // The account's friends and saved games; a case changes what the next read answers before its
  // press, as another device would.
  const std::string profile =
      "profile: {displayName: 'Focus Pilot', username: 'focuspilot', createdAt: "
      "'2025-03-01T12:00:00Z'}, achievements: []";
  auto friend_entry = [](const std::string& id, const std::string& status) {
    return "{id: '" + id + "', displayName: '" + id + "', username: '" + id + "', status: '" + status + "'}";
  };
  auto set_friends = [&](const std::vector<std::string>& friends) {
    std::string list;
    for (const auto& f : friends) list += (list.empty() ? "" : ", ") + f;
    return "await set('dashboard', {" + profile + ", friends: [" + list + "]});";
  };
  auto set_wishes = [](const std::vector<std::string>& titles) {
    std::string list;
    for (const auto& t : titles)
      list += (list.empty() ? "" : ", ") + std::string("{id: '") + t + "', title: '" + t + "'}";
    return "await set('wishlist', [" + list + "]);";
  };
  // Runs `sets`, a page script of `await set(route, body)` and `await fail(route, fault)` calls.
  auto api_set = [&](const std::string& sets) {
    ASSERT_EQ(app.eval("const api = " + js_text(api_origin()) +
                       "; const control = (to, body) => fetch(api + '/__test/' + to, {method: 'POST', headers: "
                       "{'Content-Type': 'application/json'}, body: JSON.stringify(body)});"
                       "const set = (route, body) => control('set', {route, body});"
                       "const fail = (route, fault) => control('fail', {route, fault});" +
                       sets + " return true;"),
              true);
  };
  ASSERT_NO_FATAL_FAILURE(sign_in_with_steam(app, R"js(
    // "Sync Steam" answers the same connection.
    const connection = {steamId: '76561190000000000', syncedAt: '2026-01-01T10:00:00Z', profileSyncVersion: 3,
                        statisticsConfigured: true, games: [], showcase: {badgeId: null, backgroundId: null},
                        badges: [{id: 'b1', name: 'First Badge', level: 1, xp: 100},
                                 {id: 'b2', name: 'Second Badge', level: 2, xp: 200}]};
    await set('steam', {connection});
    await set('syncSteam', connection);
  )js" + set_friends({friend_entry("ann", "incoming"), friend_entry("bob", "friend"), friend_entry("cat", "friend")}) +
                                                      set_wishes({"Wish One", "Wish Two", "Wish Three"})));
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
  // The profile's tab `tab`, once `ready` holds.
  auto profile_tab = [&](std::string tab, std::string ready) {
    return [&, tab, ready] {
      ASSERT_TRUE(nav("Profile"));
      ASSERT_TRUE(press(tab));
      ASSERT_TRUE(page_becomes(app, ready));
    };
  };
  auto settings_tab = profile_tab("Settings", "window.__button('Scan folders')");
  auto steam_tab = profile_tab("Steam & stats", "window.__button('Sync Steam')");
  auto account_tab = profile_tab("Account", "document.querySelector('.profile-friend-form')");
  auto button = [](const std::string& name) { return "window.__button(" + js_text(name) + ")"; };
  const std::string dialog = "document.querySelector('dialog[open].import-dialog')";
  // Types into a field as the page's own handlers see it (the value set through the prototype).
  auto fill = [&](const std::string& input, const std::string& text) {
    app.eval("const i = " + input +
             "; Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, " + js_text(text) +
             "); i.dispatchEvent(new Event('input', {bubbles: true})); return null;");
  };

  auto discover = [&] {
    ASSERT_TRUE(nav("Discover"));
    // Once the catalog's read on entering the view is over.
    ASSERT_TRUE(page_becomes(app, "document.querySelector('.catalog-card') && " + button("Refresh catalog") + " && !" +
                                      button("Refresh catalog") + ".matches(':disabled, [aria-disabled]')"));
  };
  const std::string search = "document.querySelector('.toolbar .search input')";
  const std::string show = "document.querySelector('.library-controls select')";
  const std::string badge = "document.querySelector('.steam-select select')";
  const std::string open_browser =
      "[...document.querySelectorAll('a.button')].find(a => a.textContent.trim() === 'Open browser')";
  auto page_is = [](int page) {
    return "document.querySelector('.catalog-pages [aria-live]')?.textContent.trim() === 'Page " +
           std::to_string(page) + " of 2'";
  };
  // The first or last button of a friend's row.
  auto friend_button = [](const std::string& name, const std::string& which) {
    return "[...document.querySelectorAll('.profile-friend')].find(r => r.textContent.includes('@" + name +
           "'))?.querySelector('button:" + which + "-child')";
  };
  // Picks a drop-down's option as the page's own handlers see it.
  auto choose = [&](const std::string& select, const std::string& value) {
    app.eval("const s = " + select +
             "; Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, " + js_text(value) +
             "); s.dispatchEvent(new Event('change', {bubbles: true})); return null;");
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
      {"Clear search (the search field takes its place)",
       [&] {
         app.eval(dialog + "?.querySelector('button[aria-label=Close]')?.click(); return null;");
         ASSERT_TRUE(page_becomes(app, "!document.querySelector('dialog[open]')"));
         ASSERT_TRUE(nav("Library"));
         ASSERT_TRUE(page_becomes(app, search));
         fill(search, "no such game");
         ASSERT_TRUE(page_becomes(app, button("Clear search")));
       },
       button("Clear search"), "document.querySelector('.library-card')", "[" + search + "]"},
      {"Show all games (the Show drop-down takes its place)",
       [&] {
         choose(show, "favorites");
         ASSERT_TRUE(page_becomes(app, button("Show all games")));
       },
       button("Show all games"), "document.querySelector('.library-card')", "[" + show + "]"},
      {"Refresh catalog", discover, button("Refresh catalog"),
       button("Refresh catalog") + ".getAttribute('aria-disabled') === null", "[" + button("Refresh catalog") + "]"},
      {"Next to the last page (Previous takes its place)", discover, button("Next"), page_is(2),
       "[" + button("Previous") + "]"},
      {"Previous to the first page (Next takes its place)", [] {}, button("Previous"), page_is(1),
       "[" + button("Next") + "]"},
      {"Clear filters (the search field takes its place)",
       [&] {
         fill(search, "no such game");
         ASSERT_TRUE(page_becomes(app, button("Clear filters")));
       },
       button("Clear filters"), "document.querySelector('.catalog-card')", "[" + search + "]"},
      {"Featured badge (a choice by an arrow key, saved slowly)",
       [&] {
         ASSERT_NO_FATAL_FAILURE(steam_tab());
         // Long enough for the engine to look at the focus while the choice is saved.
         api_set("await fail('setSteamShowcase', {delayMs: 1000, times: 1});");
       },
       badge, badge + ".value === 'b1' && " + badge + ".getAttribute('aria-disabled') === null", "[" + badge + "]",
       [] {}, "Down"},
      {"Send request",
       [&] {
         ASSERT_NO_FATAL_FAILURE(account_tab());
         fill("document.querySelector('.profile-friend-form input')", "newfriend");
       },
       button("Send request"), "document.querySelector('.profile-friend-form input').value === ''",
       "[" + button("Send request") + "]"},
      {"Accept (the accepted friend's row keeps it)",
       [&] {
         ASSERT_NO_FATAL_FAILURE(account_tab());
         api_set(set_friends(
             {friend_entry("ann", "friend"), friend_entry("bob", "friend"), friend_entry("cat", "friend")}));
       },
       friend_button("ann", "first"), "!" + button("Accept"), "[" + friend_button("ann", "last") + "]"},
      {"Remove (the next friend's row takes its place)",
       [&] {
         api_set(set_friends({friend_entry("ann", "friend"), friend_entry("cat", "friend")}));
       },
       friend_button("bob", "last"), "!" + friend_button("bob", "last"), "[" + friend_button("cat", "last") + "]"},
      {"Remove from wishlist (the next game's takes its place)",
       [&] {
         ASSERT_TRUE(nav("Wishlist"));
         ASSERT_TRUE(page_becomes(app, button("Remove Wish Two from wishlist")));
         api_set(set_wishes({"Wish One", "Wish Three"}));
       },
       button("Remove Wish Two from wishlist"), "!" + button("Remove Wish Two from wishlist"),
       "[" + button("Remove Wish Three from wishlist") + "]"},
      {"Disconnect (Connect Steam takes its place)", steam_tab, button("Disconnect"), button("Connect Steam"),
       "[" + button("Connect Steam") + "]"},
      {"Sign in with browser (Open browser takes its place)",
       [&] {
         ASSERT_NO_FATAL_FAILURE(account_tab());
         ASSERT_TRUE(press("Sign out"));
         ASSERT_TRUE(page_becomes(app, button("Sign in with browser")));
       },
       button("Sign in with browser"), open_browser, "[" + open_browser + "]"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.reach());
    // The control takes the focus from script; the press is a real key on the focused window.
    ASSERT_EQ(app.eval("const b = " + c.control + "; b.focus(); return document.activeElement === b"), true)
        << app.eval("return document.body.innerText").dump();
    xdo({"windowfocus", "--sync", main_window});
    xdo({"key", c.key});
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

// Files dropped from a file manager open the archive dialog under a pointer that rests where the
// drop ended, in a window that is not active (the engine then looks again at what is under the
// pointer only when it moves): what the page counts as under the pointer is the dialog, and no
// tooltip of a card or of the sidebar shows, wherever the pointer rests (just outside the dialog
// on a card's edit button, on the sidebar's game, on a card under the dialog).
TEST_F(Window, NoTooltipOverTheDialogOfADropWhereverThePointerRests) {
  fs::path data = home.path() / "data" / "com.kemro.zova";
  fs::create_directories(data);
  Value games = Value::array();
  for (int i = 0; i < 16; ++i)
    games.push_back(Value{
        {"id", "game-" + std::to_string(i)}, {"title", "Game " + std::to_string(i)}, {"executable", "/usr/bin/true"}});
  std::ofstream(data / "library.json") << games.dump();
  // An archive without a game: the dialog stays open with its failure.
  fs::path src = home.path() / "notes-src";
  fs::create_directories(src / "Notes");
  std::ofstream(src / "Notes" / "readme.txt") << "no game here\n";
  fs::path notes = home.path() / "Notes_Only.tar.gz";
  run_output({"tar", "-czf", notes.string(), "-C", src.string(), "Notes"}, environment_with({}));

  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  ASSERT_TRUE(page_becomes(app, "document.querySelectorAll('.library-card').length >= 12"));
  auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return run_output(args, tool_env(x));
  };
  Child source;
  spawn(source, {"/usr/bin/python3", std::string(ZOVA_SHELL_TEST_DIR) + "/drag_source.py", notes.string()},
        tool_env(x));
  ASSERT_EQ(source.line(due_limit), "ready");
  const std::string source_window = find_window(x, "drag source");
  ASSERT_FALSE(source_window.empty());
  const std::string open_dialog = "document.querySelector('dialog[open].archive-install-dialog')";
  // Drags the archive from the source window (which has the keyboard) onto (x, y) and drops it.
  auto drop_at = [&](int to_x, int to_y) {
    xdo({"mousemove", "1100", "650"});
    xdo({"windowfocus", "--sync", source_window});
    xdo({"mousedown", "1"});
    for (int step = 1; step <= 6; ++step) {
      xdo({"mousemove", std::to_string(1100 + (to_x - 1100) * step / 6),
           std::to_string(650 + (to_y - 650) * step / 6)});
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(300ms);
    xdo({"mouseup", "1"});
    ASSERT_TRUE(page_becomes(app, open_dialog + "?.querySelector('.error-text')"))
        << app.eval("return document.querySelector('dialog[open]')?.innerText ?? document.body.innerText").dump();
  };
  auto close_dialog = [&] {
    app.eval(open_dialog +
             "?.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return null;");
    ASSERT_TRUE(page_becomes(app, "!document.querySelector('dialog[open]')"));
  };

  // Where the dialog lies (the first drop), and the places to rest on: the middle of the edit
  // button nearest to the dialog outside it, of the sidebar's first game, of the card under the
  // dialog's middle.
  ASSERT_NO_FATAL_FAILURE(drop_at(400, 350));
  Value places = app.eval(R"js(
    const d = document.querySelector('dialog[open]').getBoundingClientRect();
    const middle = r => [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    const gap = r => Math.max(d.left - r.right, r.left - d.right, d.top - r.bottom, r.top - d.bottom);
    const edits = [...document.querySelectorAll('.library-card button[title="Edit game"]')]
      .map(b => b.getBoundingClientRect()).filter(r => gap(r) > 0 && r.right < Math.min(innerWidth, screen.width) && r.bottom < Math.min(innerHeight, screen.height))
      .sort((a, b) => gap(a) - gap(b));
    const rail = document.querySelector('.installed-game').getBoundingClientRect();
    return [middle(edits[0]), middle(rail), middle(d)];
  )js");
  ASSERT_TRUE(places.is_array() && places.size() == 3) << places.dump();
  ASSERT_NO_FATAL_FAILURE(close_dialog());

  for (const auto& place : places) {
    const int at_x = place[0].get<int>(), at_y = place[1].get<int>();
    SCOPED_TRACE(place.dump());
    ASSERT_NO_FATAL_FAILURE(drop_at(at_x, at_y));
    ASSERT_EQ(app.eval("return document.hasFocus()"), false) << "the window took the keyboard";
    // The engine's last look under the pointer (what its tooltip comes from) found the dialog.
    EXPECT_TRUE(page_becomes(app, "[...document.querySelectorAll(':hover')].some(e => e.matches('dialog[open]'))"))
        << app.eval("return [...document.querySelectorAll(':hover')].at(-1)?.outerHTML.slice(0, 160) ?? 'none'").dump();
    // Longer than the toolkit's tooltip delay.
    EXPECT_FALSE(eventually([&] { return tooltip_shown(x); }, 1500ms)) << "a tooltip over the dialog";
    EXPECT_EQ(xdo({"getmouselocation", "--shell"}).substr(0, 40).find("X=" + std::to_string(at_x)), 0u)
        << "the pointer moved";
    ASSERT_NO_FATAL_FAILURE(close_dialog());
  }
}

}  // namespace
