// The real window's page under Xvfb: the bridge, the web view's browsing defaults, start-up and
// file drops. Each test starts its own X server; the test build's driver runs page scripts and
// reports what the program does.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "window_harness.hpp"

namespace {

using namespace zova_window;

// ---- the bridge ------------------------------------------------------------------------------

TEST_F(Window, BridgeCallsReachTheDispatcherWithExactAnswers) {
  // Each test starts its own Launcher on the fixture's X server `x` and scratch home. A failed
  // start prints the program's stderr into the test log, so the cause shows there.
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();

  // The marker is true, the label is "main" and the bridge object is frozen. This is checked
  // before the page tries to change any of it.
  EXPECT_EQ(app.eval("return [window.__ZOVA_SHELL__, window.__ZOVA_IPC__.label, Object.isFrozen(window.__ZOVA_IPC__)]"),
            Value::array({true, "main", true}));
  // The script assigns false to the marker and deletes the bridge, then reads both back. The
  // expected pair shows that neither statement took effect and that neither threw, since a throw
  // would end the script before its return.
  EXPECT_EQ(app.eval("window.__ZOVA_SHELL__ = false; delete window.__ZOVA_IPC__; "
                     "return [window.__ZOVA_SHELL__, typeof window.__ZOVA_IPC__]"),
            Value::array({true, "object"}));

  // A page expression paired with the exact answer `app.invoke` reports for it. A resolved call
  // reads as {"value": …} and a rejected one as {"error": …}, as the cases below show.
  struct Case {
    const char* call;
    Value expected;
  };
  // The cases cover plain successes, argument checks with their full messages, an unknown command,
  // and structured and text rejections. The text rejection carries "</script>" and U+2028, which
  // must come back unchanged. The rest are ACL refusals and opener refusals for a host off the
  // list or a URL with a `with` program.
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
  // The call text is streamed into the failure message, so a failing case names itself.
  for (const auto& c : cases) EXPECT_JSON_EQ(app.invoke(c.call), c.expected) << c.call;

  // Sync answers while a slow async command runs stay correct and matched to their calls.
  Value burst = app.eval(
      "const calls = []; for (let i = 0; i < 50; i++) calls.push(window.__ZOVA_IPC__.invoke('zova_test_reject', "
      "{error: i})); return await Promise.all(calls.map(p => p.catch(e => e)));");
  // Each of the 50 calls rejects with its own index, and `catch` turns the rejection into the
  // element. So burst[i] == i for every i shows that no answer reached another call's promise.
  ASSERT_TRUE(burst.is_array());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(burst[i], i);

  // Answers already written as JSON text (the library) arrive intact: every UTF-8 length, line
  // separators, and a text of several megabytes.
  EXPECT_JSON_EQ(app.invoke("window.__ZOVA_IPC__.invoke('zova_test_raw', "
                            "{text: '[{\"title\":\"Café ☕ 𝄞 \\u2028 </script>\",\"n\":[1,2.5,null,true]}]'})"),
                 (Value{{"value", Value::array({Value{{"title", "Café ☕ 𝄞 \u2028 </script>"},
                                                      {"n", Value::array({1, 2.5, nullptr, true})}}})}}));
  // 40000 objects of roughly 41 characters each give a JSON text of about 1.6 million characters,
  // so the first element is true. Each 'Ü' takes two bytes in UTF-8, which makes the text larger
  // still in bytes. Comparing the re-serialised answer with the sent text checks that the round
  // trip is exact.
  EXPECT_EQ(
      app.eval("const big = JSON.stringify(Array.from({length: 40000}, (_, i) => ({id: 'g' + i, t: 'Ü'.repeat(20)})));"
               "const back = await window.__ZOVA_IPC__.invoke('zova_test_raw', {text: big});"
               "return [big.length > 1500000, JSON.stringify(back) === big];"),
      Value::array({true, true}));
}

// Events emitted by the harness must reach every matching listener, and only matching ones.
// Channel messages must arrive once each, in sequence order.
TEST_F(Window, EventsAndChannelsArriveInOrderAndIntact) {
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  // Two listeners are registered for the same event, and the second always throws. The later count
  // shows that a throwing listener does not keep the first one from hearing each event.
  app.eval(
      "window.__got = []; window.__ZOVA_IPC__.listen('test-event', e => window.__got.push(e));"
      "window.__ZOVA_IPC__.listen('test-event', () => { throw new Error('a failing handler'); });"
      "return null;");
  // The payload mixes a closing script tag, both quote kinds, a backslash, U+2028, U+2029 and
  // template-literal syntax. Any of these would end or change a script if pasted into its source
  // unescaped.
  const std::string tricky = "</script><script>alert(1)</script>\"'\\\u2028\u2029${x}";
  // A null "ok" field means the harness accepted the emit request. Only the payload's arrival is
  // checked later, through the page.
  EXPECT_EQ(app.request(Value{{"emit", "test-event"}, {"payload", Value{{"text", tricky}}}})["ok"], nullptr);
  // The same event is sent again, this time aimed at the "main" window by label.
  EXPECT_EQ(app.request(Value{{"emit", "test-event"}, {"payload", 2}, {"window", "main"}})["ok"], nullptr);
  // No listener is registered for "other-event", so this emit must not add a third entry.
  EXPECT_EQ(app.request(Value{{"emit", "other-event"}, {"payload", 3}})["ok"], nullptr);
  Value got;
  // Polling stops once two entries exist. The exact count is checked just after, so a third,
  // wrongly delivered event would still fail the test.
  eventually([&] {
    got = app.eval("return window.__got");
    return got.is_array() && got.size() >= 2;
  });
  // Exactly two entries means both test-event emits arrived and other-event did not.
  ASSERT_EQ(got.size(), 2u) << got.dump();
  EXPECT_EQ(got[0]["event"], "test-event");
  EXPECT_EQ(got[0]["payload"]["text"], tricky);
  EXPECT_EQ(got[1]["payload"], 2);
  // The event object also carries an `id` field. For the first delivered event it must be 1.
  EXPECT_EQ(got[0]["id"], 1);

  // 300 channel messages from a task: delivered once each, in order, payloads intact.
  Value result = app.eval(
      "const seen = []; const ch = window.__ZOVA_IPC__.channel(m => { seen.push(m); if (m.n === 5) throw 'x'; });"
      "await window.__ZOVA_IPC__.invoke('zova_test_channel', {channel: ch, count: 300});"
      "const end = Date.now() + 30000;"
      "while (seen.length < 300 && Date.now() < end) await new Promise(r => setTimeout(r, 20));"
      "return seen;");
  // The handler throws when n is 5, so receiving all 300 shows that a throwing channel handler
  // does not stop later messages. Inside the page, the loop waits up to 30 s in 20 ms steps before
  // returning what it has.
  ASSERT_TRUE(result.is_array()) << result.dump();
  ASSERT_EQ(result.size(), 300u);
  // Message i must carry n = i and the same escaped-text sample. This checks order and payload in
  // one pass.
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

// The page is served from the program's own scheme. Navigations away from it and pop-ups do
// nothing, and the bridge refuses frames and windows outside its rules.
TEST_F(Window, NavigationStaysOnTheEmbeddedFrontEnd) {
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  // Served byte-exact with its content type.
  Value served = app.eval(
      "const r = await fetch('/index.html'); return [r.status, r.headers.get('content-type'), "
      "await r.text(), location.origin, isSecureContext];");
  // The array holds status, content type, body, origin and secure-context flag, in the order the
  // script built it.
  ASSERT_TRUE(served.is_array()) << served.dump();
  EXPECT_EQ(served[0], 200);
  EXPECT_EQ(served[1], "text/html");
  // The served body must equal the built front end's index file character for character.
  EXPECT_EQ(served[2], read_text(ZOVA_WEB_DIST_INDEX));
  // The page's origin is the custom scheme's localhost origin, not a file or http origin.
  EXPECT_EQ(served[3], "zova://localhost");
  EXPECT_EQ(served[4], true);

  // Both attempts target an http address on the loopback. The page, and the bridge with it, must
  // survive them unchanged.
  app.eval("location.href = 'http://127.0.0.1:9/'; return null;");
  app.eval("window.open('http://127.0.0.1:9/x'); return null;");
  // 700 ms gives a navigation or pop-up time to take effect, if one were allowed, before the
  // address is read.
  std::this_thread::sleep_for(700ms);
  Value where = app.eval("return [location.href, typeof window.__ZOVA_IPC__]");
  EXPECT_EQ(where, Value::array({"zova://localhost/index.html", "object"}));

  // No frame loads, whatever its source, so none can forge a call: each probe reports its load
  // and any answer of the bridge to the page. The page's own message shows the listener works.
  fs::path site = home.path() / "site";
  // The folder serves the http probe page. The other frame kinds build their page inline.
  fs::create_directories(site);
  // KIND stands in for the frame kind. Each probe first reports that it loaded, then calls the
  // message handler directly and reports either the answer or the error as text.
  const std::string probe_script =
      "parent.postMessage({kind: KIND, step: 'loaded'}, '*');"
      "window.webkit.messageHandlers.zova.postMessage({cmd: 'list_games', args: '{}'}).then("
      "r => parent.postMessage({kind: KIND, step: 'bridge', answer: String(r)}, '*'),"
      "e => parent.postMessage({kind: KIND, step: 'bridge', answer: String(e)}, '*'));";
  // Each KIND in the script is replaced by the kind quoted by `js_text`, and the script is wrapped
  // in a minimal HTML document.
  auto probe_page = [&](const std::string& kind) {
    std::string script = probe_script;
    for (auto at = script.find("KIND"); at != std::string::npos; at = script.find("KIND"))
      script.replace(at, 4, js_text(kind));
    return "<!doctype html><p>probe</p><script>" + script + "</script>";
  };
  // Only the http frame loads this file; it is written before the server starts.
  std::ofstream(site / "probe.html") << probe_page("http");
  Child http_server;
  // An empty port means the server did not start, and the assertion below stops the test there.
  std::string port = serve_folder(http_server, site);
  ASSERT_FALSE(port.empty());
  // One way of loading a probe frame, with its kind for the report.
  struct Frame {
    const char* kind;
    std::string setup;  // a script body that sets up the iframe `f`
  };
  // Six sources in all: an http page, data and blob URLs, srcdoc, and srcdoc and blob again under
  // a scripts-only sandbox.
  const Frame frames[] = {
      {"http", "f.src = 'http://127.0.0.1:" + port + "/probe.html';"},
      {"data", "f.src = 'data:text/html,' + encodeURIComponent(PAGE);"},
      {"blob", "f.src = URL.createObjectURL(new Blob([PAGE], {type: 'text/html'}));"},
      {"srcdoc", "f.srcdoc = PAGE;"},
      {"sandboxed srcdoc", "f.sandbox = 'allow-scripts'; f.srcdoc = PAGE;"},
      {"sandboxed blob",
       "f.sandbox = 'allow-scripts'; f.src = URL.createObjectURL(new Blob([PAGE], {type: 'text/html'}));"},
  };
  // Every message posted to the page, including any from the frames, is collected in
  // `window.__frames`.
  app.eval("window.__frames = []; window.addEventListener('message', e => window.__frames.push(e.data)); return null;");
  for (const auto& frame : frames) {
    std::string setup = frame.setup;
    // Each setup holds at most one PAGE, so replacing only the first occurrence is enough. The
    // http setup has none and stays as written.
    if (auto at = setup.find("PAGE"); at != std::string::npos) setup.replace(at, 4, js_text(probe_page(frame.kind)));
    // Each frame is added in its own script run, so the `const f` of one run does not clash with
    // the next.
    app.eval("const f = document.createElement('iframe');" + setup + "document.body.appendChild(f); return null;");
  }
  app.eval("window.postMessage({kind: 'the page itself', step: 'loaded'}, '*'); return null;");
  // The page's own message is there; the frames have had their time to call.
  EXPECT_TRUE(page_becomes(app, "window.__frames.length > 0"));
  // By now the page's own message has arrived, which shows the listener works. The extra 1.5 s
  // gives the frames time to post. A single entry then means no frame even reported "loaded".
  std::this_thread::sleep_for(1500ms);
  EXPECT_JSON_EQ(app.eval("return window.__frames"),
                 Value::array({Value{{"kind", "the page itself"}, {"step", "loaded"}}}));

  // Another label may call the program's commands but no shell command.
  ASSERT_EQ(app.request(Value{{"open", "probe"}, {"url", "index.html#probe"}})["ok"], nullptr);
  // The script returns the ready state only once the bridge object exists, and false before that.
  // So "complete" means a fully loaded page with its bridge.
  eventually([&] {
    return app.eval("return typeof window.__ZOVA_IPC__ === 'object' && document.readyState", "probe") == "complete";
  });
  // A window under the "probe" label may run the program's own commands.
  EXPECT_EQ(app.invoke("window.__ZOVA_IPC__.invoke('list_games')", "probe"), (Value{{"value", Value::array()}}));
  // The same window is refused a shell command.
  EXPECT_EQ(app.invoke("window.__ZOVA_IPC__.invoke('plugin:event|listen')", "probe"),
            (Value{{"error", "Command plugin:event|listen not allowed by ACL"}}));
  // The bridge in the new window reports its own label, not "main".
  EXPECT_EQ(app.eval("return window.__ZOVA_IPC__.label", "probe"), "probe");

  // The overlay label has the shell's queries but not the opener.
  ASSERT_EQ(app.request(Value{{"open", "game-overlay"}, {"url", "index.html#game-overlay"}})["ok"], nullptr);
  // The wait is the same as for the probe window, now under the "game-overlay" label.
  eventually([&] {
    return app.eval("return typeof window.__ZOVA_IPC__ === 'object' && document.readyState", "game-overlay") ==
           "complete";
  });
  // The overlay may query the window state.
  EXPECT_EQ(app.invoke("window.__ZOVA_IPC__.invoke('plugin:window|is_visible')", "game-overlay"),
            (Value{{"value", true}}));
  // The overlay may listen to events; the listen call answers with a number.
  EXPECT_TRUE(app.invoke("window.__ZOVA_IPC__.invoke('plugin:event|listen', {event: 'x'})", "game-overlay")["value"]
                  .is_number());
  // The overlay is refused the opener outright by the ACL, before any check of the URL.
  EXPECT_EQ(app.invoke("window.__ZOVA_IPC__.invoke('plugin:opener|open_url', "
                       "{url: 'https://store.steampowered.com/app/1/'})",
                       "game-overlay"),
            (Value{{"error", "Command plugin:opener|open_url not allowed by ACL"}}));
}

// ---- browsing defaults: the web view's own menu, downloads, the first frames -----------------------

// Every regular file under `root` (relative paths), leaving out the program's own stores and the
// tray icon's folder.
std::vector<std::string> files_under(const fs::path& root) {
  // Paths are kept relative to `root`, so two snapshots of the same home compare directly.
  std::vector<std::string> found;
  // Errors are reported through `ec` instead of thrown, so an entry that vanishes or cannot be
  // read does not end the test with an exception.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    // The comparison is against the whole relative path, so only top-level folders with these
    // names are pruned. A nested "data" folder is still walked. Pruned folders are directories, so
    // they are also never added themselves.
    if (rel == "data" || rel == "cache" || rel == "runtime" || rel == "config" || rel.starts_with("zova-tray-"))
      it.disable_recursion_pending();
    else if (it->is_regular_file() && rel != "launcher.stderr") found.push_back(rel);
  }
  // Listing order follows the directory walk. Two snapshots of an unchanged tree compare equal
  // under `EXPECT_EQ`.
  return found;
}

// The program's own context menu must offer only the entries that fit its target, and it must
// close on Escape.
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
  // The description for failure messages, a script to run first, the pointer's y position and the
  // menu entries expected.
  struct Case {
    const char* what;
    const char* prepare;  // a script body run before the right click
    int y;
    Value expected;
  };
  // The box's rows run 0–40, 40–80, 80–120 and 120–160 px. So y = 20, 60, 100 and 140 hit the
  // middle of the link, the text field, the text paragraph and the empty row.
  const Case cases[] = {
      {"a link", "", 20, Value::array()},
      {"a text field", "document.getElementById('probe-input').focus();", 60,
       Value::array({"cut", "copy", "paste", "select_all"})},
      {"selected text",
       "document.activeElement.blur(); getSelection().selectAllChildren(document.getElementById('probe-text'));", 100,
       Value::array({"copy"})},
      {"the page", "getSelection().removeAllRanges();", 140, Value::array()},
  };
  // An open menu holds the pointer: the page sees it move again only once the menu is gone.
  app.eval("window.__moves = 0; addEventListener('mousemove', () => window.__moves++); return null;");
  // The cases run in order on one page. The text case blurs the field focused by the case before
  // it, and the page case clears the selection the text case made.
  for (const auto& c : cases) {
    app.eval(std::string(c.prepare) + "return null;");
    // A right click at x = 60 and the case's y, through xdotool on the test display.
    run_output({"xdotool", "mousemove", "60", std::to_string(c.y), "click", "3"}, tool_env(x));
    // The harness reports the menu it built as a value with a "context_menu" key. This waits up to
    // `due_limit` for it.
    auto menu = app.wait_for([](const Value& v) { return v.contains("context_menu"); }, due_limit);
    ASSERT_TRUE(menu) << c.what;
    EXPECT_EQ((*menu)["context_menu"], c.expected) << c.what;
    // Escape should close the menu. The loop below checks that it really did.
    run_output({"xdotool", "key", "Escape"}, tool_env(x));
    // `seen` is the page's move count before probing, and `step` alternates the probe's x
    // position.
    int seen = app.eval("return window.__moves").get<int>(), step = 0;
    // The pointer moves every 100 ms to x = 61, then 62, then 61, and so on. A move to the same
    // spot would produce no motion event. A rise in the count shows that the menu no longer holds
    // the pointer.
    ASSERT_TRUE(eventually(
        [&] {
          run_output({"xdotool", "mousemove", std::to_string(61 + step++ % 2), std::to_string(c.y)}, tool_env(x));
          return app.eval("return window.__moves").get<int>() > seen;
        },
        due_limit, std::chrono::milliseconds(100)))
        << c.what << ": the menu stayed open";
  }
}

// No download path in the web view may write a file anywhere under the home.
TEST_F(Window, NothingIsEverDownloaded) {
  fs::path site = home.path() / "site";
  fs::create_directories(site);
  // The file only needs a name a browser would download. Its content is never read.
  std::ofstream(site / "game.zip") << "PK not really a zip";
  Child http_server;
  // The server on the loopback provides an external link to a file.
  std::string port = serve_folder(http_server, site);
  ASSERT_FALSE(port.empty());
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  // The baseline is taken after start-up, so only files written from here on count.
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
    // Every call runs xdotool on the test display, with the given arguments after the program
    // name.
    args.insert(args.begin(), "xdotool");
    run_output(args, tool_env(x));
  };
  // The right click lands on the external link in the first row, 0–40 px.
  xdo({"mousemove", "20", "20", "click", "3"});
  // This pause gives the menu time to open before the keys arrive.
  std::this_thread::sleep_for(300ms);
  // Three Downs and Return choose the third entry of the engine's link menu, as described above.
  xdo({"key", "Down", "Down", "Down", "Return"});
  // Left clicks at y = 60, 100 and 140 hit the own, blob and data links, which all carry a
  // download name.
  for (int y : {60, 100, 140}) xdo({"mousemove", "20", std::to_string(y), "click", "1"});
  // This gives any download two seconds to start and write before the snapshot.
  std::this_thread::sleep_for(2s);
  // An identical file list means no path above wrote anything under the home, outside the pruned
  // stores.
  EXPECT_EQ(files_under(home.path()), before);
  // The clicks also left the page where it was.
  EXPECT_EQ(app.eval("return location.href"), "zova://localhost/index.html");
}

// On a machine with only the POSIX locale, the library's title sort and its collection list still
// put case and accents aside.
TEST_F(Window, TitlesSortCaseAndAccentsAsideUnderThePosixLocale) {
  // The library store lives under the data folder. It is written before launch, so the program
  // reads it at start-up.
  fs::path data = home.path() / "data" / "com.kemro.zova";
  fs::create_directories(data);
  Value library = Value::array();
  // Each game has a title and one collection. The collections include "RPG" and "rpg", which
  // differ only in case.
  const std::vector<std::pair<std::string, std::string>> games = {{"The Witness", "RPG"}, {"half-life 2", "Racing"},
                                                                  {"Éclair", "éclair"},   {"eden", "Arcade"},
                                                                  {"Game 10", "rpg"},     {"game 2", "ábc"}};
  // Game i gets an executable at games/i/start.sh that only exits 0, so every entry points at a
  // real file.
  for (std::size_t i = 0; i < games.size(); ++i) {
    fs::path file = home.path() / "games" / std::to_string(i) / "start.sh";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\nexit 0\n";
    library.push_back(Value{{"id", "game-" + std::to_string(i)},
                            {"title", games[i].first},
                            {"executable", file.string()},
                            {"favorite", false},
                            {"collections", Value::array({games[i].second})}});
  }
  // The whole array is written as one JSON text, the library the program loads at start-up.
  std::ofstream(data / "library.json") << library.dump();
  // The C.UTF-8 locale is forced and LANGUAGE is removed, so the sort cannot borrow a richer
  // locale from the host.
  Launcher app(x, home, {{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}, {"LANGUAGE", std::nullopt}});
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  // The check waits until all six cards are on the page, so the order is read from a complete
  // list.
  ASSERT_TRUE(page_becomes(app, "document.querySelectorAll('.library-card-open').length === 6"));
  // The engine's default locale is printed and added to failure messages, to tell a locale
  // difference apart from a sort fault.
  const std::string locale = app.eval("return new Intl.Collator().resolvedOptions().locale").dump();
  std::printf("the engine's default locale: %s\n", locale.c_str());
  // Case and accents are ignored: "Éclair" sorts as "eclair", ahead of "eden". Numbers compare by
  // value, so "game 2" comes before "Game 10".
  EXPECT_EQ(app.eval("return [...document.querySelectorAll('.library-card-open')].map(b => b.title)"),
            Value::array({"Éclair", "eden", "game 2", "Game 10", "half-life 2", "The Witness"}))
      << "the engine's own locale: " << locale;
  // Options from index 4 on are the collections. "RPG" and "rpg" appear once, as "RPG", and "ábc"
  // sorts with a's ahead of "Arcade".
  EXPECT_EQ(app.eval("return [...document.querySelector('.library-controls select').options].slice(4).map(o => "
                     "o.textContent)"),
            Value::array({"ábc", "Arcade", "éclair", "Racing", "RPG"}))
      << "the engine's own locale: " << locale;
}

TEST_F(Window, FirstFramesAreDark) {
  // The watcher script follows the window titled "ZOVA Launcher" on the test display.
  Child watcher;
  spawn(watcher, {"/usr/bin/python3", std::string(ZOVA_SHELL_TEST_DIR) + "/first_frames.py", "ZOVA Launcher"},
        tool_env(x));
  // The watcher must report "watching" before the program starts, or the earliest frames could be
  // missed.
  ASSERT_EQ(watcher.line(due_limit), "watching");
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  // Frames are recorded for half a second after the page reports ready.
  std::this_thread::sleep_for(500ms);
  ::close(watcher.in);
  // -1 marks the input as already closed.
  watcher.in = -1;
  std::vector<double> shares;
  while (auto l = watcher.line(due_limit)) shares.push_back(std::stod(*l));
  // Each line the watcher printed is read as one number, until `line` returns nothing. At least
  // one value is required.
  ASSERT_FALSE(shares.empty()) << "no frame seen";
  double brightest = *std::max_element(shares.begin(), shares.end());
  // The largest value must stay below 0.2. The count and the first value are added to help read a
  // failure.
  EXPECT_LT(brightest, 0.2) << "a light frame among " << shares.size() << "; the first: " << shares.front();
}

TEST_F(Window, OpenerHandsAllowedUrlsToTheDesktopAndTheLinkScriptUsesIt) {
  // A URL recorder as the desktop's http(s) handler.
  fs::path log = home.path() / "opened.txt";
  // The desktop's application and default-handler lookup is aimed at these folders under the test
  // home.
  fs::create_directories(home.path() / "data" / "applications");
  fs::create_directories(home.path() / "config");
  fs::path recorder = home.path() / "rec.sh";
  // It also notes the script compiler setting the shell gives its web process only.
  fs::path seen_env = home.path() / "opened-env.txt";
  // The recorder appends its URL argument to the log, then appends the value of JSC_useDFGJIT, or
  // "unset", to the second file.
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n"
                          << "printf '%s\\n' \"${JSC_useDFGJIT-unset}\" >> '" << seen_env.string() << "'\n";
  // Read, write and run rights for the owner only, enough to launch the script.
  fs::permissions(recorder, fs::perms::owner_all);
  // `%u` passes the single URL to the recorder. The MimeType line claims both http and https.
  std::ofstream(home.path() / "data" / "applications" / "rec.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  // The recorder becomes the default for both schemes.
  std::ofstream(home.path() / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=rec.desktop\nx-scheme-handler/http=rec.desktop\n";
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  // An opener call on a listed host resolves with null. Its URL should be the first line of the
  // log.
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
  // Three openings, each noted in both files (the log first).
  auto lines_of = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  // Polling stops once three openings are logged in both files. The log is written first, so the
  // second file is checked too.
  eventually([&] { return lines_of(read_text(log)) >= 3 && lines_of(read_text(seen_env)) >= 3; });
  // The extra half second lets any unwanted fourth opening arrive before the log is read.
  std::this_thread::sleep_for(500ms);
  std::string opened;
  opened = read_text(log);
  std::vector<std::string> lines;
  std::istringstream in(opened);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The openings may finish in any order, so the lines are sorted before comparing. Only app/2 (a
  // new-window link) and app/3 (Ctrl-click) join the direct call.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"https://store.steampowered.com/app/1091500/",
                                             "https://store.steampowered.com/app/2/",
                                             "https://store.steampowered.com/app/3/"}))
      << opened;
  // Three "unset" lines show that the opened program does not inherit the setting the web process
  // gets.
  EXPECT_EQ(read_text(seen_env), "unset\nunset\nunset\n");
  EXPECT_EQ(app.eval("return location.href"), "zova://localhost/index.html");
  // The web process, a descendant of the program, runs without the optimising script tiers.
  std::map<pid_t, pid_t> parent_of;
  std::vector<pid_t> web;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // Entries that are not numbers, such as "self", parse to 0 and are skipped.
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::string stat = read_text(entry.path() / "stat");
    // The command name in stat sits in parentheses and may itself contain spaces or ')'. So the
    // fields are read from after the last ')' and its following space: state first, then the
    // parent's pid.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    parent_of[pid] = ppid;
    // The command line of each process is searched for the web process name.
    if (read_text(entry.path() / "cmdline").find("WebKitWebProcess") != std::string::npos) web.push_back(pid);
  }
  // The walk goes up at most 16 parents. A pid missing from the map yields 0, which ends the walk.
  auto below_app = [&](pid_t pid) {
    for (int hops = 0; pid > 1 && hops < 16; ++hops, pid = parent_of[pid])
      if (pid == app.pid()) return true;
    return false;
  };
  int checked = 0;
  for (pid_t pid : web) {
    if (!below_app(pid)) continue;
    std::string environ = read_text(fs::path("/proc") / std::to_string(pid) / "environ");
    // /proc environ entries end in NUL. Requiring the '\0' matches exactly "false", not a longer
    // value beginning with it.
    EXPECT_NE(environ.find(std::string("JSC_useDFGJIT=false") + '\0'), std::string::npos);
    ++checked;
  }
  // At least one web process must belong to this program. Otherwise the loop above checked
  // nothing.
  EXPECT_GE(checked, 1);
}

// ---- start-up --------------------------------------------------------------------------------

TEST_F(Window, StartupWithoutDisplayFailsWith101AndCreatesNothing) {
  // The launcher runs directly, with no display variables and every XDG and temporary path inside
  // the test home. Its stderr goes to `err`.
  Child c;
  fs::path err = home.path() / "err";
  spawn(c, {ZOVA_LAUNCHER_PATH},
        environment_with({{"DISPLAY", std::nullopt},
                          {"WAYLAND_DISPLAY", std::nullopt},
                          {"HOME", home.path().string()},
                          {"XDG_DATA_HOME", (home.path() / "data").string()},
                          {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                          {"XDG_RUNTIME_DIR", runtime.path().string()},
                          {"TMPDIR", home.path().string()}}),
        err.string());
  // Exit code 101 is expected when no display can be opened.
  EXPECT_EQ(c.wait_exit(due_limit), 101);
  // The whole stderr text must be exactly this single line.
  EXPECT_EQ(read_text(err),
            "error while building ZOVA Launcher: failed to initialize GTK: the display cannot be opened\n");
  // Anything left in the home except `err` means the program created files before failing.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(home.path()))
    if (e.path().filename() != "err") left.push_back(e.path().filename().string());
  // `left.front()` sits in the failure message, which is evaluated only when `left` is not empty.
  EXPECT_TRUE(left.empty()) << left.front();
}

// The main window's size, hints, icon and state are checked, then a second start with
// WAYLAND_DISPLAY set, and the desktop entry that start writes.
TEST_F(Window, MainWindowConfigurationAndProgramName) {
  {
    // The block ends this Launcher before the second one starts, so the `find_window` lookup later
    // should see only the second window.
    Launcher app(x, home);
    ASSERT_TRUE(app.ready()) << app.stderr_text();
    // The page sees an inner size of 1360 × 860.
    EXPECT_EQ(app.eval("return [innerWidth, innerHeight, document.title !== undefined]"),
              Value::array({1360, 860, true}));
    std::string id = find_window(x, "ZOVA Launcher");
    ASSERT_FALSE(id.empty());
    // The window manager properties are read with xprop from the window found by its title.
    std::string props = run_output({"xprop", "-id", id, "WM_CLASS", "WM_NORMAL_HINTS", "_NET_WM_ICON"}, tool_env(x));
    EXPECT_NE(props.find("WM_CLASS(STRING) = \"zova-launcher\", \"Zova-launcher\""), std::string::npos) << props;
    // A minimum of 720 × 520 is set, and no maximum size, so the window can grow freely.
    EXPECT_NE(props.find("program specified minimum size: 720 by 520"), std::string::npos) << props;
    EXPECT_EQ(props.find("maximum size"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_ICON(CARDINAL)"), std::string::npos) << props;
    // The harness's state request reports the main window as existing, visible, not minimised and
    // focused.
    EXPECT_EQ(app.request(Value{{"state", "main"}})["ok"],
              Value({{"exists", true}, {"visible", true}, {"minimized", false}, {"focused", true}}));
  }
  TempDir other;
  std::error_code ec;
  // The sandbox marker is recorded before the launch and compared again afterwards.
  const bool sandboxed = fs::exists("/.flatpak-info", ec);
  // A separate home keeps this start from reusing files of the first one. WAYLAND_DISPLAY is set,
  // though empty.
  Launcher wayland(x, other, {{"WAYLAND_DISPLAY", ""}});
  ASSERT_TRUE(wayland.ready()) << wayland.stderr_text();
  std::string id = find_window(x, "ZOVA Launcher");
  std::string props = run_output({"xprop", "-id", id, "WM_CLASS"}, tool_env(x));
  // With WAYLAND_DISPLAY set, the window's class becomes the program's id instead of
  // "zova-launcher".
  EXPECT_NE(props.find("\"com.kemro.zova\", \"Com.kemro.zova\""), std::string::npos) << props;
  // The set-up step gave it its desktop identity: the hidden entry naming this program. A host
  // that marks itself as a Flatpak sandbox (some build containers leave /.flatpak-info at the
  // root) gets none: the program leaves its identity to the sandbox there. Either way, no failure.
  EXPECT_EQ(wayland.request(Value{{"identity_error", true}})["ok"], Value(nullptr));
  // If the marker appeared or vanished during the test, neither branch below applies, so the test
  // is skipped.
  if (fs::exists("/.flatpak-info", ec) != sandboxed) GTEST_SKIP() << "the host's sandbox marker came or went";
  // A sandboxed host must get neither the desktop entry folder nor the copied icon.
  if (sandboxed) {
    EXPECT_FALSE(fs::exists(other.path() / "data" / "applications", ec)) << "a sandbox was given an entry";
    EXPECT_FALSE(fs::exists(other.path() / "data" / "com.kemro.zova" / "desktop-icon.png", ec));
    return;
  }
  std::string entry = read_text(other.path() / "data" / "applications" / "com.kemro.zova.desktop");
  // Exec must hold the canonical path of the test build in double quotes, on a line of its own.
  EXPECT_NE(entry.find("Exec=\"" + fs::canonical(ZOVA_LAUNCHER_TEST_PATH).string() + "\"\n"), std::string::npos)
      << entry;
  // The entry must end with the window class line, followed by the managed marker.
  EXPECT_TRUE(entry.ends_with("\nStartupWMClass=com.kemro.zova\nX-ZOVA-Managed=true\n")) << entry;
}

// ---- file drops --------------------------------------------------------------------------------

TEST_F(Window, FilesDroppedFromAnotherProgramReachThePageAsPaths) {
  // Files dragged in from another X program must reach the page as paths, through enter, over,
  // leave and drop events.
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  // The space in "My Game.zip" checks that paths arrive unescaped.
  fs::path a = home.path() / "My Game.zip", b = home.path() / "other.rar";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  // Each drag event name is stored with its payload, in arrival order.
  app.eval(
      "window.__drops = []; for (const name of ['enter', 'over', 'drop', 'leave'])"
      " window.__ZOVA_IPC__.listen('zova://drag-' + name, e => window.__drops.push([name, e.payload]));"
      "return null;");
  Child source;
  // The drag source is a separate X program offering both files.
  spawn(source, {"/usr/bin/python3", std::string(ZOVA_SHELL_TEST_DIR) + "/drag_source.py", a.string(), b.string()},
        tool_env(x));
  // The drag must not start until the source reports "ready".
  ASSERT_EQ(source.line(due_limit), "ready");
  auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    run_output(args, tool_env(x));
  };
  // Each leg of the drag goes on once the page has heard the one before.
  auto last_is = [&](const char* kind) {
    return page_becomes(app, "window.__drops.at(-1)?.[0] === '" + std::string(kind) + "'");
  };
  // Drag from the source window onto the page in steps, then back off it and onto it again.
  xdo({"mousemove", "1100", "650"});
  xdo({"mousedown", "1"});
  // Ten steps of (−70, −30) end at 400, 350 on the page, 60 ms apart, so the target hears several
  // motions.
  for (int step = 1; step <= 10; ++step) {
    xdo({"mousemove", std::to_string(1100 - step * 70), std::to_string(650 - step * 30)});
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_TRUE(last_is("over"));
  // A jump back to the start leaves the page.
  xdo({"mousemove", "1100", "650"});  // back over the source: the page hears "leave"
  EXPECT_TRUE(last_is("leave"));
  // Five steps of (−140, −60) reach 400, 350 again, so the page hears a second enter.
  for (int step = 1; step <= 5; ++step) {
    xdo({"mousemove", std::to_string(1100 - step * 140), std::to_string(650 - step * 60)});
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_TRUE(last_is("over"));
  // Releasing the button drops both files at 400, 350.
  xdo({"mouseup", "1"});
  EXPECT_TRUE(last_is("drop"));
  Value drops = app.eval("return window.__drops");
  ASSERT_TRUE(drops.is_array() && !drops.empty()) << drops.dump();
  std::vector<std::string> kinds;
  for (const auto& d : drops)
    if (kinds.empty() || kinds.back() != d[0]) kinds.push_back(d[0].get<std::string>());
  // The sequence must include the leave and the second enter, and finish with the drop.
  EXPECT_EQ(kinds, (std::vector<std::string>{"enter", "over", "leave", "enter", "over", "drop"})) << drops.dump();
  const Value paths = Value::array({a.string(), b.string()});
  // Enter and drop carry both paths, in the order given, plus a numeric position. Leave carries
  // null.
  for (const auto& d : drops) {
    if (d[0] == "enter" || d[0] == "drop") {
      EXPECT_EQ(d[1]["paths"], paths) << d.dump();
      EXPECT_TRUE(d[1]["position"]["x"].is_number() && d[1]["position"]["y"].is_number()) << d.dump();
    }
    if (d[0] == "leave") {
      EXPECT_TRUE(d[1].is_null());
    }
  }
  // The drop position is the last point of the second leg: 1100 − 5·140 = 400 and 650 − 5·60 =
  // 350.
  EXPECT_JSON_EQ(drops.back()[1]["position"], (Value{{"x", 400}, {"y", 350}}));
  // The drop neither navigated nor opened the file.
  EXPECT_EQ(app.eval("return location.href"), "zova://localhost/index.html");
}

}  // namespace
