// The real program under Xvfb on the private session bus that ctest gives this binary
// (dbus-run-session). Each test starts its own X server; the test build's driver runs page
// scripts and reports what the program does.
#include <gtest/gtest.h>

#include "../bus_fixture.hpp"
#include "../fake_discord.hpp"
#include "../update_fixture.hpp"
#include "window_harness.hpp"

namespace {

using namespace zova_window;

// ---- the bridge ------------------------------------------------------------------------------

class Window : public ::testing::Test {
 protected:
  // Every test needs a display, so an Xvfb that failed to start ends the test here, before any
  // Launcher or tool is pointed at an empty display name.
  void SetUp() override { ASSERT_FALSE(x.display().empty()) << "Xvfb did not start"; }
  // Members are built in declaration order and destroyed in reverse, so the X server comes up
  // before both folders and goes away after them. Each test's own locals, such as its Launcher,
  // end before any of these.
  Xvfb x;
  // A fresh folder for each test. It serves as the program's home, and most tests also put their
  // settings, libraries, sites and helper scripts under it.
  TempDir home;
  TempDir runtime;  // XDG_RUNTIME_DIR: without one the toolkit makes a cache folder for it
};

// Checks each answer of the page's bridge down to the exact text. Resolved calls come back as
// {"value": ...} and rejected ones as {"error": ...}, because the driver's invoke wraps the
// settled promise that way.
TEST_F(Window, BridgeCallsReachTheDispatcherWithExactAnswers) {
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();

  // The shell flag must be true, the IPC object's label must name this window, and the object
  // itself must be frozen.
  EXPECT_EQ(app.eval("return [window.__ZOVA_SHELL__, window.__ZOVA_IPC__.label, Object.isFrozen(window.__ZOVA_IPC__)]"),
            Value::array({true, "main", true}));
  // Neither the assignment nor the delete has any effect: the flag stays true and the object stays
  // in place, so page code can neither replace the bridge nor hide it.
  EXPECT_EQ(app.eval("window.__ZOVA_SHELL__ = false; delete window.__ZOVA_IPC__; "
                     "return [window.__ZOVA_SHELL__, typeof window.__ZOVA_IPC__]"),
            Value::array({true, "object"}));

  // One row pairs an invoke expression, run in the main window, with the exact object its settled
  // promise must produce.
  struct Case {
    const char* call;
    Value expected;
  };
  // Arguments are checked by key and by type: a missing id, and a string where a boolean belongs,
  // each give a full message naming the argument and the command. Removing an unknown id answers
  // with the empty library and does not fail. Structured rejections keep their object shape, and
  // text rejections keep markup and U+2028 unchanged. Window plugin calls are allowed or refused
  // one command at a time, and the opener refuses both a host outside its list and any "with"
  // program.
  const Case cases[] = {
      {"window.__ZOVA_IPC__.invoke('list_games')", Value{{"value", Value::array()}}},
      {"window.__ZOVA_IPC__.invoke('get_settings')", Value{{"value", Value{{"installDirectory", nullptr},
                                                                           {"gameDirectories", Value::array()},
                                                                           {"runtimeId", nullptr},
                                                                           {"discordPresenceEnabled", false}}}}},
      {"window.__ZOVA_IPC__.invoke('edit_game', {})",
       Value{{"error", "invalid args `id` for command `edit_game`: command edit_game missing required key id"}}},
      {"window.__ZOVA_IPC__.invoke('set_game_favorite', {id: 'x', favorite: 'yes'})",
       Value{{"error",
              "invalid args `favorite` for command `set_game_favorite`: invalid type: string \"yes\", "
              "expected a boolean"}}},
      {"window.__ZOVA_IPC__.invoke('remove_game', {id: 'gone'})", Value{{"value", Value::array()}}},
      {"window.__ZOVA_IPC__.invoke('no_such_command')", Value{{"error", "Command no_such_command not found"}}},
      {"window.__ZOVA_IPC__.invoke('zova_test_reject', {error: {code: 'passwordRequired', path: '/a b.rar'}})",
       Value{{"error", Value{{"code", "passwordRequired"}, {"path", "/a b.rar"}}}}},
      {"window.__ZOVA_IPC__.invoke('zova_test_reject', {error: 'A text </script>\\u2028'})",
       Value{{"error", "A text </script>\u2028"}}},
      {"window.__ZOVA_IPC__.invoke('plugin:window|set_size', {})",
       Value{{"error", "Command plugin:window|set_size not allowed by ACL"}}},
      {"window.__ZOVA_IPC__.invoke('plugin:window|title')", Value{{"value", "ZOVA Launcher"}}},
      {"window.__ZOVA_IPC__.invoke('plugin:window|is_visible')", Value{{"value", true}}},
      {"window.__ZOVA_IPC__.invoke('plugin:opener|open_url', {url: 'https://www.pcgamer.com/x'})",
       Value{{"error", "Not allowed to open url https://www.pcgamer.com/x"}}},
      {"window.__ZOVA_IPC__.invoke('plugin:opener|open_url', {url: 'https://store.steampowered.com/app/1/', "
       "with: 'firefox'})",
       Value{{"error", "Not allowed to open url https://store.steampowered.com/app/1/ with firefox"}}},
      // The page's own handler without the token: refused whatever the name.
      {"window.webkit.messageHandlers.zova.postMessage({cmd: 'list_games', args: '{}'}).then(JSON.parse)",
       Value{{"value", Value{{"ok", false}, {"error", "Command list_games not allowed by ACL"}}}}},
      {"window.webkit.messageHandlers.zova.postMessage('list_games').then(JSON.parse)",
       Value{{"value", Value{{"ok", false}, {"error", "Command  not allowed by ACL"}}}}},
  };
  // On failure each row prints its own call, so the output names the broken case.
  for (const auto& c : cases) EXPECT_JSON_EQ(app.invoke(c.call), c.expected) << c.call;

  // Sync answers while a slow async command runs stay correct and matched to their calls.
  Value burst = app.eval(
      "const calls = []; for (let i = 0; i < 50; i++) calls.push(window.__ZOVA_IPC__.invoke('zova_test_reject', "
      "{error: i})); return await Promise.all(calls.map(p => p.catch(e => e)));");
  // Every one of the 50 rejections is caught and turned into its error value. A correct match
  // gives 0 to 49 in call order, and an answer sent to the wrong call shows up as the wrong number
  // at its index.
  ASSERT_TRUE(burst.is_array());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(burst[i], i);

  // Answers already written as JSON text (the library) arrive intact: every UTF-8 length, line
  // separators, and a text of several megabytes.
  EXPECT_JSON_EQ(app.invoke("window.__ZOVA_IPC__.invoke('zova_test_raw', "
                            "{text: '[{\"title\":\"Café ☕ 𝄞 \\u2028 </script>\",\"n\":[1,2.5,null,true]}]'})"),
                 (Value{{"value", Value::array({Value{{"title", "Café ☕ 𝄞 \u2028 </script>"},
                                                      {"n", Value::array({1, 2.5, nullptr, true})}}})}}));
  // The JSON text has 40000 entries of about 40 characters each, 20 of them the two-byte Ü, so its
  // length passes 1.5 million characters. The answer must stringify back to exactly the same text.
  EXPECT_EQ(
      app.eval("const big = JSON.stringify(Array.from({length: 40000}, (_, i) => ({id: 'g' + i, t: 'Ü'.repeat(20)})));"
               "const back = await window.__ZOVA_IPC__.invoke('zova_test_raw', {text: big});"
               "return [big.length > 1500000, JSON.stringify(back) === big];"),
      Value::array({true, true}));
}

// Events sent by the driver, and channel messages sent by a command, must reach the page in order,
// once each, and with their text intact.
TEST_F(Window, EventsAndChannelsArriveInOrderAndIntact) {
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  // Two listeners on the same event: one records every event and the other always throws.
  // Recording must therefore survive a handler that fails.
  app.eval(
      "window.__got = []; window.__ZOVA_IPC__.listen('test-event', e => window.__got.push(e));"
      "window.__ZOVA_IPC__.listen('test-event', () => { throw new Error('a failing handler'); });"
      "return null;");
  // Closing tags, both kinds of quote, a backslash, both Unicode line separators and a template
  // placeholder. Each must reach the page as plain text and never as code.
  const std::string tricky = "</script><script>alert(1)</script>\"'\\\u2028\u2029${x}";
  // Each request is a command to the test build's driver, and a successful one answers with "ok":
  // null.
  EXPECT_EQ(app.request(Value{{"emit", "test-event"}, {"payload", Value{{"text", tricky}}}})["ok"], nullptr);
  EXPECT_EQ(app.request(Value{{"emit", "test-event"}, {"payload", 2}, {"window", "main"}})["ok"], nullptr);
  // Nothing listens to this event, so it must not reach __got. That is why exactly two entries are
  // expected below.
  EXPECT_EQ(app.request(Value{{"emit", "other-event"}, {"payload", 3}})["ok"], nullptr);
  Value got;
  // Polls for at most 50 × 50 ms, about 2.5 s, and stops as soon as two events are recorded.
  for (int i = 0; i < 50; ++i) {
    got = app.eval("return window.__got");
    if (got.is_array() && got.size() >= 2) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(got.size(), 2u) << got.dump();
  EXPECT_EQ(got[0]["event"], "test-event");
  EXPECT_EQ(got[0]["payload"]["text"], tricky);
  EXPECT_EQ(got[1]["payload"], 2);
  // The first recorded event object must carry id 1.
  EXPECT_EQ(got[0]["id"], 1);

  // 300 channel messages from a task: delivered once each, in order, payloads intact.
  Value result = app.eval(
      "const seen = []; const ch = window.__ZOVA_IPC__.channel(m => { seen.push(m); if (m.n === 5) throw 'x'; });"
      "await window.__ZOVA_IPC__.invoke('zova_test_channel', {channel: ch, count: 300});"
      "for (let i = 0; i < 100 && seen.length < 300; i++) await new Promise(r => setTimeout(r, 20));"
      "return seen;");
  // The callback throws on message 5, yet every later message must still arrive. After the command
  // returns, the page waits at most 100 × 20 ms for all 300.
  ASSERT_TRUE(result.is_array()) << result.dump();
  ASSERT_EQ(result.size(), 300u);
  // Message i must carry n == i, so a duplicate, a gap or a swap fails at the index where it
  // happens.
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(result[i]["n"], i);
    EXPECT_EQ(result[i]["text"], "</script>\"'\u2028");
  }
  // Out-of-order delivery is put back in order; duplicates and disposed channels are dropped.
  EXPECT_EQ(app.eval("const seen = []; const ch = window.__ZOVA_IPC__.channel(m => seen.push(m));"
                     "const ipc = window.__ZOVA_IPC__; ipc._channel(ch.id, 2, 'c'); ipc._channel(ch.id, 0, 'a');"
                     "ipc._channel(ch.id, 0, 'dup'); ipc._channel(ch.id, 1, 'b'); ch.dispose();"
                     "ipc._channel(ch.id, 3, 'late'); return [seen, JSON.stringify({p: ch})];"),
            Value::array({Value::array({"a", "b", "c"}), "{\"p\":{\"$channel\":" + std::to_string(2) + "}}"}));
}

// The page is served from the custom scheme, navigation away from it is refused, no iframe loads
// at all, and each window label gets its own set of allowed commands.
TEST_F(Window, NavigationStaysOnTheEmbeddedFrontEnd) {
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  // Served byte-exact with its content type.
  Value served = app.eval(
      "const r = await fetch('/index.html'); return [r.status, r.headers.get('content-type'), "
      "await r.text(), location.origin, isSecureContext];");
  // The array holds, in order, the status, the content type, the body, the origin and
  // isSecureContext. The custom scheme must count as a secure context, and the body must match the
  // built index file byte for byte.
  ASSERT_TRUE(served.is_array()) << served.dump();
  EXPECT_EQ(served[0], 200);
  EXPECT_EQ(served[1], "text/html");
  EXPECT_EQ(served[2], read_text(ZOVA_WEB_DIST_INDEX));
  EXPECT_EQ(served[3], "zova://localhost");
  EXPECT_EQ(served[4], true);

  // A top-level navigation and a new window, both aimed at an outside address. After 700 ms the
  // page must still be the embedded index, and the bridge must still be installed.
  app.eval("location.href = 'http://127.0.0.1:9/'; return null;");
  app.eval("window.open('http://127.0.0.1:9/x'); return null;");
  std::this_thread::sleep_for(700ms);
  Value where = app.eval("return [location.href, typeof window.__ZOVA_IPC__]");
  EXPECT_EQ(where, Value::array({"zova://localhost/index.html", "object"}));

  // No frame loads, whatever its source, so none can forge a call: each probe reports its load
  // and any answer of the bridge to the page. The page's own message shows the listener works.
  fs::path site = home.path() / "site";
  // The probe site sits under the test home, so it is removed together with the TempDir.
  fs::create_directories(site);
  // Once it runs, a probe posts "loaded" to its parent and then the outcome of a bridge call. KIND
  // is a placeholder, filled in for each frame.
  const std::string probe_script =
      "parent.postMessage({kind: KIND, step: 'loaded'}, '*');"
      "window.webkit.messageHandlers.zova.postMessage({cmd: 'list_games', args: '{}'}).then("
      "r => parent.postMessage({kind: KIND, step: 'bridge', answer: String(r)}, '*'),"
      "e => parent.postMessage({kind: KIND, step: 'bridge', answer: String(e)}, '*'));";
  // Builds the probe page for one frame kind. For kind "data", each KIND becomes the JS string
  // literal that js_text makes of "data", and the script is wrapped in a minimal HTML page.
  auto probe_page = [&](const std::string& kind) {
    std::string script = probe_script;
    for (auto at = script.find("KIND"); at != std::string::npos; at = script.find("KIND"))
      script.replace(at, 4, js_text(kind));
    return "<!doctype html><p>probe</p><script>" + script + "</script>";
  };
  // The http probe is a real file, served from the site folder by a local HTTP server.
  // serve_folder returns that server's port, and an empty port means the server did not come up.
  std::ofstream(site / "probe.html") << probe_page("http");
  Child http_server;
  std::string port = serve_folder(http_server, site);
  ASSERT_FALSE(port.empty());
  // One iframe for each kind of source; the sandboxed rows add the allow-scripts attribute.
  struct Frame {
    const char* kind;
    std::string setup;  // a script body that sets up the iframe `f`
  };
  const Frame frames[] = {
      {"http", "f.src = 'http://127.0.0.1:" + port + "/probe.html';"},
      {"data", "f.src = 'data:text/html,' + encodeURIComponent(PAGE);"},
      {"blob", "f.src = URL.createObjectURL(new Blob([PAGE], {type: 'text/html'}));"},
      {"srcdoc", "f.srcdoc = PAGE;"},
      {"sandboxed srcdoc", "f.sandbox = 'allow-scripts'; f.srcdoc = PAGE;"},
      {"sandboxed blob",
       "f.sandbox = 'allow-scripts'; f.src = URL.createObjectURL(new Blob([PAGE], {type: 'text/html'}));"},
  };
  // Collects every message posted to the top page, whether it comes from a frame or from the page
  // itself.
  app.eval("window.__frames = []; window.addEventListener('message', e => window.__frames.push(e.data)); return null;");
  for (const auto& frame : frames) {
    std::string setup = frame.setup;
    // Each setup that needs the page names PAGE once, and it is replaced by the probe page as a JS
    // string literal. The http setup has no PAGE, so find returns npos and nothing is replaced.
    if (auto at = setup.find("PAGE"); at != std::string::npos) setup.replace(at, 4, js_text(probe_page(frame.kind)));
    app.eval("const f = document.createElement('iframe');" + setup + "document.body.appendChild(f); return null;");
  }
  // The page's own message proves the listener is live. An otherwise empty list can then only mean
  // that no frame script ran.
  app.eval("window.postMessage({kind: 'the page itself', step: 'loaded'}, '*'); return null;");
  // 1.5 s gives any frame time to load and post. The expected list then holds the page's own
  // message and nothing else.
  std::this_thread::sleep_for(1500ms);
  EXPECT_JSON_EQ(app.eval("return window.__frames"),
                 Value::array({Value{{"kind", "the page itself"}, {"step", "loaded"}}}));

  // Another label may call the program's commands but no shell command.
  ASSERT_EQ(app.request(Value{{"open", "probe"}, {"url", "index.html#probe"}})["ok"], nullptr);
  Value probe_ready;
  // Waits up to 100 × 50 ms. The expression gives false until the bridge exists and the document's
  // readyState after that, so only "complete" ends the loop. A timeout does not fail here; the
  // checks below do.
  for (int i = 0; i < 100; ++i) {
    probe_ready = app.eval("return typeof window.__ZOVA_IPC__ === 'object' && document.readyState", "probe");
    if (probe_ready == "complete") break;
    std::this_thread::sleep_for(50ms);
  }
  // The program's own commands work under the probe label, but the event plugin's listen is
  // refused.
  EXPECT_EQ(app.invoke("window.__ZOVA_IPC__.invoke('list_games')", "probe"), (Value{{"value", Value::array()}}));
  EXPECT_EQ(app.invoke("window.__ZOVA_IPC__.invoke('plugin:event|listen')", "probe"),
            (Value{{"error", "Command plugin:event|listen not allowed by ACL"}}));
  EXPECT_EQ(app.eval("return window.__ZOVA_IPC__.label", "probe"), "probe");

  // The overlay label has the shell's queries but not the opener.
  ASSERT_EQ(app.request(Value{{"open", "game-overlay"}, {"url", "index.html#game-overlay"}})["ok"], nullptr);
  // The same readiness wait as for the probe window, this time for the overlay label.
  for (int i = 0; i < 100; ++i) {
    if (app.eval("return typeof window.__ZOVA_IPC__ === 'object' && document.readyState", "game-overlay") == "complete")
      break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(app.invoke("window.__ZOVA_IPC__.invoke('plugin:window|is_visible')", "game-overlay"),
            (Value{{"value", true}}));
  // Listening is allowed under this label and answers with a number.
  EXPECT_TRUE(app.invoke("window.__ZOVA_IPC__.invoke('plugin:event|listen', {event: 'x'})", "game-overlay")["value"]
                  .is_number());
  // The opener, however, is refused by the ACL here. In the main window the host list decides
  // instead.
  EXPECT_EQ(app.invoke("window.__ZOVA_IPC__.invoke('plugin:opener|open_url', "
                       "{url: 'https://store.steampowered.com/app/1/'})",
                       "game-overlay"),
            (Value{{"error", "Command plugin:opener|open_url not allowed by ACL"}}));
}

// ---- browsing defaults: the web view's own menu, downloads, the first frames -----------------------

// Every regular file under `root` (relative paths), leaving out the program's own stores and the
// tray icon's folder.
std::vector<std::string> files_under(const fs::path& root) {
  // Uses the error_code overloads, so an entry that cannot be read does not throw out of the walk.
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    // The program's store folders and any tray folder are neither listed nor entered, because
    // disable_recursion_pending keeps the iterator out of them. Paths inside them are never seen,
    // and a top-level file named launcher.stderr is not counted either.
    if (rel == "data" || rel == "cache" || rel == "runtime" || rel == "config" || rel.starts_with("zova-tray-"))
      it.disable_recursion_pending();
    else if (it->is_regular_file() && rel != "launcher.stderr") found.push_back(rel);
  }
  return found;
}

// A right click shows the program's own menu, whose entries depend on what lies under the pointer.
// The driver reports each menu it builds.
TEST_F(Window, OwnContextMenuOffersOnlyWhatFits) {
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  // Targets at fixed places over the page, each 40 px high.
  app.eval(
      "const box = document.createElement('div');"
      "box.style.cssText = 'position: fixed; left: 0; top: 0; z-index: 99999; width: 400px; background: #333;"
      " font: 16px sans-serif';"
      "box.innerHTML = '<a id=\"probe-link\" href=\"https://store.steampowered.com/app/1/\" style=\"display: block;"
      " height: 40px\">A link</a><input id=\"probe-input\" value=\"some text\" style=\"display: block; height: 40px;"
      " width: 300px\"><p id=\"probe-text\" style=\"height: 40px; margin: 0\">Plain words here</p>"
      "<div style=\"height: 40px\"></div>';"
      "document.body.appendChild(box); return null;");
  // One target for a right click: the script to run first, the y coordinate to click, and the
  // entries the driver must report.
  struct Case {
    const char* what;
    const char* prepare;  // a script body run before the right click
    int y;
    Value expected;
  };
  // The box sits at the page's top left. The link covers 0–40 px, the input 40–80, the paragraph
  // 80–120 and the empty block 120–160, so y = 20, 60, 100 and 140 hit the middle of each. A link
  // and the bare page get no entries at all.
  const Case cases[] = {
      {"a link", "", 20, Value::array()},
      {"a text field", "document.getElementById('probe-input').focus();", 60,
       Value::array({"cut", "copy", "paste", "select_all"})},
      {"selected text",
       "document.activeElement.blur(); getSelection().selectAllChildren(document.getElementById('probe-text'));", 100,
       Value::array({"copy"})},
      {"the page", "getSelection().removeAllRanges();", 140, Value::array()},
  };
  for (const auto& c : cases) {
    // Focus and selection are set before the click. The selected-text case blurs the input first,
    // so the text-field entries no longer apply.
    app.eval(std::string(c.prepare) + "return null;");
    // A real right click sent through X at x = 60, a point inside all four targets.
    run_output({"xdotool", "mousemove", "60", std::to_string(c.y), "click", "3"}, tool_env(x));
    // Waits up to 5 s for the driver's report of the menu the program built.
    auto menu = app.wait_for([](const Value& v) { return v.contains("context_menu"); }, 5s);
    ASSERT_TRUE(menu) << c.what;
    EXPECT_EQ((*menu)["context_menu"], c.expected) << c.what;
    // Escape dismisses the menu, and the pause lets it close before the next click.
    run_output({"xdotool", "key", "Escape"}, tool_env(x));
    std::this_thread::sleep_for(200ms);
  }
}

// Neither the engine's own download entry nor links that carry a download name may write any file
// or navigate the page.
TEST_F(Window, NothingIsEverDownloaded) {
  fs::path site = home.path() / "site";
  fs::create_directories(site);
  // Not a real archive: only its name and the fact that it is served matter.
  std::ofstream(site / "game.zip") << "PK not really a zip";
  Child http_server;
  std::string port = serve_folder(http_server, site);
  ASSERT_FALSE(port.empty());
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  // A snapshot of the home tree before any link is used. The same walk must give an equal list at
  // the end.
  std::vector<std::string> before = files_under(home.path());
  // An external link, then links with a download name (own, blob and data addresses), 40 px each.
  app.eval(
      "const box = document.createElement('div');"
      "box.style.cssText = 'position: fixed; left: 0; top: 0; z-index: 99999; width: 400px; background: #333';"
      "for (const href of ['http://127.0.0.1:" +
      port +
      "/game.zip', '/index.html',"
      " URL.createObjectURL(new Blob(['blob bytes'])), 'data:application/octet-stream,data%20bytes']) {"
      "  const a = document.createElement('a'); a.href = href; a.textContent = 'get';"
      "  if (!href.startsWith('http')) a.download = 'zova-probe-download';"
      "  a.style.cssText = 'display: block; height: 40px'; box.appendChild(a); }"
      "document.body.appendChild(box); return null;");
  // The engine's "Download Linked File", the third entry of its menu on a link, then the others.
  auto xdo = [&](std::vector<std::string> args) {
    // Runs xdotool with the given arguments on the test's display.
    args.insert(args.begin(), "xdotool");
    run_output(args, tool_env(x));
  };
  // A right click on the first link, the outside zip at 0–40 px. The pause gives the menu time to
  // appear.
  xdo({"mousemove", "20", "20", "click", "3"});
  std::this_thread::sleep_for(300ms);
  // Starting from no selection, three Downs land on the third entry and Return activates it.
  xdo({"key", "Down", "Down", "Down", "Return"});
  // Plain clicks on the three links that carry a download name, at the middle of 40–80, 80–120 and
  // 120–160 px. The '/index.html' link gets the name too, because only the outside address starts
  // with "http".
  for (int y : {60, 100, 140}) xdo({"mousemove", "20", std::to_string(y), "click", "1"});
  // Gives any download 2 s to land. After that the file list must be unchanged and the page must
  // not have moved.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(files_under(home.path()), before);
  EXPECT_EQ(app.eval("return location.href"), "zova://localhost/index.html");
}

// A watcher script samples the window's frames from before the program starts and reports one
// number per frame. Every one of them must stay low.
TEST_F(Window, FirstFramesAreDark) {
  Child watcher;
  // The script is given the window title to look for. It prints "watching" once it is ready, and
  // the program starts only after that, so no early frame is missed.
  spawn(watcher, {"/usr/bin/python3", std::string(ZOVA_SHELL_TEST_DIR) + "/first_frames.py", "ZOVA Launcher"},
        tool_env(x));
  ASSERT_EQ(watcher.line(10s), "watching");
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  // Half a second of frames after the page is ready.
  std::this_thread::sleep_for(500ms);
  ::close(watcher.in);
  // The script's input was just closed, which ends the watch. Setting the descriptor to -1 records
  // that it is closed, so it is not closed a second time. Lines are then read until 5 s pass
  // without one.
  watcher.in = -1;
  std::vector<double> shares;
  while (auto l = watcher.line(5s)) shares.push_back(std::stod(*l));
  ASSERT_FALSE(shares.empty()) << "no frame seen";
  // The largest number must stay under 0.2. The failure message gives how many numbers came and
  // the first one.
  double brightest = *std::max_element(shares.begin(), shares.end());
  EXPECT_LT(brightest, 0.2) << "a light frame among " << shares.size() << "; the first: " << shares.front();
}

// A recording script stands in for the desktop's default http(s) handler. The direct opener call
// and the page's new-window and Ctrl-click links must reach it, and nothing else may.
TEST_F(Window, OpenerHandsAllowedUrlsToTheDesktopAndTheLinkScriptUsesIt) {
  // A URL recorder as the desktop's http(s) handler.
  fs::path log = home.path() / "opened.txt";
  // data/applications and config, both under the test home, hold the handler's desktop entry and
  // the list of default handlers.
  fs::create_directories(home.path() / "data" / "applications");
  fs::create_directories(home.path() / "config");
  fs::path recorder = home.path() / "rec.sh";
  // The recorder appends its first argument, the URL, to the log as one line.
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
  // owner_all gives the owner read, write and execute rights, so the script can run.
  fs::permissions(recorder, fs::perms::owner_all);
  // The %u field receives one URL, and the entry claims both the http and the https scheme.
  std::ofstream(home.path() / "data" / "applications" / "rec.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  // Makes the recorder the default handler for both schemes.
  std::ofstream(home.path() / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=rec.desktop\nx-scheme-handler/http=rec.desktop\n";
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  // A direct opener call with an allowed URL resolves with null.
  EXPECT_EQ(app.invoke("window.__ZOVA_IPC__.invoke('plugin:opener|open_url', "
                       "{url: 'https://store.steampowered.com/app/1091500/'})"),
            (Value{{"value", nullptr}}));
  // Page links: a new-window link and a Ctrl-click go to the opener; a plain link, a link the
  // page handled itself, and a link to a host outside the list open nothing.
  app.eval(
      "const add = (href, target) => { const a = document.createElement('a'); a.href = href;"
      " if (target) a.target = target; a.textContent = href; document.body.appendChild(a); return a; };"
      "add('https://store.steampowered.com/app/2/', '_blank').click();"
      "add('https://store.steampowered.com/app/3/').dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: "
      "true, ctrlKey: true}));"
      "const plain = add('https://store.steampowered.com/app/4/'); plain.addEventListener('click', e => "
      "e.preventDefault()); plain.click();"
      "const handled = add('https://store.steampowered.com/app/5/', '_blank'); handled.addEventListener('click', e => "
      "e.preventDefault()); handled.click();"
      "add('https://www.pcgamer.com/article/', '_blank').click();"
      "add('https://store.steampowered.com/app/6/', '_blank').dispatchEvent(new MouseEvent('click', {bubbles: true, "
      "cancelable: true, altKey: true}));"
      "return null;");
  // Waits up to 60 × 100 ms for three lines: the direct call and the two page links that must
  // open.
  std::string opened;
  for (int i = 0; i < 60; ++i) {
    opened = read_text(log);
    if (std::count(opened.begin(), opened.end(), '\n') >= 3) break;
    std::this_thread::sleep_for(100ms);
  }
  // A further wait, so that a fourth, unwanted open would also reach the log before it is
  // compared.
  std::this_thread::sleep_for(500ms);
  opened = read_text(log);
  std::vector<std::string> lines;
  std::istringstream in(opened);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Opens may finish in any order, so the lines are sorted. The expected list is already in sorted
  // order.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"https://store.steampowered.com/app/1091500/",
                                             "https://store.steampowered.com/app/2/",
                                             "https://store.steampowered.com/app/3/"}))
      << opened;
  // None of the six links moved the page away.
  EXPECT_EQ(app.eval("return location.href"), "zova://localhost/index.html");
}

// ---- start-up --------------------------------------------------------------------------------

TEST_F(Window, StartupWithoutDisplayFailsWith101AndCreatesNothing) {
  // Started without any display, the program exits with status 101 and a single stderr line, and
  // leaves no file behind.
  Child c;
  fs::path err = home.path() / "err";
  // DISPLAY and WAYLAND_DISPLAY are passed as nullopt. HOME, the XDG data, cache and runtime
  // folders and TMPDIR all point into the test folders, so any file the program made would show up
  // there. stderr goes to the "err" file.
  spawn(c, {ZOVA_LAUNCHER_PATH},
        environment_with({{"DISPLAY", std::nullopt},
                          {"WAYLAND_DISPLAY", std::nullopt},
                          {"HOME", home.path().string()},
                          {"XDG_DATA_HOME", (home.path() / "data").string()},
                          {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                          {"XDG_RUNTIME_DIR", runtime.path().string()},
                          {"TMPDIR", home.path().string()}}),
        err.string());
  // Exit status 101, and exactly this one line on stderr.
  EXPECT_EQ(c.wait_exit(10s), 101);
  EXPECT_EQ(read_text(err),
            "error while building ZOVA Launcher: failed to initialize GTK: the display cannot be opened\n");
  // Anything in the home other than "err" counts as left behind. The failure message names the
  // first such entry, and it is only built when the list is not empty.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(home.path()))
    if (e.path().filename() != "err") left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

// Checks the main window's size, size hints, icon, class and state. A second run with
// WAYLAND_DISPLAY set but empty must get the reverse-domain class and a desktop entry.
TEST_F(Window, MainWindowConfigurationAndProgramName) {
  {
    // This block ends the first launcher before the second run starts, so the second window is
    // then the only one with the title.
    Launcher app(x, home);
    ASSERT_TRUE(app.ready()) << app.stderr_text();
    // The page's inner size in CSS pixels.
    EXPECT_EQ(app.eval("return [innerWidth, innerHeight, document.title !== undefined]"),
              Value::array({1360, 860, true}));
    std::string id = find_window(x, "ZOVA Launcher");
    ASSERT_FALSE(id.empty());
    // One xprop call reads the class, the size hints and the icon property together.
    std::string props = run_output({"xprop", "-id", id, "WM_CLASS", "WM_NORMAL_HINTS", "_NET_WM_ICON"}, tool_env(x));
    EXPECT_NE(props.find("WM_CLASS(STRING) = \"zova-launcher\", \"Zova-launcher\""), std::string::npos) << props;
    EXPECT_NE(props.find("program specified minimum size: 720 by 520"), std::string::npos) << props;
    // No maximum size hint is set, so the window may be made as large as wanted.
    EXPECT_EQ(props.find("maximum size"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_ICON(CARDINAL)"), std::string::npos) << props;
    // The driver's state answer for a fresh main window: it exists, is visible, is not minimised
    // and has the focus.
    EXPECT_EQ(app.request(Value{{"state", "main"}})["ok"],
              Value({{"exists", true}, {"visible", true}, {"minimized", false}, {"focused", true}}));
  }
  // A separate home for the second run, so the desktop entry is written into folders of its own.
  TempDir other;
  // WAYLAND_DISPLAY is set but empty. The class must then be the reverse-domain id, not the
  // program name.
  Launcher wayland(x, other, {{"WAYLAND_DISPLAY", ""}});
  ASSERT_TRUE(wayland.ready()) << wayland.stderr_text();
  std::string id = find_window(x, "ZOVA Launcher");
  std::string props = run_output({"xprop", "-id", id, "WM_CLASS"}, tool_env(x));
  EXPECT_NE(props.find("\"com.kemro.zova\", \"Com.kemro.zova\""), std::string::npos) << props;
  // The set-up step gave it its desktop identity: the hidden entry naming this program.
  std::string entry = read_text(other.path() / "data" / "applications" / "com.kemro.zova.desktop");
  // The entry's Exec line names the test launcher by its canonical path, in quotes.
  EXPECT_NE(entry.find("Exec=\"" + fs::canonical(ZOVA_LAUNCHER_TEST_PATH).string() + "\"\n"), std::string::npos)
      << entry;
  // The entry must end with the window class line and the managed marker.
  EXPECT_TRUE(entry.ends_with("\nStartupWMClass=com.kemro.zova\nX-ZOVA-Managed=true\n")) << entry;
}

// ---- tray and close-to-tray -------------------------------------------------------------------

// A StatusNotifierWatcher on the test's private bus.
class Watcher {
 public:
  // Starts the fake watcher script with two settings: whether a host is registered, and a delay in
  // milliseconds. It counts as ready only if its first line, arriving within 10 s, is "ready".
  Watcher(bool host_registered, int delay_ms) {
    spawn(child_,
          {"/usr/bin/python3", std::string(ZOVA_SHELL_TEST_DIR) + "/fake_watcher.py",
           host_registered ? "true" : "false", std::to_string(delay_ms)},
          environment_with({}));
    auto l = child_.line(10s);
    ready_ = l && *l == "ready";
  }
  bool ready() const { return ready_; }
  // The item's bus name once the program registered its tray icon.
  std::string item() {
    // Skips other lines for as long as each arrives within 15 s. For "item :1.7 /x" the result is
    // ":1.7". With no space after the name, find returns npos and the rest of the line is taken.
    // Gives an empty string once no line comes.
    while (auto l = child_.line(15s))
      if (l->rfind("item ", 0) == 0) return l->substr(5, l->find(' ', 5) - 5);
    return {};
  }

 private:
  // The script's process, owned by this object.
  Child child_;
  bool ready_ = false;
};

// Calls a method on the session bus found in the test's own environment and returns gdbus's
// printed reply as text.
std::string gdbus(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"gdbus", "call", "--session"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_output(argv, environment_with({}));
}

// Menu entry ids by label, read from the exported menu.
std::map<std::string, std::string> tray_menu(const std::string& item) {
  // GetLayout from the root item 0, to every depth (-1), with all properties ([]). The "--" keeps
  // gdbus from reading -1 as an option.
  std::string layout = gdbus({"--dest", item, "--object-path", "/org/ayatana/NotificationItem/zova/Menu", "--method",
                              "com.canonical.dbusmenu.GetLayout", "0", "--", "-1", "[]"});
  std::map<std::string, std::string> ids;
  std::size_t at = 0;
  // Each label starts right after the 12-character marker "{'label': <'" and ends at "'>". The id
  // is the text between the nearest '(' before the marker and the next comma. "(3, {'label':
  // <'Quit ZOVA'>" gives ids["Quit ZOVA"] = "3". When a label appears twice, the later id wins.
  while ((at = layout.find("{'label': <'", at)) != std::string::npos) {
    auto open = layout.rfind('(', at);
    auto comma = layout.find(',', open);
    std::string id = layout.substr(open + 1, comma - open - 1);
    auto start = at + 12;
    auto end = layout.find("'>", start);
    ids[layout.substr(start, end - start)] = id;
    // Carries on searching after this label.
    at = end;
  }
  return ids;
}

// Sends the dbusmenu "clicked" event, with data <0> and time 0, to the entry with this id.
void click(const std::string& item, const std::string& id) {
  gdbus({"--dest", item, "--object-path", "/org/ayatana/NotificationItem/zova/Menu", "--method",
         "com.canonical.dbusmenu.Event", id, "clicked", "<0>", "0"});
}

// Polls a window's state until `want` holds.
bool window_becomes(Launcher& app, const std::string& label, const std::function<bool(const Value&)>& want,
                    std::chrono::milliseconds timeout) {
  // Polls every 50 ms until the deadline. One request may take up to 2 s, so the whole wait can
  // run past the timeout by about one request. An answer without "ok" counts as not yet.
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    Value s = app.request(Value{{"state", label}}, 2s);
    if (s.contains("ok") && want(s["ok"])) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// window_becomes for the main window.
bool main_becomes(Launcher& app, const std::function<bool(const Value&)>& want, std::chrono::milliseconds timeout) {
  return window_becomes(app, "main", want, timeout);
}

// With a registered host, the program shows a tray item with two menu entries. Closing the window
// hides it, the menu shows it again, and Quit ends the program even while a game runs.
TEST_F(Window, TrayMenuAndCloseToTrayWithAHost) {
  Watcher watcher(true, 0);
  ASSERT_TRUE(watcher.ready());
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  // The program registers its item with the watcher, and this waits for the item's bus name.
  std::string item = watcher.item();
  ASSERT_FALSE(item.empty()) << app.stderr_text();

  // The item's properties as a text reply, searched below for the id, the title and the icon
  // folder.
  std::string props = gdbus({"--dest", item, "--object-path", "/org/ayatana/NotificationItem/zova", "--method",
                             "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem"});
  EXPECT_NE(props.find("'Id': <'zova'>"), std::string::npos) << props;
  EXPECT_NE(props.find("'Title': <'ZOVA Launcher'>"), std::string::npos) << props;
  auto theme = props.find("'IconThemePath': <'");
  ASSERT_NE(theme, std::string::npos);
  // The folder path starts 19 characters after the match, which is the length of "'IconThemePath':
  // <'", and runs to the next "'>".
  fs::path icon_folder = props.substr(theme + 19, props.find("'>", theme + 19) - theme - 19);
  EXPECT_TRUE(fs::exists(icon_folder / "zova-tray.png"));
  // The icon folder must be open to its owner only, mode 0700.
  EXPECT_EQ(fs::status(icon_folder).permissions() & fs::perms::all, fs::perms::owner_all);

  auto menu = tray_menu(item);
  // Exactly these two entries and no others.
  ASSERT_EQ(menu.size(), 2u) << props;
  ASSERT_TRUE(menu.count("Open ZOVA Launcher") && menu.count("Quit ZOVA"));

  // Closing hides the window; the program stays.
  ASSERT_EQ(app.request(Value{{"close", "main"}})["ok"], nullptr);
  // After the close, the window must still exist but be hidden. A moment later the process must
  // still be running.
  EXPECT_TRUE(main_becomes(
      app, [](const Value& s) { return s["exists"] == true && s["visible"] == false; }, 3s));
  std::this_thread::sleep_for(300ms);
  // wait_exit with a zero timeout is false while the program still runs.
  EXPECT_FALSE(app.wait_exit(0ms));

  // Clicking "Open" must make the window visible again and not minimised.
  click(item, menu["Open ZOVA Launcher"]);
  EXPECT_TRUE(main_becomes(
      app, [](const Value& s) { return s["visible"] == true && s["minimized"] == false; }, 3s));

  // Quit passes while a game runs.
  app.request(Value{{"fake_game", "g1"}});
  // A fake running game from the driver is in place, yet Quit must end the program with status 0.
  click(item, menu["Quit ZOVA"]);
  EXPECT_EQ(app.wait_exit(20s), 0);
  // The tray icon folder must be gone once the program has exited.
  EXPECT_FALSE(fs::exists(icon_folder)) << "the tray icon folder is removed at exit";
}

TEST_F(Window, CloseWithAHostButNoTrayIconEndsTheProgram) {
  // A host is there, but the icon cannot be built: nothing could show the window again, so
  // closing it must not hide it.
  Watcher watcher(true, 0);
  // A registered host, but the icon library found first is a broken build, so the item cannot be
  // made.
  ASSERT_TRUE(watcher.ready());
  Launcher app(x, home, {{"LD_LIBRARY_PATH", ZOVA_BROKEN_INDICATOR_DIR}});
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  // Waits up to 15 s for the program to report the failure on stderr. Only then is the window
  // closed.
  auto deadline = Clock::now() + 15s;
  while (app.stderr_text().find("the tray icon could not be created") == std::string::npos && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_NE(app.stderr_text().find("the tray icon could not be created"), std::string::npos) << app.stderr_text();
  // With no icon there is nothing to show the window again, so the close must end the program with
  // status 0.
  ASSERT_EQ(app.request(Value{{"close", "main"}})["ok"], nullptr);
  EXPECT_EQ(app.wait_exit(20s), 0);
}

TEST_F(Window, CloseWithoutTrayHostEndsTheProgram) {
  fs::path install = home.path() / "install";
  // Settings that name the install folder, plus an archive to stage from.
  write_settings(home.path(), install);
  fs::path archive = make_game_archive(home.path(), "Some_Game.tar.gz");
  // No host is registered. The item itself still registers, which the assertion below requires.
  Watcher watcher(false, 0);
  ASSERT_TRUE(watcher.ready());
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  ASSERT_FALSE(watcher.item().empty());
  // An archive staged and neither installed nor cancelled: the orderly exit removes it.
  Value staged = app.invoke("window.__ZOVA_IPC__.invoke('prepare_game_archive', {path: " + js_text(archive.string()) +
                            ", title: 'Some Game'})");
  ASSERT_TRUE(staged.contains("value") && staged["value"].is_object()) << staged.dump();
  // Staging leaves exactly one folder under the install folder until the game is installed,
  // cancelled or the program exits.
  EXPECT_EQ(staging_folders(install).size(), 1u);
  ASSERT_EQ(app.request(Value{{"close", "main"}})["ok"], nullptr);
  EXPECT_EQ(app.wait_exit(20s), 0);
  // After an orderly exit, no staging folder is left.
  EXPECT_TRUE(staging_folders(install).empty());
}

// A host that answers only after a delay must not hold up the close for long.
TEST_F(Window, HungTrayHostCostsAtMostHalfASecond) {
  // The fake watcher is given a delay of 4000 ms.
  Watcher watcher(true, 4000);
  ASSERT_TRUE(watcher.ready());
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  std::string item = watcher.item();
  ASSERT_FALSE(item.empty());
  auto start = Clock::now();
  ASSERT_EQ(app.request(Value{{"close", "main"}})["ok"], nullptr);
  EXPECT_EQ(app.wait_exit(20s), 0);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // The close must take at least 450 ms and less than 3500 ms. So the program waits about half a
  // second on the host and then goes on without it, well before the 4 s delay runs out.
  EXPECT_GE(took.count(), 450);
  EXPECT_LT(took.count(), 3500) << "the tray host hangs for 4 s";
}

TEST_F(Window, LastWindowClosingWhileAGameRunsIsVetoed) {
  // No host, so closing the last window would end the program, but a game is running.
  Watcher watcher(false, 0);
  ASSERT_TRUE(watcher.ready());
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  std::string item = watcher.item();
  ASSERT_FALSE(item.empty());
  // The menu ids are read before the close and used again afterwards.
  auto menu = tray_menu(item);
  app.request(Value{{"fake_game", "g1"}});
  ASSERT_EQ(app.request(Value{{"close", "main"}})["ok"], nullptr);
  // The main window is destroyed, not hidden.
  EXPECT_TRUE(main_becomes(
      app, [](const Value& s) { return s["exists"] == false; }, 3s));
  // The process must still be running 700 ms later.
  EXPECT_FALSE(app.wait_exit(700ms)) << "the exit is vetoed while a game runs";
  click(item, menu["Open ZOVA Launcher"]);  // "main" is gone: nothing happens
  EXPECT_TRUE(main_becomes(
      app, [](const Value& s) { return s["exists"] == false; }, 1s));
  // Quit still ends the program with status 0, even with the game running.
  click(item, menu["Quit ZOVA"]);
  EXPECT_EQ(app.wait_exit(20s), 0);
}

// ---- the tray folder, the end of the program and the session bus ------------------------------

// The tray icon folders in `tmp` (the program's TMPDIR is the test's home folder).
std::vector<std::string> tray_folders(const fs::path& tmp) {
  // Sorted, so two listings of the same folders compare equal whatever order the directory gives.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().starts_with("zova-tray-")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Window, TheTrayFolderGoesOnEndSignalsAndWithTheDisplay) {
  // Each signal gets its own run in the same home. The number of tray folders must go from one to
  // none each time.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    Launcher app(x, home);
    ASSERT_TRUE(app.ready()) << app.stderr_text();
    ASSERT_EQ(tray_folders(home.path()).size(), 1u) << app.stderr_text();
    ::kill(app.pid(), sig);
    // The expected status is 128 plus the signal's number: 143 for SIGTERM, 130 for SIGINT and 129
    // for SIGHUP.
    EXPECT_EQ(app.wait_exit(10s), 128 + sig) << "it ends by the signal, after its clean-up";
    EXPECT_TRUE(tray_folders(home.path()).empty());
  }
  // The X server goes away, as at a logout.
  auto display = std::make_unique<Xvfb>();
  // A separate X server, held through a pointer so it can be destroyed while the program still
  // runs.
  ASSERT_FALSE(display->display().empty());
  Launcher app(*display, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  ASSERT_EQ(tray_folders(home.path()).size(), 1u);
  // Destroys the X server under the running program. It must exit with status 1 and still remove
  // its tray folder.
  display.reset();
  EXPECT_EQ(app.wait_exit(10s), 1);
  EXPECT_TRUE(tray_folders(home.path()).empty()) << app.stderr_text();
}

// The start time of a process (field 22 of /proc/<pid>/stat).
std::string start_time(pid_t pid) {
  // Field 2, the process name, is in parentheses and may contain spaces or ')'. Parsing therefore
  // starts two characters after the last ')', at field 3. The loop reads fields 3 to 22, twenty in
  // all, so field 22 is what remains.
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return field;
}

TEST_F(Window, StaleTrayFoldersOfEndedRunsAreRemovedAtStart) {
  pid_t gone = -1;
  {
    // A process that has already exited supplies the pid used for the folders of an ended run.
    Child ended;
    spawn(ended, {"/bin/true"}, environment_with({}));
    gone = ended.pid;
    ended.wait_exit(5s);
  }
  // Tray folder names take the form zova-tray-<pid>-<start time>-<suffix>. ended_run pairs the
  // exited pid with a fixed start time.
  const std::string self = std::to_string(::getpid()), ended_run = "zova-tray-" + std::to_string(gone) + "-123-";
  auto make = [&](const std::string& name, bool more = false) {
    fs::create_directories(home.path() / name);
    std::ofstream(home.path() / name / "zova-tray.png") << "png";
    if (more) std::ofstream(home.path() / name / "notes.txt") << "mine";
  };
  make(ended_run + "aaaaaa");                                            // its process ended: removed
  make("zova-tray-" + self + "-1-bbbbbb");                               // the id now runs another process: removed
  make("zova-tray-" + self + "-" + start_time(::getpid()) + "-cccccc");  // still running: kept
  make(ended_run + "dddddd", true);                                      // holds more than the icon: kept
  make(ended_run + "eeeeee");
  ::chown((home.path() / (ended_run + "eeeeee")).c_str(), 65534, 65534);  // another user's: kept
  make("zova-tray-garbage");                                              // not a name of ours: kept

  // The program sorts out these folders as it starts, before the listing below is taken.
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  auto left = tray_folders(home.path());
  std::vector<std::string> expected{"zova-tray-" + self + "-" + start_time(::getpid()) + "-cccccc",
                                    ended_run + "dddddd", "zova-tray-garbage"};
  // chown to another user only succeeds with root rights. Without them the "eeeeee" folder stays
  // the test's own and is removed like any ended run's, so it is expected to remain only under
  // root.
  if (::geteuid() == 0) expected.push_back(ended_run + "eeeeee");
  // The program's own new folder is found by its pid and start time and dropped before the
  // comparison, since its suffix cannot be known in advance.
  std::string own_prefix = "zova-tray-" + std::to_string(app.pid()) + "-" + start_time(app.pid()) + "-";
  auto own = std::find_if(left.begin(), left.end(), [&](const std::string& n) { return n.starts_with(own_prefix); });
  ASSERT_NE(own, left.end()) << "the program's own folder is named after its run";
  left.erase(own);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

// The processes whose command line starts with `program` and whose environment names `display`.
std::vector<pid_t> processes_on_display(const std::string& program, const std::string& display) {
  // Scans /proc directly, one entry per process.
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_text(e.path() / "cmdline");
    std::string environment = read_text(e.path() / "environ");
    // environ holds NUL-terminated entries with no leading NUL, so one is added in front.
    // "\0DISPLAY=:1\0" then matches a whole entry, including the first one, and never DISPLAY=:12.
    if (cmdline.starts_with(program) &&
        (std::string(1, '\0') + environment).find(std::string(1, '\0') + "DISPLAY=" + display + '\0') !=
            std::string::npos)
      found.push_back(std::stoi(name));
  }
  return found;
}

TEST_F(Window, WithoutASessionBusNoBusIsStarted) {
  fs::path runtime_dir = home.path() / "runtime";  // the launcher's XDG_RUNTIME_DIR, without a bus socket
  // Both variables are removed from the launcher's environment.
  Launcher app(x, home, {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"NO_AT_BRIDGE", std::nullopt}});
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  // Commands must still work without any session bus.
  EXPECT_EQ(app.invoke("window.__ZOVA_IPC__.invoke('list_games')"), (Value{{"value", Value::array()}}));
  // Give the engine's late bus users (accessibility, the web process) their time.
  std::this_thread::sleep_for(1500ms);
  // A dbus-launch process on this display would mean GIO's X11 autolaunch ran.
  auto launched = processes_on_display("dbus-launch", x.display());
  EXPECT_TRUE(launched.empty()) << "GIO's X11 autolaunch ran dbus-launch";
  EXPECT_FALSE(fs::exists(runtime_dir / "at-spi")) << "an accessibility bus was started";
  ::kill(app.pid(), SIGTERM);
  // Ended by SIGTERM, with status 128 + 15.
  EXPECT_EQ(app.wait_exit(10s), 128 + SIGTERM);
  // What a failure left behind goes with the test.
  for (pid_t pid : launched) ::kill(pid, SIGKILL);
  // Also kills any bus daemon or accessibility process left on this display.
  for (const char* program : {"/usr/bin/dbus-daemon", "/usr/libexec/at-spi"})
    for (pid_t pid : processes_on_display(program, x.display())) ::kill(pid, SIGKILL);
}

// ---- file drops --------------------------------------------------------------------------------

TEST_F(Window, FilesDroppedFromAnotherProgramReachThePageAsPaths) {
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  // A name containing a space shows that paths arrive as plain paths.
  fs::path a = home.path() / "My Game.zip", b = home.path() / "other.rar";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  // One listener per drag phase, each recording [phase, payload].
  app.eval(
      "window.__drops = []; for (const name of ['enter', 'over', 'drop', 'leave'])"
      " window.__ZOVA_IPC__.listen('zova://drag-' + name, e => window.__drops.push([name, e.payload]));"
      "return null;");
  Child source;
  // The drag source script is given both paths and prints "ready" once its window can be dragged
  // from.
  spawn(source, {"/usr/bin/python3", std::string(ZOVA_SHELL_TEST_DIR) + "/drag_source.py", a.string(), b.string()},
        tool_env(x));
  ASSERT_EQ(source.line(10s), "ready");
  auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    run_output(args, tool_env(x));
  };
  // Drag from the source window onto the page in steps, then back off it and onto it again.
  xdo({"mousemove", "1100", "650"});
  xdo({"mousedown", "1"});
  for (int step = 1; step <= 10; ++step) {
    xdo({"mousemove", std::to_string(1100 - step * 70), std::to_string(650 - step * 30)});
    std::this_thread::sleep_for(60ms);
  }
  xdo({"mousemove", "1100", "650"});  // back over the source: the page hears "leave"
  std::this_thread::sleep_for(300ms);
  // Five steps of (-140, -60) reach (400, 350) again, where the button is released.
  for (int step = 1; step <= 5; ++step) {
    xdo({"mousemove", std::to_string(1100 - step * 140), std::to_string(650 - step * 60)});
    std::this_thread::sleep_for(60ms);
  }
  xdo({"mouseup", "1"});
  Value drops;
  // Waits up to 60 × 100 ms until the last recorded phase is "drop".
  for (int i = 0; i < 60; ++i) {
    drops = app.eval("return window.__drops");
    if (drops.is_array() && !drops.empty() && drops.back()[0] == "drop") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(drops.is_array() && !drops.empty()) << drops.dump();
  std::vector<std::string> kinds;
  // Runs of the same phase collapse to one entry: enter, over, over, leave becomes enter, over,
  // leave.
  for (const auto& d : drops)
    if (kinds.empty() || kinds.back() != d[0]) kinds.push_back(d[0].get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"enter", "over", "leave", "enter", "over", "drop"})) << drops.dump();
  const Value paths = Value::array({a.string(), b.string()});
  for (const auto& d : drops) {
    // Enter and drop must carry both paths, in order, and a numeric position. Leave must carry
    // null. Over payloads are not checked.
    if (d[0] == "enter" || d[0] == "drop") {
      EXPECT_EQ(d[1]["paths"], paths) << d.dump();
      EXPECT_TRUE(d[1]["position"]["x"].is_number() && d[1]["position"]["y"].is_number()) << d.dump();
    }
    if (d[0] == "leave") {
      EXPECT_TRUE(d[1].is_null());
    }
  }
  // The drop is reported at the pointer's final position, (400, 350).
  EXPECT_JSON_EQ(drops.back()[1]["position"], (Value{{"x", 400}, {"y", 350}}));
  // The drop neither navigated nor opened the file.
  EXPECT_EQ(app.eval("return location.href"), "zova://localhost/index.html");
}

// ---- the library in the real window ------------------------------------------------------------

TEST_F(Window, LibraryImportPlayAndArchiveDrop) {
  // An executable is imported through the page and the native file chooser, then played to its
  // end. A dropped archive must then be extracted and installed.
  fs::path install = home.path() / "install";
  write_settings(home.path(), install);
  // A game that reports its start, runs until released, then exits.
  fs::path marker = home.path() / "started", release = home.path() / "release";
  fs::path game = home.path() / "games" / "Marker Game" / "marker-game.sh";
  fs::create_directories(game.parent_path());
  // The game writes the marker and then checks for the release file every 0.1 s, 300 times, so it
  // exits by itself after about 30 s at most.
  std::ofstream(game) << "#!/bin/sh\necho started > '" << marker.string() << "'\n"
                      << "for i in $(seq 300); do [ -e '" << release.string() << "' ] && exit 0; sleep 0.1; done\n";
  // Mode 0755, so the script can run.
  fs::permissions(game, fs::perms(0755));
  fs::path archive = make_game_archive(home.path(), "Dropped_Game.tar.gz");

  // The fake API lives for the whole test, covering the page's start-up requests.
  FakeApi api;
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  // Loads page_helpers into the page before the first press.
  app.eval(page_helpers);
  auto press = [&](const std::string& name) { return page_becomes(app, "window.__press(" + js_text(name) + ")", 10s); };
  // The page took every answer its start-up script asked for (the library, the account session
  // for the build's API address, the settings): none waits unread.
  EXPECT_TRUE(page_becomes(app, "window.__ZOVA_EARLY__ && Object.keys(window.__ZOVA_EARLY__).length === 0", 10s))
      << app.eval("return Object.keys(window.__ZOVA_EARLY__ ?? {})").dump();

  // Import through the native file chooser, driven with the keyboard like a user would.
  ASSERT_TRUE(press("Add a game")) << app.eval("return document.body.innerText").dump();
  ASSERT_TRUE(page_becomes(app, "document.querySelector('.import-dialog input')", 5s));
  // Sets the value through HTMLInputElement's own setter and then fires a bubbling input event, as
  // typing would.
  app.eval(
      "const i = document.querySelector('.import-dialog input');"
      "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, 'Marker Game');"
      "i.dispatchEvent(new Event('input', {bubbles: true})); return null;");
  ASSERT_TRUE(press("Choose executable"));
  // The native chooser is found by its window title.
  std::string chooser = find_window(x, "Choose the installed game executable");
  ASSERT_FALSE(chooser.empty()) << "no file chooser";
  auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    run_output(args, tool_env(x));
  };
  // Ctrl+L opens the location field, the path is typed with 5 ms between keys, and Return picks
  // the file. The pauses let the chooser keep up.
  xdo({"windowfocus", "--sync", chooser});
  xdo({"key", "ctrl+l"});
  std::this_thread::sleep_for(300ms);
  xdo({"type", "--delay", "5", game.string()});
  std::this_thread::sleep_for(300ms);
  xdo({"key", "Return"});
  ASSERT_TRUE(page_becomes(app, "window.__notice() === 'Game added to your library.'", 10s))
      << app.eval("return window.__notice()").dump();
  // The library file is read straight from the data folder. A parse that fails gives an empty
  // Value, which then fails the size check.
  Value library =
      launcher_lib::json::parse(read_text(home.path() / "data" / "com.kemro.zova" / "library.json")).value_or(Value());
  ASSERT_TRUE(library.is_array() && library.size() == 1) << library.dump();
  EXPECT_EQ(library[0]["title"], "Marker Game");
  EXPECT_EQ(library[0]["executable"], game.string());

  // Play: the game starts, the page shows it running, and it ends on its own.
  ASSERT_TRUE(press("Open details for Marker Game"));
  ASSERT_TRUE(press("Play"));
  // Waits up to 100 × 100 ms for the marker.
  for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(marker)) << "the game did not start: " << app.eval("return window.__notice()").dump();
  EXPECT_TRUE(
      page_becomes(app, "document.querySelector('.game-session-status')?.textContent.trim() === 'Playing'", 10s));
  // Exactly one session, with the imported game's id.
  Value sessions = app.invoke("window.__ZOVA_IPC__.invoke('game_sessions')");
  ASSERT_TRUE(sessions["value"].is_array() && sessions["value"].size() == 1) << sessions.dump();
  EXPECT_EQ(sessions["value"][0]["id"], library[0]["id"]);
  // Creating the release file makes the game exit. The page must then show Play again without the
  // session status, and no session may remain.
  std::ofstream(release) << "";
  EXPECT_TRUE(page_becomes(app, "window.__button('Play') && !document.querySelector('.game-session-status')", 10s));
  EXPECT_EQ(app.invoke("window.__ZOVA_IPC__.invoke('game_sessions')"), (Value{{"value", Value::array()}}));

  // Drop the archive onto the window: it is extracted and installed with its first candidate.
  Child source;
  // The archive is the only path dragged.
  spawn(source, {"/usr/bin/python3", std::string(ZOVA_SHELL_TEST_DIR) + "/drag_source.py", archive.string()},
        tool_env(x));
  ASSERT_EQ(source.line(10s), "ready");
  xdo({"mousemove", "1100", "650"});
  xdo({"mousedown", "1"});
  // Six steps of (-120, -50) move the pointer from (1100, 650) to (380, 350). The half-second
  // pause over the page comes before the release.
  for (int step = 1; step <= 6; ++step) {
    xdo({"mousemove", std::to_string(1100 - step * 120), std::to_string(650 - step * 50)});
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(500ms);
  xdo({"mouseup", "1"});
  // Extraction and install may take a while, hence the 20 s limit.
  ASSERT_TRUE(page_becomes(app, "window.__notice().startsWith('Game added to Library. Installed in ')", 20s))
      << app.eval("return [window.__notice(), document.querySelector('dialog')?.innerText ?? '']").dump();
  library =
      launcher_lib::json::parse(read_text(home.path() / "data" / "com.kemro.zova" / "library.json")).value_or(Value());
  ASSERT_TRUE(library.is_array() && library.size() == 2) << library.dump();
  // The entry order is not relied on: the entry that is not Marker Game is the new one.
  Value installed = library[0]["title"] == "Marker Game" ? library[1] : library[0];
  EXPECT_EQ(installed["title"], "Dropped Game");
  fs::path executable = installed["executable"].get<std::string>();
  // The executable must lie inside the install folder, carry the expected file name and exist.
  EXPECT_TRUE(executable.string().starts_with(install.string() + "/")) << executable;
  EXPECT_EQ(executable.filename(), "Game.x86_64");
  EXPECT_TRUE(fs::exists(executable));
  // No staging folder remains after the install.
  EXPECT_TRUE(staging_folders(install).empty());
  // The drop neither navigated the page nor opened the file.
  EXPECT_EQ(app.eval("return location.href"), "zova://localhost/index.html");
}

// ---- the X11 hot key -------------------------------------------------------------------------

bool saw_hotkey(Launcher& app, const char* what, std::chrono::milliseconds timeout) {
  // True once the driver reports a "hotkey" value equal to `what` within the timeout.
  return app.wait_for([&](const Value& v) { return v.contains("hotkey") && v["hotkey"] == what; }, timeout).has_value();
}

// Only Ctrl+Shift+F12 may reach the handler, and it must still work with Num Lock on.
TEST_F(Window, HotKeyReachesTheHandlerOnlyForCtrlShiftF12) {
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  auto key = [&](const char* keys) { run_output({"xdotool", "key", keys}, tool_env(x)); };
  // None of these three is the hot key, so no press may be reported within 500 ms.
  key("F12");
  key("ctrl+F12");
  key("shift+F12");
  EXPECT_FALSE(saw_hotkey(app, "press", 500ms));
  key("ctrl+shift+F12");
  EXPECT_TRUE(saw_hotkey(app, "press", 3s));
  // The press is followed by its release.
  EXPECT_TRUE(saw_hotkey(app, "release", 3s));
  // Num Lock changes the modifier state, yet the key must still be caught.
  key("Num_Lock");
  key("ctrl+shift+F12");
  EXPECT_TRUE(saw_hotkey(app, "press", 3s)) << "works with Num Lock on";
  // Turns Num Lock off again.
  key("Num_Lock");
}

TEST_F(Window, HotKeyHeldByAnotherProgramIsDroppedSilently) {
  Child grabber;
  // grab_key.py takes the key first and prints "grabbed" once it holds it.
  spawn(grabber, {"/usr/bin/python3", std::string(ZOVA_SHELL_TEST_DIR) + "/grab_key.py"}, tool_env(x));
  ASSERT_EQ(grabber.line(10s), "grabbed");
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  run_output({"xdotool", "key", "ctrl+shift+F12"}, tool_env(x));
  // The key is held elsewhere, so no press reaches the program.
  EXPECT_FALSE(saw_hotkey(app, "press", 700ms));
  // Our other combinations were released too: with Caps Lock the key is free for the grabber's
  // peers, and nothing about it reaches stderr.
  EXPECT_EQ(app.stderr_text().find("ZOVA"), std::string::npos) << app.stderr_text();
}

// ---- the overlay ------------------------------------------------------------------------------

// openbox on the test's display, until the end of the test.
class Openbox {
 public:
  // --sm-disable keeps openbox off any session manager. Waits up to 100 × 50 ms for the root
  // window to name a supporting window, and simply returns if that never happens.
  explicit Openbox(const Xvfb& x) {
    spawn(child_, {"openbox", "--sm-disable"}, tool_env(x));
    // Ready once it has announced itself on the root window.
    for (int i = 0; i < 100; ++i) {
      if (run_output({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, tool_env(x)).find("window id") !=
          std::string::npos)
        return;
      std::this_thread::sleep_for(50ms);
    }
  }

 private:
  Child child_;
};

const char* overlay_title = "ZOVA Game Overlay";

// "Open" means the window exists and is visible. "Closed" means it no longer exists, so a window
// that is merely hidden does not count as closed.
bool overlay_is(Launcher& app, bool open, std::chrono::milliseconds timeout = 5s) {
  return window_becomes(
      app, "game-overlay",
      [open](const Value& s) { return open ? s["exists"] == true && s["visible"] == true : s["exists"] == false; },
      timeout);
}

// A game in the library that runs until `end()`.
struct ScriptGame {
  // The script checks for the release file every 0.1 s, 600 times, so it ends within about 60 s.
  // library.json is written with this single entry, replacing any library already there, and it
  // must exist before the program starts.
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
  // Releases the game, so a test that fails early does not leave it running.
  ~ScriptGame() { end(); }
  void end() const { std::ofstream(release) << "x"; }

  // The id the tests pass to launch_game.
  const std::string id = "6c1f2a3e-5b7d-4c9e-8f10-2a3b4c5d6e7f";
  fs::path release;
};

// The overlay exists only while a game runs. The hot key opens and closes it, a focus change away
// from it or the end of the last game closes it, and each opening builds a new window.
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

  // Pressed before any game runs.
  hot_key();
  EXPECT_FALSE(overlay_is(app, true, 700ms)) << "no game runs: the hot key does nothing";
  Value launched = app.invoke("window.__ZOVA_IPC__.invoke('launch_game', {id: " + js_text(game.id) + "})");
  ASSERT_TRUE(launched.contains("value")) << launched.dump();

  // The hot key opens the overlay page, fullscreen and focused, and closes it again: the focus
  // change that the key's own grab causes does not count as leaving the overlay.
  hot_key();
  // The overlay must appear after the hot key, now that a game runs.
  ASSERT_TRUE(overlay_is(app, true)) << app.stderr_text();
  std::string first = find_window(x, overlay_title);
  ASSERT_FALSE(first.empty());
  // Within 5 s the overlay must hold the focus.
  EXPECT_TRUE(window_becomes(
      app, "game-overlay", [](const Value& s) { return s["focused"] == true; }, 5s));
  Value href;
  // Polls up to 50 × 100 ms for the overlay page to reach its URL with the fragment.
  for (int i = 0; i < 50 && href != "zova://localhost/index.html#game-overlay"; ++i, std::this_thread::sleep_for(100ms))
    href = app.eval("return location.href", "game-overlay");
  EXPECT_EQ(href, "zova://localhost/index.html#game-overlay");
  std::string state = run_output({"xprop", "-id", first, "_NET_WM_STATE"}, tool_env(x));
  EXPECT_NE(state.find("_NET_WM_STATE_FULLSCREEN"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  std::string geometry = run_output({"xwininfo", "-id", first}, tool_env(x));
  // 1280 × 800 is the size expected for the whole monitor.
  EXPECT_NE(geometry.find("Width: 1280"), std::string::npos) << "fills the monitor: " << geometry;
  EXPECT_NE(geometry.find("Height: 800"), std::string::npos) << geometry;
  hot_key();
  EXPECT_TRUE(overlay_is(app, false)) << "the hot key closes the overlay";
  // Still closed 700 ms later, after any late focus event has had time to arrive.
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(overlay_is(app, false, 100ms)) << "the key's own grab took the focus and the overlay came back";

  // Pressed again it builds a new window.
  hot_key();
  ASSERT_TRUE(overlay_is(app, true));
  std::string second = find_window(x, overlay_title);
  // A new window has a new X id.
  EXPECT_NE(second, first);

  // A held key toggles once, not once per repeat.
  xdo({"keydown", "ctrl+shift+F12"});
  // Held for 1.5 s, the key repeats. It is then released in reverse order. The overlay, open
  // before, must now be closed and still closed half a second later.
  std::this_thread::sleep_for(1500ms);
  xdo({"keyup", "F12", "shift", "ctrl"});
  EXPECT_TRUE(overlay_is(app, false));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(overlay_is(app, false, 100ms)) << "the held key reopened the overlay";

  // Focusing another window closes it.
  hot_key();
  // Opened again and given the focus, so that moving the focus away is what gets tested next.
  ASSERT_TRUE(overlay_is(app, true));
  ASSERT_TRUE(window_becomes(
      app, "game-overlay", [](const Value& s) { return s["focused"] == true; }, 5s));
  // Activates the main window by its exact title and waits until that is done.
  xdo({"search", "--onlyvisible", "--name", "^ZOVA Launcher$", "windowactivate", "--sync"});
  EXPECT_TRUE(overlay_is(app, false)) << "focus moved away";

  // The end of the last game closes it.
  hot_key();
  ASSERT_TRUE(overlay_is(app, true));
  // Ends the only running game.
  game.end();
  EXPECT_TRUE(overlay_is(app, false, 10s)) << "the game ended";
  hot_key();
  // With no game left, the hot key opens nothing.
  EXPECT_FALSE(overlay_is(app, true, 700ms));
}

// Under the Wayland branch, on a bus of the test's own with the fake portal: the overlay page's
// "Enable overlay shortcut" binds the shortcut (a refusal shows below the footer and leaves the
// button usable), the portal's activations toggle the overlay, and the activation token becomes
// the new window's start-up id: on the window when the window manager takes it in, and announced
// complete. The bus going away then ends the binding but not the program.
TEST_F(Window, UnderWaylandThePortalShortcutBindsFromTheOverlayAndTogglesIt) {
  // A window manager, so the start-up id is applied to the window as it is managed.
  Openbox wm(x);
  // A bus of the test's own with the fake portal. Only the launcher is given its address.
  zova_test::PortalBus bus;
  ASSERT_TRUE(bus.ready());
  Child startup;
  // The start-up message script prints "watching" and then one line for each message it sees.
  spawn(startup, {"/usr/bin/python3", std::string(ZOVA_SHELL_TEST_DIR) + "/startup_messages.py"}, tool_env(x));
  ASSERT_EQ(startup.line(10s), "watching");
  // WAYLAND_DISPLAY is set but empty, which takes the program down its Wayland branch while it
  // stays on X.
  Launcher app(x, home, {{"WAYLAND_DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  app.request(Value{{"fake_game", "g1"}});
  // Runs a script body in the overlay window.
  auto page = [&](const std::string& body) { return app.eval(body, "game-overlay"); };
  // The footer's text with whitespace squeezed, or null when there is no footer.
  const std::string footer =
      "return document.querySelector('.game-overlay-footer')?.innerText.replace(/\\s+/g, ' ').trim() ?? null";
  // Polls the footer up to 100 × 100 ms. On a mismatch it reports the last text it saw.
  auto footer_becomes = [&](const std::string& text) {
    Value now;
    for (int i = 0; i < 100 && now != text; ++i, std::this_thread::sleep_for(100ms)) now = page(footer);
    return now == text ? testing::AssertionSuccess() : testing::AssertionFailure() << now.dump();
  };
  // Clicks the enable button, or returns false when the button is missing or disabled.
  const std::string press_enable =
      "const b = [...document.querySelectorAll('.game-overlay-footer button')].find(b => "
      "b.textContent === 'Enable overlay shortcut'); if (!b || b.disabled) return false; b.click(); return true;";

  // Opened directly by command, not by a key.
  EXPECT_EQ(app.invoke("window.__ZOVA_IPC__.invoke('open_game_overlay')"), Value({{"value", nullptr}}));
  ASSERT_TRUE(overlay_is(app, true)) << app.stderr_text();
  ASSERT_TRUE(footer_becomes("Esc Close overlay Enable overlay shortcut")) << "no shortcut yet: the button";

  // The desktop refuses: its text below the footer, the button usable again.
  bus.set("bind_error", "org.freedesktop.portal.Error.NotAllowed: Not now");
  // The fake portal is set to refuse the next bind with that error.
  ASSERT_EQ(page(press_enable), true);
  Value error;
  // Polls up to 10 s for the error element that follows the footer.
  for (int i = 0; i < 100 && !error.is_string(); ++i, std::this_thread::sleep_for(100ms))
    error = page("return document.querySelector('.game-overlay-footer + .game-overlay-error')?.textContent ?? null");
  EXPECT_EQ(error, "The desktop shortcut is unavailable. Portal request failed: NotAllowed: Not now");
  // Clearing the error lets the next bind succeed.
  bus.set("bind_error", "");
  ASSERT_TRUE(footer_becomes("Esc Close overlay Enable overlay shortcut"));
  ASSERT_EQ(page(press_enable), true) << "usable again";
  // Once the shortcut is bound, the footer shows its trigger in place of the button.
  EXPECT_TRUE(footer_becomes("Esc Close overlay · Ctrl+Alt+O Toggle overlay")) << "the desktop's trigger, no button";
  // A successful bind also removes the earlier error text.
  EXPECT_EQ(page("return document.querySelector('.game-overlay-footer + .game-overlay-error')"), nullptr);

  // Activations toggle it; the new window carries the token.
  bus.control("EmitActivated", {"zova-game-overlay", ""});
  // An activation with an empty token closes the overlay. The next one opens it and carries a
  // token.
  ASSERT_TRUE(overlay_is(app, false)) << "an activation closes the overlay";
  bus.control("EmitActivated", {"zova-game-overlay", "zova-token-1"});
  ASSERT_TRUE(overlay_is(app, true)) << "and the next one opens it";
  ASSERT_TRUE(window_becomes(
      app, "game-overlay", [](const Value& s) { return s["focused"] == true; }, 5s));
  std::string id = find_window(x, overlay_title);
  ASSERT_FALSE(id.empty());
  // The token becomes the window's _NET_STARTUP_ID.
  EXPECT_EQ(run_output({"xprop", "-id", id, "_NET_STARTUP_ID"}, tool_env(x)),
            "_NET_STARTUP_ID(UTF8_STRING) = \"zova-token-1\"\n");
  // The watcher script sees the "remove" message for this id.
  EXPECT_EQ(startup.line(5s), "remove: ID=\"zova-token-1\"") << "the start-up is announced complete";
  EXPECT_TRUE(footer_becomes("Esc Close overlay · Ctrl+Alt+O Toggle overlay"));

  // The bus goes away: the program stays. The engine's own processes end with the bus, and the
  // page is loaded again in new ones; the binding ends and the shortcut with it.
  bus.stop_bus();
  // Waits up to 20 s for the page to come back in the new engine processes.
  EXPECT_TRUE(page_becomes(app, "window.__ZOVA_IPC__ && document.readyState === 'complete'", 20s)) << app.stderr_text();
  Value context;
  // Polls up to 100 × 100 ms until the overlay context reports a null shortcut.
  for (int i = 0; i < 100 && !(context.contains("value") && context["value"]["shortcut"].is_null()); ++i) {
    context = app.invoke("window.__ZOVA_IPC__.invoke('game_overlay_context')");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(context["value"]["shortcut"].is_null()) << context.dump();
  // The program must still be running.
  EXPECT_FALSE(app.wait_exit(0ms)) << "the bus took the program with it";
}

// The overlay commands answer by window label and by whether a game runs, and the overlay can
// close itself.
TEST_F(Window, OverlayCommandsFromThePages) {
  Openbox wm(x);
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  // Invokes a command without arguments from the given window label.
  auto invoke = [&](const std::string& command, const std::string& window = "main") {
    return app.invoke("window.__ZOVA_IPC__.invoke('" + command + "')", window);
  };
  // With no game running, the open command is refused with this text.
  EXPECT_EQ(invoke("open_game_overlay"), Value({{"error", "Launch a game from ZOVA to open its overlay."}}));
  app.request(Value{{"fake_game", "g1"}});
  EXPECT_EQ(invoke("open_game_overlay"), Value({{"value", nullptr}}));
  ASSERT_TRUE(overlay_is(app, true));
  // Calling it again while the overlay is open resolves as well.
  EXPECT_EQ(invoke("open_game_overlay"), Value({{"value", nullptr}})) << "an open overlay is shown again";
  // The close command is only accepted from the overlay window.
  EXPECT_EQ(invoke("close_game_overlay"), Value({{"error", "This is not the overlay window."}}));

  // Asked from the overlay window: the fake game's fields, the X11 hot key, and no way to
  // configure it.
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
  // The command is not awaited, because the answer goes to a page that is going away. The overlay
  // must close anyway.
  EXPECT_TRUE(overlay_is(app, false));
  // The main window still answers scripts.
  EXPECT_EQ(app.eval("return 1 + 1"), 2) << "the program goes on";
}

// The overlay page in its window: the running game with a ticking session time, the bound
// shortcut in the footer, only the overlay's own sheets, a transparent page, and Escape closing it.
TEST_F(Window, OverlayPageShowsTheGameAndClosesWithEscape) {
  Openbox wm(x);
  ScriptGame game(home.path());
  // TZ and LANG are fixed, so time and text formats stay the same on every run.
  Launcher app(x, home, {{"TZ", "UTC"}, {"LANG", "en_US.UTF-8"}});
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  Value launched = app.invoke("window.__ZOVA_IPC__.invoke('launch_game', {id: " + js_text(game.id) + "})");
  ASSERT_TRUE(launched.contains("value")) << launched.dump();
  run_output({"xdotool", "key", "ctrl+shift+F12"}, tool_env(x));
  ASSERT_TRUE(overlay_is(app, true)) << app.stderr_text();
  ASSERT_TRUE(window_becomes(
      app, "game-overlay", [](const Value& s) { return s["focused"] == true; }, 5s));

  auto page = [&](const std::string& body) { return app.eval(body, "game-overlay"); };
  Value heading;
  // Waits up to 100 × 100 ms for the game's title in the heading.
  for (int i = 0; i < 100 && heading != "Overlay Game"; ++i, std::this_thread::sleep_for(100ms))
    heading = page("return document.querySelector('.game-overlay h1')?.textContent ?? null");
  ASSERT_EQ(heading, "Overlay Game") << page("return document.body.innerText").dump();
  // The datetime attribute, read 1.3 s apart, must change between the two reads.
  Value first = page("return document.querySelector('.game-overlay-session time').getAttribute('datetime')");
  std::this_thread::sleep_for(1300ms);
  Value second = page("return document.querySelector('.game-overlay-session time').getAttribute('datetime')");
  ASSERT_TRUE(first.is_string() && second.is_string());
  EXPECT_NE(first, second) << "the session time ticks";
  EXPECT_EQ(page("return document.querySelector('.game-overlay-footer').innerText.replace(/\\s+/g, ' ').trim()"),
            "Esc Close overlay · Ctrl+Shift+F12 Toggle overlay");
  // Both the body and the root element must be fully transparent.
  EXPECT_EQ(page("return getComputedStyle(document.body).backgroundColor"), "rgba(0, 0, 0, 0)");
  EXPECT_EQ(page("return getComputedStyle(document.documentElement).backgroundColor"), "rgba(0, 0, 0, 0)");
  // Only the shared and the overlay sheets: the launcher's reset never reaches this page.
  Value sheets = page(
      "return [...document.querySelectorAll('link[rel=stylesheet]')].map(l => l.href.split('/').pop().split('-')[0])"
      ".sort()");
  // Each sheet name is the last path segment up to its first '-', so "App-1a2b.css" gives "App".
  // No sheet may be named "App".
  ASSERT_TRUE(sheets.is_array()) << sheets.dump();
  for (const auto& sheet : sheets) EXPECT_NE(sheet, "App") << sheets.dump();
  // The overlay heading must have no top margin.
  EXPECT_EQ(page("return getComputedStyle(document.querySelector('.game-overlay h1')).marginTop"), "0px");

  // Escape closes the window through the page.
  run_output({"xdotool", "key", "Escape"}, tool_env(x));
  EXPECT_TRUE(overlay_is(app, false)) << "Escape closes the overlay";
  // No window with the overlay title remains.
  EXPECT_TRUE(run_output({"xdotool", "search", "--name", overlay_title}, tool_env(x)).empty());
  // Releases the game at the end of the test.
  game.end();
}

}  // namespace

// ---- Discord Rich Presence ---------------------------------------------------------------------

namespace {

// The SET_ACTIVITY frames the fake Discord got so far: true for an activity, false for null.
std::vector<bool> activities(zova_test::FakeDiscord& peer) {
  std::vector<bool> out;
  for (const auto& f : peer.frames())
    if (f.opcode == 1) out.push_back(f.payload.find(R"("activity":null)") == std::string::npos);
  return out;
}

// Counts the frames with opcode 1 and waits until there are at least n. The predicate's second
// argument is not used.
bool activity_count_reaches(zova_test::FakeDiscord& peer, std::size_t n, std::chrono::milliseconds timeout = 10s) {
  return peer.wait_until(
      [&](const auto& frames, const auto&) {
        return static_cast<std::size_t>(
                   std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.opcode == 1; })) >= n;
      },
      timeout);
}

// The activity is shown while the main window is shown and focused, and cleared when it is
// minimised, loses the focus or goes to the tray. The connection stays open throughout.
TEST_F(Window, DiscordPresenceFollowsTheMainWindow) {
  Child openbox;
  // Plain openbox, counted as ready once wmctrl -m names it, within 100 × 50 ms.
  spawn(openbox, {"openbox"}, tool_env(x));
  for (int i = 0; i < 100 && run_output({"wmctrl", "-m"}, tool_env(x)).find("Openbox") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  Watcher watcher(true, 0);
  ASSERT_TRUE(watcher.ready());
  // The runtime folder must exist before the fake peer binds its socket inside it.
  fs::create_directories(home.path() / "runtime");
  zova_test::FakeDiscord peer(home.path() / "runtime" / "discord-ipc-0");
  write_settings(home.path(), home.path() / "games", true);
  // The page takes the application id from the API's health answer; this test owns the API so
  // that no other run's server (or none at all) decides it halfway through.
  FakeApi api(true);
  // The fake API must be listening before the program starts.
  ASSERT_TRUE(api.listening());
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  std::string item = watcher.item();
  ASSERT_FALSE(item.empty());
  // Records the page's own view of each change.
  app.eval(
      "window.__discord = []; window.__ZOVA_IPC__.listen('discord-activity-changed', "
      "e => window.__discord.push(e.payload)); return null;");
  std::string id = find_window(x, "ZOVA Launcher");
  ASSERT_FALSE(id.empty());

  // The page reports the application id from the API's health answer.
  ASSERT_TRUE(activity_count_reaches(peer, 1, 30s)) << app.stderr_text();
  // The first activity frame sets an activity.
  ASSERT_EQ(activities(peer), std::vector<bool>{true}) << app.stderr_text();
  // frames()[0] is the first frame of any opcode, here the handshake. activities() leaves it out.
  EXPECT_EQ(peer.frames()[0].payload, R"({"client_id":"112233445566778899","v":1})");

  // Minimised: cleared; restored: shown again.
  run_output({"xdotool", "windowminimize", id}, tool_env(x));
  // Each step adds exactly one activity frame, so the counts 2 to 7 follow the steps in order.
  ASSERT_TRUE(activity_count_reaches(peer, 2));
  run_output({"xdotool", "windowactivate", id}, tool_env(x));
  ASSERT_TRUE(activity_count_reaches(peer, 3));
  // The focus on another window: cleared; back: shown.
  ASSERT_EQ(app.request(Value{{"open", "probe"}, {"url", "index.html"}})["ok"], nullptr);
  // Opening the probe window takes the focus away from the main window.
  ASSERT_TRUE(activity_count_reaches(peer, 4));
  run_output({"xdotool", "windowactivate", id}, tool_env(x));
  ASSERT_TRUE(activity_count_reaches(peer, 5));
  // Closed to the tray: cleared; opened from the tray: shown.
  ASSERT_EQ(app.request(Value{{"close", "main"}})["ok"], nullptr);
  ASSERT_TRUE(activity_count_reaches(peer, 6));
  click(item, tray_menu(item)["Open ZOVA Launcher"]);
  ASSERT_TRUE(activity_count_reaches(peer, 7));
  // A settling pause, so that an extra late frame would still be seen.
  std::this_thread::sleep_for(300ms);

  // Seven frames alternating between shown and cleared, starting with shown.
  EXPECT_EQ(activities(peer), (std::vector<bool>{true, false, true, false, true, false, true}));
  // A single connection for the whole run.
  EXPECT_EQ(peer.connections().size(), 1u) << "hiding keeps the connection";
  EXPECT_EQ(app.request(Value{{"state", "main"}})["ok"],
            Value({{"exists", true}, {"visible", true}, {"minimized", false}, {"focused", true}}));
  Value flips;
  // Polls the page's copy of the changes, up to 50 × 50 ms.
  for (int i = 0; i < 50; ++i) {
    flips = app.eval("return window.__discord");
    if (flips.size() >= 7) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(flips, Value::array({true, false, true, false, true, false, true}));
  // The command reports true.
  EXPECT_EQ(app.invoke("window.__ZOVA_IPC__.invoke('discord_activity_accepted')"), Value({{"value", true}}));
}

}  // namespace

// ---- launcher updates ----------------------------------------------------------------------------

namespace {

// The windowed program finds a release on the local host, installs it from its page and runs the
// new AppImage in its own place, which leaves a marker: its arguments and whether any socket (X11,
// the session bus, the web processes) was inherited.
TEST_F(Window, AnInstalledUpdateRunsTheNewAppImageInPlaceOfTheProgram) {
  namespace up = zova_update_test;
  up::UpdateServer server;
  TempDir apps;
  fs::path appimage = apps.path() / "ZOVA.AppImage";
  fs::path marker = apps.path() / "marker";
  // The old image, which the update must replace.
  up::write_file(appimage, "#!/bin/sh\necho old\n");
  ::chmod(appimage.c_str(), 0755);
  // The new image counts its open descriptors that are sockets and writes the count to a temporary
  // file. It then renames that file onto the marker, so the marker never appears half written.
  const std::string file =
      "#!/bin/sh\n"
      "for f in /proc/$$/fd/*; do readlink \"$f\"; done | grep -c '^socket:' > \"$ZOVA_MARKER.tmp\"\n"
      "mv \"$ZOVA_MARKER.tmp\" \"$ZOVA_MARKER\"\n";
  // The published version is newer than the version the program reports.
  server.publish("0.1.0-alpha.5", file);

  // APPIMAGE gives the program's own image. The update endpoint, key, CA and current version come
  // from test-only variables.
  Launcher app(x, home,
               {{"APPIMAGE", appimage.native()},
                {"ZOVA_MARKER", marker.native()},
                {"ZOVA_TEST_UPDATE_ENDPOINT", server.base()},
                {"ZOVA_TEST_UPDATE_PUBKEY", up::UpdateKeys::get().pubkey},
                {"ZOVA_TEST_UPDATE_CA_FILE", up::UpdateKeys::get().ca.native()},
                {"ZOVA_TEST_UPDATE_VERSION", "0.1.0-alpha.4.0"}});
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  // (The page's object comes back with its keys in another order.)
  Value check = app.invoke("window.__ZOVA_IPC__.invoke('check_launcher_update')");
  // The check must find the published release.
  EXPECT_EQ(check["value"]["status"], "available") << check;
  EXPECT_EQ(check["value"]["version"], "0.1.0-alpha.5") << check;
  // Not awaited: the program replaces itself during the install, so its answer may never arrive.
  app.eval(
      "const ipc = window.__ZOVA_IPC__;"
      "ipc.invoke('install_launcher_update', {version: '0.1.0-alpha.5', progress: ipc.channel(() => {})});"
      "return null;");
  // The old process exits with status 0.
  EXPECT_EQ(app.wait_exit(20s), 0) << app.stderr_text();
  // "0\n" means that no socket descriptor reached the new image.
  EXPECT_EQ(up::read_file(marker), "0\n") << "the new image runs, with no inherited socket";
  // The image file now holds the published script.
  EXPECT_EQ(up::read_file(appimage), file);
  // Nothing mentioning "ZOVA update" reaches stderr.
  EXPECT_EQ(app.stderr_text().find("ZOVA update"), std::string::npos) << app.stderr_text();
}

// The page's own path: the first check finds the release and installs it without the player; the
// frame's notice leads to Settings, whose panel shows the download, and the new image then runs.
TEST_F(Window, ThePageInstallsTheFirstUpdateItFindsWithProgress) {
  namespace up = zova_update_test;
  up::UpdateServer server;
  TempDir apps;
  fs::path appimage = apps.path() / "ZOVA.AppImage";
  fs::path marker = apps.path() / "marker";
  up::write_file(appimage, "#!/bin/sh\necho old\n");
  ::chmod(appimage.c_str(), 0755);
  const std::string file = "#!/bin/sh\necho new > \"$ZOVA_MARKER\"\n";
  server.publish("0.1.0-alpha.5", file);
  // The download waits, so the page is seen while it runs.
  server.route(up::UpdateServer::artifact_path, Value::object({{"sleep", 3}}));

  // The same update settings as above. The artifact route is delayed, so the page can be checked
  // during the download.
  Launcher app(x, home,
               {{"APPIMAGE", appimage.native()},
                {"ZOVA_MARKER", marker.native()},
                {"ZOVA_TEST_UPDATE_ENDPOINT", server.base()},
                {"ZOVA_TEST_UPDATE_PUBKEY", up::UpdateKeys::get().pubkey},
                {"ZOVA_TEST_UPDATE_CA_FILE", up::UpdateKeys::get().ca.native()},
                {"ZOVA_TEST_UPDATE_VERSION", "0.1.0-alpha.4.0"}});
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  // The notice appears on its own, without any user step.
  ASSERT_TRUE(
      page_becomes(app, "document.querySelector('.update-notice')?.textContent.includes('Downloading update')", 10s))
      << app.eval("return document.body.innerText").dump();
  app.eval(
      "[...document.querySelectorAll('.update-notice button')].find(b => b.textContent === 'View update').click();"
      "return null;");
  ASSERT_TRUE(
      page_becomes(app, "document.querySelector('.settings-update-status')?.textContent === 'Downloading update…'", 5s))
      << app.eval("return document.body.innerText").dump();
  // A progress element with max 100 and no value attribute, which HTML shows as indeterminate.
  EXPECT_EQ(app.eval("const bar = document.querySelector('progress[aria-label=\"Update download\"]');"
                     "return bar ? [bar.max, bar.hasAttribute('value')] : null;"),
            Value::array({100, false}))
      << "an indeterminate bar before the first message";
  // The version text shows the channel and the test's version.
  EXPECT_EQ(app.eval("return document.querySelector('.settings-version').textContent"),
            "Nightly · Version 0.1.0-alpha.4.0");
  // The Settings page shows no notice.
  EXPECT_EQ(app.eval("return document.querySelector('.update-notice') === null"), true) << "no notice on Settings";
  EXPECT_EQ(app.wait_exit(20s), 0) << app.stderr_text();
  // The new image ran and wrote its marker.
  EXPECT_EQ(up::read_file(marker), "new\n");
  // The artifact is fetched exactly once.
  EXPECT_EQ(server.count(up::UpdateServer::artifact_path), 1u) << "one install";
}

}  // namespace
