// The real window on the desktop under Xvfb: the tray and close-to-tray, the tray folder, the end
// of the program and the session bus, and Discord Rich Presence following the main window.
#include <gtest/gtest.h>

#include "../bus_fixture.hpp"
#include "../fake_discord.hpp"
#include "window_harness.hpp"

namespace {

using namespace zova_window;

// ---- tray and close-to-tray -------------------------------------------------------------------

// A StatusNotifierWatcher on the test's private bus.
class Watcher {
 public:
  Watcher(bool host_registered, int delay_ms) {
    spawn(child_,
          {"/usr/bin/python3", std::string(ZOVA_SHELL_TEST_DIR) + "/fake_watcher.py",
           host_registered ? "true" : "false", std::to_string(delay_ms)},
          environment_with({}));
    auto l = child_.line(due_limit);
    ready_ = l && *l == "ready";
  }
  bool ready() const { return ready_; }
  // The item's bus name once the program registered its tray icon.
  std::string item() {
    while (auto l = child_.line(due_limit))
      if (l->rfind("item ", 0) == 0) return l->substr(5, l->find(' ', 5) - 5);
    return {};
  }

 private:
  Child child_;
  bool ready_ = false;
};

std::string gdbus(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"gdbus", "call", "--session"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_output(argv, environment_with({}));
}

// Menu entry ids by label, read from the exported menu.
std::map<std::string, std::string> tray_menu(const std::string& item) {
  std::string layout = gdbus({"--dest", item, "--object-path", "/org/ayatana/NotificationItem/zova/Menu", "--method",
                              "com.canonical.dbusmenu.GetLayout", "0", "--", "-1", "[]"});
  std::map<std::string, std::string> ids;
  std::size_t at = 0;
  while ((at = layout.find("{'label': <'", at)) != std::string::npos) {
    auto open = layout.rfind('(', at);
    auto comma = layout.find(',', open);
    std::string id = layout.substr(open + 1, comma - open - 1);
    auto start = at + 12;
    auto end = layout.find("'>", start);
    ids[layout.substr(start, end - start)] = id;
    at = end;
  }
  return ids;
}

void click(const std::string& item, const std::string& id) {
  gdbus({"--dest", item, "--object-path", "/org/ayatana/NotificationItem/zova/Menu", "--method",
         "com.canonical.dbusmenu.Event", id, "clicked", "<0>", "0"});
}

bool main_becomes(Launcher& app, const std::function<bool(const Value&)>& want,
                  std::chrono::milliseconds timeout = due_limit) {
  return window_becomes(app, "main", want, timeout);
}

TEST_F(Window, TrayMenuAndCloseToTrayWithAHost) {
  Watcher watcher(true, 0);
  ASSERT_TRUE(watcher.ready());
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  std::string item = watcher.item();
  ASSERT_FALSE(item.empty()) << app.stderr_text();

  std::string props = gdbus({"--dest", item, "--object-path", "/org/ayatana/NotificationItem/zova", "--method",
                             "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem"});
  EXPECT_NE(props.find("'Id': <'zova'>"), std::string::npos) << props;
  EXPECT_NE(props.find("'Title': <'ZOVA Launcher'>"), std::string::npos) << props;
  auto theme = props.find("'IconThemePath': <'");
  ASSERT_NE(theme, std::string::npos);
  fs::path icon_folder = props.substr(theme + 19, props.find("'>", theme + 19) - theme - 19);
  EXPECT_TRUE(fs::exists(icon_folder / "zova-tray.png"));
  EXPECT_EQ(fs::status(icon_folder).permissions() & fs::perms::all, fs::perms::owner_all);

  auto menu = tray_menu(item);
  ASSERT_EQ(menu.size(), 2u) << props;
  ASSERT_TRUE(menu.count("Open ZOVA Launcher") && menu.count("Quit ZOVA"));

  // Closing hides the window; the program stays.
  ASSERT_EQ(app.request(Value{{"close", "main"}})["ok"], nullptr);
  EXPECT_TRUE(main_becomes(app, [](const Value& s) { return s["exists"] == true && s["visible"] == false; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(app.wait_exit(0ms));

  click(item, menu["Open ZOVA Launcher"]);
  EXPECT_TRUE(main_becomes(app, [](const Value& s) { return s["visible"] == true && s["minimized"] == false; }));

  // Quit passes while a game runs.
  app.request(Value{{"fake_game", "g1"}});
  click(item, menu["Quit ZOVA"]);
  EXPECT_EQ(app.wait_exit(due_limit), 0);
  EXPECT_FALSE(fs::exists(icon_folder)) << "the tray icon folder is removed at exit";
}

TEST_F(Window, CloseWithAHostButNoTrayIconEndsTheProgram) {
  // A host is there, but the icon cannot be built: nothing could show the window again, so
  // closing it must not hide it.
  Watcher watcher(true, 0);
  ASSERT_TRUE(watcher.ready());
  Launcher app(x, home, {{"LD_LIBRARY_PATH", ZOVA_BROKEN_INDICATOR_DIR}});
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  eventually([&] { return app.stderr_text().find("the tray icon could not be created") != std::string::npos; });
  ASSERT_NE(app.stderr_text().find("the tray icon could not be created"), std::string::npos) << app.stderr_text();
  ASSERT_EQ(app.request(Value{{"close", "main"}})["ok"], nullptr);
  EXPECT_EQ(app.wait_exit(due_limit), 0);
}

TEST_F(Window, CloseWithoutTrayHostEndsTheProgram) {
  fs::path install = home.path() / "install";
  write_settings(home.path(), install);
  fs::path archive = make_game_archive(home.path(), "Some_Game.tar.gz");
  Watcher watcher(false, 0);
  ASSERT_TRUE(watcher.ready());
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  ASSERT_FALSE(watcher.item().empty());
  // An archive staged and neither installed nor cancelled: the orderly exit removes it.
  Value staged = app.invoke("window.__ZOVA_IPC__.invoke('prepare_game_archive', {path: " + js_text(archive.string()) +
                            ", title: 'Some Game'})");
  ASSERT_TRUE(staged.contains("value") && staged["value"].is_object()) << staged.dump();
  EXPECT_EQ(staging_folders(install).size(), 1u);
  ASSERT_EQ(app.request(Value{{"close", "main"}})["ok"], nullptr);
  EXPECT_EQ(app.wait_exit(due_limit), 0);
  EXPECT_TRUE(staging_folders(install).empty());
}

TEST_F(Window, HungTrayHostCostsAtMostHalfASecond) {
  // The host hangs far longer than a loaded machine can take to end the program.
  Watcher watcher(true, 20000);
  ASSERT_TRUE(watcher.ready());
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  std::string item = watcher.item();
  ASSERT_FALSE(item.empty());
  auto start = Clock::now();
  ASSERT_EQ(app.request(Value{{"close", "main"}})["ok"], nullptr);
  EXPECT_EQ(app.wait_exit(due_limit), 0);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_GE(took.count(), 450);
  EXPECT_LT(took.count(), 12000) << "the tray host hangs for 20 s";
}

TEST_F(Window, LastWindowClosingWhileAGameRunsIsVetoed) {
  Watcher watcher(false, 0);
  ASSERT_TRUE(watcher.ready());
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  std::string item = watcher.item();
  ASSERT_FALSE(item.empty());
  auto menu = tray_menu(item);
  app.request(Value{{"fake_game", "g1"}});
  ASSERT_EQ(app.request(Value{{"close", "main"}})["ok"], nullptr);
  EXPECT_TRUE(main_becomes(app, [](const Value& s) { return s["exists"] == false; }));
  EXPECT_FALSE(app.wait_exit(700ms)) << "the exit is vetoed while a game runs";
  click(item, menu["Open ZOVA Launcher"]);  // "main" is gone: nothing happens
  EXPECT_TRUE(main_becomes(
      app, [](const Value& s) { return s["exists"] == false; }, 1s));
  click(item, menu["Quit ZOVA"]);
  EXPECT_EQ(app.wait_exit(due_limit), 0);
}

// "Quit ZOVA" while a game runs leaves the game its launch folder; the next start removes the
// folder once the game has ended.
TEST_F(Window, ALaunchFolderLeftByQuittingGoesWithTheNextStartAfterItsGame) {
  Watcher watcher(false, 0);
  ASSERT_TRUE(watcher.ready());
  fs::path where = home.path() / "where", release = home.path() / "release";
  const std::string id = "3c4d5e6f-7081-4293-a4b5-c6d7e8f90a1b";
  write_script_game(home.path(), id, "wait.sh",
                    "echo \"$$ $ZOVA_ACHIEVEMENTS_FILE\" > '" + where.string() + "'\nwhile [ ! -e '" +
                        release.string() + "' ]; do sleep 0.05; done\n");

  pid_t game_pid = 0;
  fs::path folder;
  {
    Launcher app(x, home);
    ASSERT_TRUE(app.ready()) << app.stderr_text();
    std::string item = watcher.item();
    ASSERT_FALSE(item.empty());
    Value launched = app.invoke("window.__ZOVA_IPC__.invoke('launch_game', {id: " + js_text(id) + "})");
    ASSERT_TRUE(launched.contains("value")) << launched.dump();
    eventually([&] { return !read_text(where).empty(); });
    std::istringstream noted(read_text(where));
    fs::path file;
    noted >> game_pid >> file;
    folder = file.parent_path();
    ASSERT_TRUE(fs::is_directory(folder)) << read_text(where);
    click(item, tray_menu(item)["Quit ZOVA"]);
    EXPECT_EQ(app.wait_exit(due_limit), 0);
  }
  EXPECT_TRUE(fs::is_directory(folder)) << "the game still runs";
  std::ofstream(release) << "x";
  eventually([&] { return !fs::exists("/proc/" + std::to_string(game_pid)); });
  ASSERT_FALSE(fs::exists("/proc/" + std::to_string(game_pid))) << "the game did not end";
  EXPECT_TRUE(fs::is_directory(folder)) << "nothing removes it before the next start";

  Launcher again(x, home);
  ASSERT_TRUE(again.ready()) << again.stderr_text();
  eventually([&] { return !fs::exists(folder); });
  EXPECT_FALSE(fs::exists(folder));
}

// ---- the tray folder, the end of the program and the session bus ------------------------------

// The tray icon folders in `tmp` (the program's TMPDIR is the test's home folder).
std::vector<std::string> tray_folders(const fs::path& tmp) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().starts_with("zova-tray-")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Window, TheTrayFolderGoesOnEndSignalsAndWithTheDisplay) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    Launcher app(x, home);
    ASSERT_TRUE(app.ready()) << app.stderr_text();
    ASSERT_EQ(tray_folders(home.path()).size(), 1u) << app.stderr_text();
    ::kill(app.pid(), sig);
    EXPECT_EQ(app.wait_exit(due_limit), 128 + sig) << "it ends by the signal, after its clean-up";
    EXPECT_TRUE(tray_folders(home.path()).empty());
  }
  // The X server goes away, as at a logout.
  auto display = std::make_unique<Xvfb>();
  ASSERT_FALSE(display->display().empty());
  Launcher app(*display, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  ASSERT_EQ(tray_folders(home.path()).size(), 1u);
  display.reset();
  EXPECT_EQ(app.wait_exit(due_limit), 1);
  EXPECT_TRUE(tray_folders(home.path()).empty()) << app.stderr_text();
}

// The start time of a process (field 22 of /proc/<pid>/stat).
std::string start_time(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  return field;
}

TEST_F(Window, StaleTrayFoldersOfEndedRunsAreRemovedAtStart) {
  pid_t gone = -1;
  {
    Child ended;
    spawn(ended, {"/bin/true"}, environment_with({}));
    gone = ended.pid;
    ended.wait_exit(due_limit);
  }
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

  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  auto left = tray_folders(home.path());
  std::vector<std::string> expected{"zova-tray-" + self + "-" + start_time(::getpid()) + "-cccccc",
                                    ended_run + "dddddd", "zova-tray-garbage"};
  if (::geteuid() == 0) expected.push_back(ended_run + "eeeeee");
  std::string own_prefix = "zova-tray-" + std::to_string(app.pid()) + "-" + start_time(app.pid()) + "-";
  auto own = std::find_if(left.begin(), left.end(), [&](const std::string& n) { return n.starts_with(own_prefix); });
  ASSERT_NE(own, left.end()) << "the program's own folder is named after its run";
  left.erase(own);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

// The processes whose command line starts with `program` and whose environment names `display`.
std::vector<pid_t> processes_on_display(const std::string& program, const std::string& display) {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_text(e.path() / "cmdline");
    std::string environment = read_text(e.path() / "environ");
    if (cmdline.starts_with(program) &&
        (std::string(1, '\0') + environment).find(std::string(1, '\0') + "DISPLAY=" + display + '\0') !=
            std::string::npos)
      found.push_back(std::stoi(name));
  }
  return found;
}

// The times the program reported its tray as unavailable.
std::size_t tray_reports(const std::string& errors) {
  std::size_t count = 0;
  for (auto at = errors.find("ZOVA system tray unavailable: "); at != std::string::npos;
       at = errors.find("ZOVA system tray unavailable: ", at + 1))
    ++count;
  return count;
}

// Without a session bus (none in the environment, no socket in the runtime folder) nothing starts
// one for the program or its web engine, and the error stream holds only the program's own lines.
TEST_F(Window, WithoutASessionBusNoBusIsStarted) {
  fs::path runtime_dir = home.path() / "runtime";  // the launcher's XDG_RUNTIME_DIR, without a bus socket
  Launcher app(x, home, {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"NO_AT_BRIDGE", std::nullopt}});
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  EXPECT_EQ(app.invoke("window.__ZOVA_IPC__.invoke('list_games')"), (Value{{"value", Value::array()}}));
  // Give the engine's late bus users (accessibility, the web process) their time.
  std::this_thread::sleep_for(1500ms);
  auto launched = processes_on_display("dbus-launch", x.display());
  EXPECT_TRUE(launched.empty()) << "GIO's X11 autolaunch ran dbus-launch";
  EXPECT_FALSE(fs::exists(runtime_dir / "at-spi")) << "an accessibility bus was started";
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait_exit(due_limit), 128 + SIGTERM);
  // Nothing on the error stream but the program's own lines (the tray's one).
  EXPECT_EQ(foreign_lines(app.stderr_text()), std::vector<std::string>{}) << app.stderr_text();
  EXPECT_EQ(tray_reports(app.stderr_text()), 1u) << app.stderr_text();
  // What a failure left behind goes with the test.
  for (pid_t pid : launched) ::kill(pid, SIGKILL);
  for (const char* program : {"/usr/bin/dbus-daemon", "/usr/libexec/at-spi"})
    for (pid_t pid : processes_on_display(program, x.display())) ::kill(pid, SIGKILL);
}

// Under the Wayland branch, each kind of session bus: with none, with one that takes every
// connection and never says a word (given by its address, or found in the runtime folder), or
// with an address where nothing listens, the window still comes up and the page's commands
// answer; the desktop identity's failure and the overlay shortcut's refusal say that the bus is
// not available, naming no address the program made for itself, and the refusal comes at once
// instead of hanging the button; the error stream holds only the program's own lines, the tray's
// one among them (no library complains about the bus, the web engine's helpers included). On a
// working bus with the portal both succeed.
TEST_F(Window, TheDesktopIdentityAndShortcutOnEachKindOfSessionBus) {
  const std::string unavailable = "The desktop session bus is not available.";
  zova_test::PortalBus bus;
  ASSERT_TRUE(bus.ready());
  enum class Bus { none, silent_address, silent_runtime, refused, working };
  struct Case {
    const char* name;
    Bus kind;
    Value identity_error, shortcut_answer;
  } cases[] = {
      {"no bus", Bus::none, unavailable, Value{{"error", "The desktop shortcut is unavailable. " + unavailable}}},
      {"a silent bus by its address", Bus::silent_address, unavailable,
       Value{{"error", "The desktop shortcut is unavailable. " + unavailable}}},
      {"a silent bus in the runtime folder", Bus::silent_runtime, unavailable,
       Value{{"error", "The desktop shortcut is unavailable. " + unavailable}}},
      {"an address where nothing listens", Bus::refused, unavailable,
       Value{{"error", "The desktop shortcut is unavailable. " + unavailable}}},
      {"a working bus", Bus::working, nullptr, Value{{"value", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir case_home;
    fs::path socket =
        c.kind == Bus::silent_runtime ? case_home.path() / "runtime" / "bus" : case_home.path() / "silent";
    fs::create_directories(socket.parent_path());
    Child listener;
    if (c.kind == Bus::silent_address || c.kind == Bus::silent_runtime) {
      spawn(listener,
            {"/usr/bin/python3", "-c",
             "import socket, sys\n"
             "s = socket.socket(socket.AF_UNIX)\n"
             "s.bind(sys.argv[1]); s.listen(64); print('ready', flush=True)\n"
             "held = []\n"
             "while True: held.append(s.accept())\n",
             socket.string()},
            environment_with({}));
      auto first = listener.line(60s);
      ASSERT_TRUE(first && *first == "ready");
    }
    std::optional<std::string> address;
    if (c.kind == Bus::silent_address || c.kind == Bus::refused) address = "unix:path=" + socket.string();
    if (c.kind == Bus::working) address = bus.address();
    // An empty WAYLAND_DISPLAY counts as a Wayland session (the identity is set up and the shortcut
    // offered); the window itself stays on X11.
    Launcher app(x, case_home, {{"DBUS_SESSION_BUS_ADDRESS", address}, {"WAYLAND_DISPLAY", ""}});
    ASSERT_TRUE(app.ready()) << app.stderr_text();
    EXPECT_EQ(app.invoke("window.__ZOVA_IPC__.invoke('list_games')"), (Value{{"value", Value::array()}}));
    EXPECT_EQ(app.request(Value{{"identity_error", true}})["ok"], c.identity_error);
    // The request's limit only catches a hang.
    EXPECT_EQ(app.request(Value{{"eval",
                                 "try { return {value: await window.__ZOVA_IPC__.invoke("
                                 "'enable_game_overlay_shortcut')}; } catch (e) { return {error: e}; }"},
                                {"window", "main"}},
                          120s)["ok"],
              c.shortcut_answer);
    EXPECT_EQ(app.invoke("window.__ZOVA_IPC__.invoke('game_overlay_context').then((c) => c.shortcut)"),
              (Value{{"value", c.kind == Bus::working ? Value("Ctrl+Alt+O") : Value(nullptr)}}));
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait_exit(30s), 128 + SIGTERM);
    listener.stop();
    std::string errors = app.stderr_text();
    EXPECT_EQ(foreign_lines(errors), std::vector<std::string>{}) << errors;
    EXPECT_EQ(tray_reports(errors), c.kind == Bus::working ? 0u : 1u) << errors;
  }
}

// ---- Discord Rich Presence ---------------------------------------------------------------------

// The SET_ACTIVITY frames the fake Discord got so far: true for an activity, false for null.
std::vector<bool> activities(zova_test::FakeDiscord& peer) {
  std::vector<bool> out;
  for (const auto& f : peer.frames())
    if (f.opcode == 1) out.push_back(f.payload.find(R"("activity":null)") == std::string::npos);
  return out;
}

bool activity_count_reaches(zova_test::FakeDiscord& peer, std::size_t n,
                            std::chrono::milliseconds timeout = due_limit) {
  return peer.wait_until(
      [&](const auto& frames, const auto&) {
        return static_cast<std::size_t>(
                   std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.opcode == 1; })) >= n;
      },
      timeout);
}

TEST_F(Window, DiscordPresenceFollowsTheMainWindow) {
  Child openbox;
  spawn(openbox, {"openbox"}, tool_env(x));
  eventually([&] { return run_output({"wmctrl", "-m"}, tool_env(x)).find("Openbox") != std::string::npos; });
  Watcher watcher(true, 0);
  ASSERT_TRUE(watcher.ready());
  fs::create_directories(home.path() / "runtime");
  zova_test::FakeDiscord peer(home.path() / "runtime" / "discord-ipc-0");
  write_settings(home.path(), home.path() / "games", true);
  // The page takes the application id from the API's health answer; this test owns the API so
  // that no other run's server (or none at all) decides it halfway through.
  FakeApi api(true);
  ASSERT_TRUE(api.listening());
  Launcher app(x, home);
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  std::string item = watcher.item();
  ASSERT_FALSE(item.empty());
  app.eval(
      "window.__discord = []; window.__ZOVA_IPC__.listen('discord-activity-changed', "
      "e => window.__discord.push(e.payload)); return null;");
  std::string id = find_window(x, "ZOVA Launcher");
  ASSERT_FALSE(id.empty());

  // The page reports the application id from the API's health answer.
  ASSERT_TRUE(activity_count_reaches(peer, 1)) << app.stderr_text();
  ASSERT_EQ(activities(peer), std::vector<bool>{true}) << app.stderr_text();
  EXPECT_EQ(peer.frames()[0].payload, R"({"client_id":"112233445566778899","v":1})");

  // Minimised: cleared; restored: shown again.
  run_output({"xdotool", "windowminimize", id}, tool_env(x));
  ASSERT_TRUE(activity_count_reaches(peer, 2));
  run_output({"xdotool", "windowactivate", id}, tool_env(x));
  ASSERT_TRUE(activity_count_reaches(peer, 3));
  // The focus on another window: cleared; back: shown.
  ASSERT_EQ(app.request(Value{{"open", "probe"}, {"url", "index.html"}})["ok"], nullptr);
  ASSERT_TRUE(activity_count_reaches(peer, 4));
  run_output({"xdotool", "windowactivate", id}, tool_env(x));
  ASSERT_TRUE(activity_count_reaches(peer, 5));
  // Closed to the tray: cleared; opened from the tray: shown.
  ASSERT_EQ(app.request(Value{{"close", "main"}})["ok"], nullptr);
  ASSERT_TRUE(activity_count_reaches(peer, 6));
  click(item, tray_menu(item)["Open ZOVA Launcher"]);
  ASSERT_TRUE(activity_count_reaches(peer, 7));
  std::this_thread::sleep_for(300ms);

  EXPECT_EQ(activities(peer), (std::vector<bool>{true, false, true, false, true, false, true}));
  EXPECT_EQ(peer.connections().size(), 1u) << "hiding keeps the connection";
  EXPECT_EQ(app.request(Value{{"state", "main"}})["ok"],
            Value({{"exists", true}, {"visible", true}, {"minimized", false}, {"focused", true}}));
  Value flips;
  eventually([&] {
    flips = app.eval("return window.__discord");
    return flips.size() >= 7;
  });
  EXPECT_EQ(flips, Value::array({true, false, true, false, true, false, true}));
  EXPECT_EQ(app.invoke("window.__ZOVA_IPC__.invoke('discord_activity_accepted')"), Value({{"value", true}}));
}

}  // namespace
