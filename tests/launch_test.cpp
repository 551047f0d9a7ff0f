// Launching games: real processes (the compiled fake game, fake runtimes as scripts), a real
// library file and the real session tracker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "bus_fixture.hpp"
#include "game_overlay.hpp"
#include "headless_driver.hpp"
#include "lib.hpp"
#include "library.hpp"
#include "prerequisites.hpp"
#include "session_host.hpp"
#include "store_helpers.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace lib = launcher_lib::library;
namespace go = launcher_lib::game_overlay;
using launcher_lib::json::Value;

// Game id used by most tests. WindowsGamesThroughWine launches the upper-case form of it and
// expects this lower-case text in the prefix path.
const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The lines of a report ("key=value"), in order.
using Report = std::vector<std::pair<std::string, std::string>>;

// Polls every 10 ms, for at most `limit`, until the file exists. It then splits each line at its
// first '=' into key and value, keeping the order of the lines and dropping lines that have no
// '='.
Report read_report(const fs::path& path, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  Report out;
  std::istringstream in(zova_test::read_text(path));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // Only the first '=' splits, so "env=PATH=/usr/bin" gives key "env" and value "PATH=/usr/bin".
    if (eq != std::string::npos) out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}
// Returns every value of a repeated key, such as "arg" or "env", in report order.
std::vector<std::string> values(const Report& r, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r)
    if (k == key) out.push_back(v);
  return out;
}
std::string value(const Report& r, const std::string& key) {
  auto v = values(r, key);
  return v.empty() ? std::string("<none>") : v.front();
}
// The environment entries of a report whose name is `name` (values only).
std::vector<std::string> env_values(const Report& r, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : values(r, "env"))
    if (e.rfind(name + "=", 0) == 0) out.push_back(e.substr(name.size() + 1));
  return out;
}
// Reads the mask as hexadecimal, where bit sig-1 stands for signal sig. Mask "4002" has bits 1 and
// 14 set, so signals 2 and 15 count as in it.
bool signal_in(const std::string& hex_mask, int sig) { return (std::stoull(hex_mask, nullptr, 16) >> (sig - 1)) & 1; }

// The title is "Game " plus the first four characters of the id, which is why a session error
// later reads "Game 0f8f". catalogId is added only when a catalog value is given.
Value library_entry(const std::string& id, const fs::path& exe, std::optional<std::string> catalog = std::nullopt) {
  Value g{{"id", id}, {"title", "Game " + id.substr(0, 4)}, {"executable", exe.native()}};
  if (catalog) g["catalogId"] = *catalog;
  return g;
}

// A fake runtime: logs its arguments, folder, pid and environment, then sleeps like a game.
void runtime_script(const fs::path& p) {
  // $0 is logged as the first arg, so a runtime's own path leads the arg list. exec keeps the
  // logged pid for the sleeping process, which lets TearDown's group kill reach it.
  fs::create_directories(p.parent_path());
  zova_test::write_text(p,
                        "#!/bin/sh\n"
                        "{ for a in \"$0\" \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
                        "  printf 'cwd=%s\\npid=%s\\n' \"$(pwd -P)\" \"$$\"\n"
                        "  env | sed 's/^/env=/'; } > \"$FAKE_GAME_REPORT.part\"\n"
                        "mv \"$FAKE_GAME_REPORT.part\" \"$FAKE_GAME_REPORT\"\n"
                        "exec sleep \"${FAKE_GAME_SLEEP:-1}\"\n");
  // Without execute bits the launcher could not start the script as a runtime.
  fs::permissions(p, fs::perms(0755));
}
// 68 bytes: "MZ", the PE header offset 64 at 0x3C, "PE\0\0" at 64.
void windows_program(const fs::path& p, fs::perms mode = fs::perms(0644)) {
  // The default mode 0644 leaves the file non-executable. WindowsGamesThroughWine passes 0755 to
  // show that the header, not the execute bits, marks a Windows program.
  std::string b(68, '\0');
  // Every byte not set here stays zero, so the two zero bytes after "PE" come from the initial
  // fill.
  b[0] = 'M', b[1] = 'Z', b[0x3C] = 64, b[64] = 'P', b[65] = 'E';
  fs::create_directories(p.parent_path());
  zova_test::write_text(p, b);
  fs::permissions(p, mode);
}

// ---- in-process launches -----------------------------------------------------------------------------

class Launch : public ::testing::Test {
 protected:
  // Every path the launcher consults is aimed into the temporary directory through app.env, not
  // the test process's own environment. PATH starts with dir/bin so runtime scripts placed there
  // are found first. A 30-second game sleep keeps the game alive for the whole test unless a test
  // lowers it.
  void SetUp() override {
    fs::create_directories(dir.path() / "home");
    fs::create_directories(tmp());
    // Session events go to this host, which tests read through events() and wait_until.
    app.host = &host;
    app.env.set("HOME", (dir.path() / "home").native());
    app.env.set("XDG_DATA_HOME", (dir.path() / "data").native());
    app.env.set("PATH", (dir.path() / "bin").native() + ":/usr/bin:/bin");
    app.env.set("TMPDIR", tmp().native());
    app.env.set("FAKE_GAME_REPORT", report_path().native());
    app.env.set("FAKE_GAME_SLEEP", "30");
    // A short poll interval lets session tracking notice a game's end quickly.
    app.overlay.session.poll = 50ms;
  }
  // Kills the game's whole process group through the negative pid, so no game outlives its test.
  // It then waits up to 1000 × 10 ms for tracking threads to finish before app is destroyed.
  void TearDown() override {
    // If the game is active but its report has not appeared, read_report waits up to its 5-second
    // limit here.
    if (go::active(app) || fs::exists(report_path())) {
      auto pid = value(read_report(report_path()), "pid");
      if (pid != "<none>") ::kill(-std::stoi(pid), SIGKILL);
    }
    for (int i = 0; i < 1000 && app.overlay.tracking_threads > 0; ++i) std::this_thread::sleep_for(10ms);
  }

  fs::path tmp() const { return dir.path() / "tmp"; }
  // Holds library.json, settings.json, library.lock and the prefixes folder for the in-process
  // launches.
  fs::path data() const { return dir.path() / "data/com.kemro.zova"; }
  fs::path report_path() const { return dir.path() / "report"; }
  fs::path game_dir() const { return dir.path() / "games/Native Game"; }

  void save_library(const std::vector<Value>& games) {
    fs::create_directories(data());
    Value list = Value::array();
    for (const auto& g : games) list.push_back(g);
    zova_test::write_text(data() / "library.json", list.dump(2));
  }
  void save_settings(const Value& settings) {
    fs::create_directories(data());
    zova_test::write_text(data() / "settings.json", settings.dump());
  }
  // The folder name contains a space, so every launch also exercises paths with spaces.
  // overwrite_existing lets a test call this more than once.
  fs::path native_game() {
    fs::create_directories(game_dir());
    fs::copy_file(FAKE_GAME_PATH, game_dir() / "game.x86_64", fs::copy_options::overwrite_existing);
    return game_dir() / "game.x86_64";
  }
  // `steam` is only the fallback app id, since the catalog id wins when it parses. `share` ends up
  // as share_title on the running entry.
  std::expected<lib::LaunchResult, std::string> launch(const std::string& id, std::optional<std::uint32_t> steam = {},
                                                       bool share = false) {
    return lib::launch_game(app, id, steam, share);
  }
  // Used to prove that refused launches leave no "zova-" folder under the temporary directory.
  std::vector<fs::path> launch_folders() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp()))
      if (e.path().filename().native().rfind("zova-", 0) == 0) out.push_back(e.path());
    return out;
  }

  // Members are destroyed in reverse order, so app goes before the host it points to, and the
  // directory goes last.
  zova_test::TempDir dir;
  zova_test::SessionHost host;
  launcher_lib::App app;
};

TEST_F(Launch, ANativeGameStartsCleanInItsOwnGroup) {
  // The catalog "steam:570" is set against the argument 730 below, to show which one wins.
  save_library({library_entry(uuid, native_game(), "steam:570")});
  // A stale achievements path must be replaced, while WINEPREFIX must pass through untouched for a
  // native game.
  app.env.set("ZOVA_ACHIEVEMENTS_FILE", "/stale/achievements.json");
  app.env.set("WINEPREFIX", "/kept/for/native/games");
  // What the launcher itself carries must not reach the game: a descriptor without close-on-exec,
  // blocked and ignored signals.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  // Blocked signals and ignored dispositions are inherited through fork and exec, so the launcher
  // itself must reset them for the game.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  auto old_int = std::signal(SIGINT, SIG_IGN);
  auto result = launch(uuid, 730, true);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::signal(SIGPIPE, old_pipe);
  std::signal(SIGINT, old_int);
  ::close(leaked);
  ASSERT_TRUE(result) << result.error();

  auto r = read_report(report_path());
  // Exactly one argument, the executable path as argv[0], and nothing added.
  EXPECT_EQ(values(r, "arg"), std::vector<std::string>{(game_dir() / "game.x86_64").native()});
  EXPECT_EQ(value(r, "cwd"), game_dir().native());
  // pgid equal to pid means the game leads its own process group, which TearDown's group kill
  // relies on.
  EXPECT_EQ(value(r, "pgid"), value(r, "pid"));
  // A new group but not a new session: the game keeps the test's session id.
  EXPECT_EQ(value(r, "sid"), std::to_string(::getsid(0)));
  // Only descriptors 0 to 2 remain, all on /dev/null, so the leaked descriptor did not reach the
  // game.
  EXPECT_EQ(values(r, "fd"), (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
  EXPECT_EQ(std::stoull(value(r, "SigBlk"), nullptr, 16), 0u);
  // SIGHUP and SIGTERM are checked as well, though only SIGPIPE and SIGINT were ignored here.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) EXPECT_FALSE(signal_in(value(r, "SigIgn"), sig)) << sig;

  auto achievements = env_values(r, "ZOVA_ACHIEVEMENTS_FILE");
  ASSERT_EQ(achievements.size(), 1u);
  // The achievements file sits in a fresh folder directly under TMPDIR, with mode 0700 and the
  // name achievements.json.
  fs::path folder = fs::path(achievements[0]).parent_path();
  EXPECT_EQ(folder.parent_path(), tmp());
  EXPECT_EQ(fs::path(achievements[0]).filename(), "achievements.json");
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(env_values(r, "WINEPREFIX"), std::vector<std::string>{"/kept/for/native/games"});

  // The answer and the library file carry lastPlayedAt; the running list has the game.
  EXPECT_FALSE(result->activityError);
  ASSERT_EQ(result->games.size(), 1u);
  ASSERT_TRUE(result->games[0].lastPlayedAt);
  // Above a fixed lower bound, so a real timestamp was stored rather than zero.
  EXPECT_GT(*result->games[0].lastPlayedAt, 1700000000u);
  // The answer's timestamp must also be found, as text, in the rewritten library file.
  EXPECT_NE(zova_test::read_text(data() / "library.json")
                .find("\"lastPlayedAt\": " + std::to_string(*result->games[0].lastPlayedAt)),
            std::string::npos);
  auto listed = go::snapshot(app);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].steamAppId, 570u);  // the catalog id wins over the argument
  // The `share` argument true arrives as share_title.
  EXPECT_EQ(app.overlay.running[0].share_title, true);

  // A second launch of the same game is refused and does not touch the library.
  auto before = zova_test::read_text(data() / "library.json");
  EXPECT_EQ(launch(uuid).error(), "This game is already running.");
  EXPECT_EQ(zova_test::read_text(data() / "library.json"), before);

  // Stopping it ends the session, and its folder goes with it.
  ASSERT_TRUE(go::stop_game(app, uuid));
  ASSERT_TRUE(host.wait_until(zova_test::session_over));
  // Folder removal can trail the session's end, so this polls for up to 100 × 10 ms.
  for (int i = 0; i < 100 && fs::exists(folder); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Launch, TemporaryFolderRules) {
  save_library({library_entry(uuid, native_game())});
  app.env.set("ZOVA_ACHIEVEMENTS_FILE", "/stale/achievements.json");
  // A zero sleep lets each game end at once, so the same id can be launched again in the next
  // round.
  app.env.set("FAKE_GAME_SLEEP", "0");
  struct Case {
    std::optional<std::string> tmpdir;
    std::string folder_parent;  // empty: no folder and no variable
  };
  const Case cases[] = {
      {(dir.path() / "missing").native(), ""},  // absolute but missing: no folder, stale value removed
      {"relative/tmp", "/tmp"},                 // relative: never against the launcher's folder
      {"", "/tmp"},
      {std::nullopt, "/tmp"},
  };
  for (const auto& c : cases) {
    // nullopt removes TMPDIR entirely and "" sets it empty; both cases fall back to /tmp.
    if (c.tmpdir) app.env.set("TMPDIR", *c.tmpdir);
    else app.env.remove("TMPDIR");
    // Removing the old report makes read_report wait for this round's game.
    fs::remove(report_path());
    auto result = launch(uuid);
    ASSERT_TRUE(result) << result.error();
    auto r = read_report(report_path());
    auto vars = env_values(r, "ZOVA_ACHIEVEMENTS_FILE");
    if (c.folder_parent.empty()) {
      EXPECT_TRUE(vars.empty()) << ::testing::PrintToString(vars);
    } else {
      ASSERT_EQ(vars.size(), 1u);
      EXPECT_EQ(fs::path(vars[0]).parent_path().parent_path(), c.folder_parent);
    }
    // Waits for the previous game's tracking to finish before the next round.
    for (int i = 0; i < 1000 && app.overlay.tracking_threads > 0; ++i) std::this_thread::sleep_for(10ms);
  }
}

TEST_F(Launch, RefusalsStartNothingAndLeaveNoFolder) {
  fs::path exe = native_game();
  // "Moved" holds an identical copy. Once "Linked" is replaced by a symlink to it, the stored path
  // still reaches a file, but only through a link, which the launcher refuses.
  fs::path moved = dir.path() / "games/Moved";
  fs::create_directories(moved);
  fs::copy_file(FAKE_GAME_PATH, moved / "game.x86_64");
  fs::create_directories(dir.path() / "games/Linked");
  fs::path through_link = dir.path() / "games/Linked/game.x86_64";
  fs::copy_file(FAKE_GAME_PATH, through_link);

  // Exec fails with ENOENT (os error 2) because the named interpreter does not exist.
  fs::path no_interpreter = game_dir() / "broken.sh";
  zova_test::write_text(no_interpreter, "#!/nonexistent/interp\n");
  fs::permissions(no_interpreter, fs::perms(0755));
  // There is no "#!" line and no binary header, so exec fails with ENOEXEC (os error 8).
  fs::path no_header = game_dir() / "plain";
  zova_test::write_text(no_header, "echo not a program\n");
  fs::permissions(no_header, fs::perms(0755));

  // A Windows entry whose id is not a UUID is refused for its id.
  // ANativeGameWithAnIdThatIsNoUuidStarts shows a native game with such an id still starts.
  const std::string windows_id = "not-a-uuid";
  windows_program(game_dir() / "Win.exe");
  // The uuid entry points to the same Windows program, but no settings file names a runtime, so it
  // gets the runtime message.
  save_library({library_entry("missing", game_dir() / "gone.x86_64"), library_entry("linked", through_link),
                library_entry("interp", no_interpreter), library_entry("header", no_header),
                library_entry(windows_id, game_dir() / "Win.exe"), library_entry(uuid, game_dir() / "Win.exe")});
  // The folder of "linked" now runs through a symbolic link to another place.
  fs::remove_all(dir.path() / "games/Linked");
  fs::create_directory_symlink(moved, dir.path() / "games/Linked");

  const std::pair<std::string, std::string> cases[] = {
      {"nope", "This game is no longer in your library."},
      {"missing", "Could not access the executable: No such file or directory (os error 2)"},
      {"linked", "The executable path changed. Choose the game again before launching."},
      {"interp", "Could not start the game: No such file or directory (os error 2)"},
      {"header", "Could not start the game: Exec format error (os error 8)"},
      {windows_id, "Invalid library game ID."},
      {uuid, "Choose a compatibility runtime in Profile \xe2\x86\x92 Settings to play this Windows game."},
  };
  // After all the refusals the library bytes are unchanged, no launch folder exists, nothing is
  // tracked and the host saw no event.
  auto before = zova_test::read_text(data() / "library.json");
  for (const auto& [id, text] : cases) {
    auto r = launch(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), text) << id;
  }
  EXPECT_EQ(zova_test::read_text(data() / "library.json"), before);
  EXPECT_TRUE(launch_folders().empty());
  EXPECT_FALSE(go::active(app));
  EXPECT_TRUE(host.events().empty());
}

TEST_F(Launch, ANativeGameWithAnIdThatIsNoUuidStarts) {
  save_library({library_entry("plain-id", native_game())});
  ASSERT_TRUE(launch("plain-id"));
}

TEST_F(Launch, WindowsGamesThroughWine) {
  // dir/bin leads PATH, but the runtime is chosen by the full path in runtimeId.
  runtime_script(dir.path() / "bin/wine");
  windows_program(game_dir() / "Game.exe", fs::perms(0755));  // execute bits do not make it native
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  save_library({library_entry(upper, game_dir() / "Game.exe")});
  save_settings({{"runtimeId", "wine:" + (dir.path() / "bin/wine").native()}});
  // The prefix below uses the lower-case id, so the upper-case id is normalised before it forms
  // the path.
  auto result = launch(upper);
  ASSERT_TRUE(result) << result.error();
  auto r = read_report(report_path());
  // The runtime is started with the program as its only argument, in the program's folder.
  EXPECT_EQ(values(r, "arg"),
            (std::vector<std::string>{(dir.path() / "bin/wine").native(), (game_dir() / "Game.exe").native()}));
  EXPECT_EQ(value(r, "cwd"), game_dir().native());
  // Each game gets its own prefix per runtime kind, created before start: prefixes/<uuid>/wine.
  fs::path prefix = data() / "prefixes" / uuid / "wine";
  EXPECT_EQ(env_values(r, "WINEPREFIX"), std::vector<std::string>{prefix.native()});
  EXPECT_TRUE(fs::is_directory(prefix));
  EXPECT_EQ(env_values(r, "ZOVA_ACHIEVEMENTS_FILE").size(), 1u);
}

TEST_F(Launch, WindowsGamesThroughProtonAndUmu) {
  // For a Proton runtime, umu-run from PATH is started with PROTONPATH naming the Proton folder;
  // the proton script itself does not run.
  runtime_script(dir.path() / "bin/umu-run");
  fs::path proton = dir.path() / "data/Steam/compatibilitytools.d/GE-Proton9";
  runtime_script(proton / "proton");
  windows_program(game_dir() / "Game.exe");
  save_library({library_entry(uuid, game_dir() / "Game.exe")});
  save_settings({{"runtimeId", "proton:" + proton.native()}});
  // These three launcher variables must not reach umu-run as set. Two are removed and GAMEID is
  // overwritten with "umu-default".
  app.env.set("UMU_NO_PROTON", "1");
  app.env.set("PROTON_VERB", "run");
  app.env.set("GAMEID", "stale");
  auto result = launch(uuid);
  ASSERT_TRUE(result) << result.error();
  auto r = read_report(report_path());
  EXPECT_EQ(values(r, "arg"),
            (std::vector<std::string>{(dir.path() / "bin/umu-run").native(), (game_dir() / "Game.exe").native()}));
  EXPECT_EQ(env_values(r, "PROTONPATH"), std::vector<std::string>{proton.native()});
  EXPECT_EQ(env_values(r, "GAMEID"), std::vector<std::string>{"umu-default"});
  EXPECT_TRUE(env_values(r, "UMU_NO_PROTON").empty());
  EXPECT_TRUE(env_values(r, "PROTON_VERB").empty());
  // The Proton prefix is kept separate from the Wine one for the same game.
  EXPECT_EQ(env_values(r, "WINEPREFIX"), std::vector<std::string>{(data() / "prefixes" / uuid / "proton").native()});
}

TEST_F(Launch, TheUpdateGate) {
  save_library({library_entry(uuid, native_game())});
  {
    // With an update lock and an installation begun, launches are refused with the "finish
    // updating" text.
    auto lock = app.update.lock_pending();
    auto install = app.update.begin_install();
    EXPECT_EQ(launch(uuid).error(), "Wait for ZOVA to finish updating before starting a game.");
    install.succeeded();
  }
  // After the installation has succeeded and its scope has ended, launches are refused until a
  // restart.
  EXPECT_EQ(launch(uuid).error(), "Wait for ZOVA to restart before starting a game.");
  EXPECT_FALSE(go::active(app));
}

TEST_F(Launch, AnInstallationWaitsForTheLaunchInProgress) {
  // A launch holds its ticket while it waits for the library lock; the installation waits for it.
  save_library({library_entry(uuid, native_game())});
  app.env.set("FAKE_GAME_SLEEP", "0");
  // Holding an exclusive flock on library.lock stalls the launcher thread inside launch, after it
  // has taken its ticket.
  int lock_fd = ::open((data() / "library.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
  std::thread launcher([&] { EXPECT_TRUE(launch(uuid)); });
  while (app.update.launches_in_progress() == 0) std::this_thread::sleep_for(5ms);
  std::atomic<bool> installed{false};
  std::thread installer([&] {
    auto lock = app.update.lock_pending();
    auto gate = app.update.begin_install();
    installed = true;
  });
  // 200 ms gives the installer time to get in if it were not held back by the launch in progress.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(installed);
  // With an installation waiting, a new launch is refused at once, while the launch that already
  // holds its ticket is left to go on.
  EXPECT_EQ(launch(uuid).error(), "Wait for ZOVA to finish updating before starting a game.");
  ::close(lock_fd);  // the first launch goes on, starts its game and lets the installation in
  launcher.join();
  installer.join();
  EXPECT_TRUE(installed);
}

TEST(LaunchSteamId, CatalogIdThenArgument) {
  struct Case {
    std::optional<std::string> catalog;
    std::optional<std::uint32_t> given;
    std::optional<std::uint32_t> expected;
  };
  // Only the exact prefix "steam:" counts, followed by an optional '+' and digits, which must fit
  // in 32 bits. 4294967295 is the largest such value. Anything else falls back to `given`, except
  // "steam:0", which yields none.
  const Case cases[] = {
      {"steam:570", 730, 570},
      {"steam:+570", 730, 570},
      {"steam:000000000000000000570", 730, 570},  // leading zeros, never refused on length
      {"steam:4294967295", 730, 4294967295u},
      {"steam:4294967296", 730, 730},  // does not fit: falls back
      {"steam:abc", 730, 730},
      {"steam:-5", 730, 730},
      {"steam: 5", 730, 730},
      {"steam:", 730, 730},
      {"steam:+", 730, 730},
      {"steam:0", 730, std::nullopt},  // 0: none, no fallback
      {"Steam:570", 730, 730},
      {std::nullopt, 0, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"other", 10, 10},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lib::launch_steam_app_id(c.catalog, c.given), c.expected) << c.catalog.value_or("<none>");
}

// ---- through zova-headless ---------------------------------------------------------------------------

TEST(LaunchHeadless, TheWholeRoadOfALaunch) {
  // Runs the headless program as a child, speaking JSON lines on its standard input and output.
  zova_test::TempDir dir;
  fs::path game = dir.path() / "Game/game.x86_64";
  fs::create_directories(game.parent_path());
  fs::copy_file(FAKE_GAME_PATH, game);
  // The fake game is pointed at this list through FAKE_GAME_ACHIEVEMENTS; read_local_game_unlocks
  // later returns its entry.
  zova_test::write_text(dir.path() / "unlocks.json", R"([{"id":"first-win","name":"First win"}])");
  fs::path report = dir.path() / "report";
  // A stale achievements variable and a duplicated variable in the launcher's own environment.
  zova_test::Headless h({"ZOVA_ACHIEVEMENTS_FILE=/stale", "FAKE_GAME_REPORT=" + report.native(),
                         "FAKE_GAME_ACHIEVEMENTS=" + (dir.path() / "unlocks.json").native(), "FAKE_GAME_SLEEP=0.5",
                         "DUP=first", "DUP=second", "TMPDIR=" + dir.path().native()});
  fs::create_directories(h.data_dir());
  zova_test::write_text(h.data_dir() / "library.json", Value::array({library_entry(uuid, game, "steam:570")}).dump());

  // Reads until a game-sessions-changed event with an empty payload, which marks the session's
  // end. An empty line means output stopped and fails the test.
  h.send(R"({"id":1,"cmd":"launch_game","args":{"id":")" + uuid + R"("}})");
  std::vector<Value> lines;
  for (;;) {
    auto line = h.read_line();
    ASSERT_FALSE(line.empty());
    auto v = launcher_lib::json::parse(line);
    ASSERT_TRUE(v);
    lines.push_back(*v);
    if (v->contains("event") && (*v)["event"] == "game-sessions-changed" && (*v)["payload"].empty()) break;
  }
  // The list with the game goes out before the answer; then "saving", then the empty list.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0]["event"], "game-sessions-changed");
  EXPECT_EQ(lines[0]["payload"][0]["steamAppId"], 570);
  EXPECT_EQ(lines[0]["payload"][0]["phase"], "playing");
  EXPECT_EQ(lines[1]["id"], 1);
  EXPECT_EQ(lines[1]["ok"]["activityError"], nullptr);
  EXPECT_EQ(lines[2]["payload"][0]["phase"], "saving");

  auto r = read_report(report);
  // Of the two DUP entries, only the first reaches the game.
  EXPECT_EQ(env_values(r, "DUP"), std::vector<std::string>{"first"});
  auto achievements = env_values(r, "ZOVA_ACHIEVEMENTS_FILE");
  ASSERT_EQ(achievements.size(), 1u);
  EXPECT_NE(achievements[0], "/stale");
  // The folder existed while the game ran; it is gone once the session has closed.
  EXPECT_FALSE(fs::exists(fs::path(achievements[0]).parent_path()));  // removed at the end

  auto unlocks = h.call_raw(R"({"id":2,"cmd":"read_local_game_unlocks","args":{"id":")" + uuid + R"("}})");
  EXPECT_NE(unlocks.find(R"("id":"first-win","name":"First win")"), std::string::npos) << unlocks;
  // Exactly one play-session row is written, carrying the game's id.
  EXPECT_EQ(zova_test::sqlite_cli(h.data_dir() / "games.sqlite", "SELECT game_id FROM game_sessions;"), uuid + "\n");
}

// A launcher that ends while its game runs (the tray's quit, a crash) leaves the launch folder to
// the game. A later start removes it once the game has ended, keeping what the game wrote into it
// after the launcher had gone, and leaves it while the game runs; folders not of a launch stay.
TEST(LaunchHeadless, ALaunchFolderLastsUntilItsGameEndsAlsoWithoutItsLauncher) {
  zova_test::TempDir dir;
  fs::path tmp = dir.path() / "tmp", where = dir.path() / "where", release = dir.path() / "release";
  fs::create_directories(tmp);
  zova_test::write_text(dir.path() / "unlocks.json", R"([{"id":"late-win","name":"Late win"}])");
  fs::path game = dir.path() / "Game/game.sh";
  fs::create_directories(game.parent_path());
  // The game records its pid and achievements path, waits for the release file, and only then
  // copies unlocks into the launch folder, after the launcher has been killed.
  zova_test::write_text(game, "#!/bin/sh\necho \"$$ $ZOVA_ACHIEVEMENTS_FILE\" > '" + where.native() +
                                  "'\nwhile [ ! -e '" + release.native() + "' ]; do sleep 0.05; done\ncp '" +
                                  (dir.path() / "unlocks.json").native() + "' \"$ZOVA_ACHIEVEMENTS_FILE\"\n");
  fs::permissions(game, fs::perms(0755));
  // Not a launch's: a name of another pattern, a folder without a note, one with a note of nonsense.
  for (const char* other : {"zova-window-abc123", "zova-NoNote", "zova-Wrong1"}) fs::create_directories(tmp / other);
  zova_test::write_text(tmp / "zova-Wrong1" / ".owner", "not a note");
  // Notes naming this process: as the launcher of a game that has ended (its session is still
  // being closed), and as a process that has the same id but started at another time.
  const std::string self = std::to_string(::getpid());
  // Notes hold two pid/start-time pairs and an id, the layout make_launch_folder writes.
  // zova-Alive1's second pair matches this process exactly, so it stays. In zova-Gone01 neither
  // start time matches, so it counts as finished.
  const std::string started = std::to_string(*launcher_lib::support::process_start_time(::getpid()));
  for (const char* other : {"zova-Alive1", "zova-Gone01"}) fs::create_directories(tmp / other);
  zova_test::write_text(tmp / "zova-Alive1" / ".owner", self + " 1 " + self + " " + started + " g");
  zova_test::write_text(tmp / "zova-Gone01" / ".owner", self + " 1 " + self + " 2 g");

  zova_test::HeadlessOptions o;
  o.home = dir.path() / "home";
  // All three headless starts share these options, and so share one home, data folder and TMPDIR.
  o.env = {"TMPDIR=" + tmp.native()};
  pid_t game_pid = 0;
  fs::path folder;
  {
    zova_test::Headless first(o);
    fs::create_directories(first.data_dir());
    zova_test::write_text(first.data_dir() / "library.json", Value::array({library_entry(uuid, game)}).dump());
    std::string launched = first.call_raw(R"({"id":1,"cmd":"launch_game","args":{"id":")" + uuid + R"("}})");
    ASSERT_TRUE(launched.starts_with(R"({"id":1,"ok")")) << launched;
    // Waits up to 200 × 20 ms for the game to write its pid and path.
    for (int i = 0; i < 200 && zova_test::read_text(where).empty(); ++i) std::this_thread::sleep_for(20ms);
    std::istringstream in(zova_test::read_text(where));
    fs::path file;
    in >> game_pid >> file;
    folder = file.parent_path();
    ASSERT_GT(game_pid, 0);
    ASSERT_TRUE(fs::is_directory(folder));
    first.kill(SIGKILL);
    // Killed by SIGKILL, the launcher finishes with 128 + 9, leaving the game and its folder
    // behind.
    EXPECT_EQ(first.finish(), 128 + SIGKILL);
  }
  {
    zova_test::Headless second(o);  // while the game runs
    // A restarted launcher does not list the orphaned game as a session, yet it leaves that game's
    // folder in place.
    EXPECT_EQ(second.call_raw(R"({"id":1,"cmd":"game_sessions"})"), R"({"id":1,"ok":[]})");
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(fs::is_directory(folder));
  }
  zova_test::write_text(release, "");
  // Waits up to 500 × 20 ms for the game's /proc entry to vanish after it copied the unlocks.
  for (int i = 0; i < 500 && fs::exists("/proc/" + std::to_string(game_pid)); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(fs::exists("/proc/" + std::to_string(game_pid))) << "the game did not end";
  zova_test::Headless third(o);
  for (int i = 0; i < 250 && fs::exists(folder); ++i) std::this_thread::sleep_for(20ms);
  // The third start removes the folder once its game has ended. The unlocks query below still
  // returns "late-win", so the folder's content was kept.
  EXPECT_FALSE(fs::exists(folder));
  auto unlocks = third.call_raw(R"({"id":2,"cmd":"read_local_game_unlocks","args":{"id":")" + uuid + R"("}})");
  EXPECT_NE(unlocks.find(R"("id":"late-win","name":"Late win")"), std::string::npos) << unlocks;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().native());
  std::sort(left.begin(), left.end());
  // Only the three decoys and zova-Alive1 remain.
  EXPECT_EQ(left, (std::vector<std::string>{"zova-Alive1", "zova-NoNote", "zova-Wrong1", "zova-window-abc123"}));
}

// A launcher killed at any moment while it makes a launch folder or removes one leaves nothing
// that a later start keeps: a folder without its note names its maker, which is gone.
TEST(LaunchFolders, ALauncherKilledWhileMakingOrRemovingOneLeavesNothingBehind) {
  zova_test::TempDir dir;
  fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  // The launch-folder functions are called directly with this environment, with no App involved.
  launcher_lib::support::Environment env;
  env.set("TMPDIR", tmp.native());
  env.set("HOME", (dir.path() / "home").native());
  std::mt19937 random(std::random_device{}());
  // Kills land after a random 0 to 20 ms, so they fall at varying moments of the fake launcher's
  // work.
  std::uniform_int_distribution<int> delay_us(0, 20000);
  int without_note = 0, with_note = 0;
  // At least 150 kills, and on until one came while a folder had no note (about one in ten does).
  int kills = 0;
  // At least 150 kills, at most 1000, and past 150 only until a folder without a note has been
  // seen.
  for (; kills < 1000 && (kills < 150 || without_note == 0); ++kills) {
    zova_test::Peer launcher({FAKE_LAUNCHER_PATH}, {"TMPDIR=" + tmp.native()});
    // The delay counts from the "ready" line, so every kill is timed from the same point.
    ASSERT_EQ(launcher.line(), "ready");
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    launcher.stop();  // SIGKILL, then reaped
    // Leftovers are counted before cleanup; since the launcher is dead, every one of them must go.
    for (const auto& e : fs::directory_iterator(tmp)) ++(fs::exists(e.path() / ".owner") ? with_note : without_note);
    lib::remove_finished_launch_folders(env);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().native());
    // left.front() is only streamed when the assertion fails, which means left is not empty.
    ASSERT_TRUE(left.empty()) << "after kill " << kills << ": " << left.front();
  }
  std::printf("left by %d kills: %d folders without a note, %d with one\n", kills, without_note, with_note);
  EXPECT_GT(without_note, 0) << "no kill came while a folder had no note";

  // Folders of a launcher that still runs stay, with or without a note; so do ones of other programs.
  auto made = lib::make_launch_folder(env, uuid);
  ASSERT_TRUE(made) << made.error();
  // The note names this process twice, with its start time, followed by the id.
  EXPECT_EQ(made->path().parent_path(), tmp);
  const std::string self = std::to_string(::getpid());
  const std::string started = std::to_string(*launcher_lib::support::process_start_time(::getpid()));
  EXPECT_EQ(zova_test::read_text(made->path() / ".owner"),
            self + " " + started + " " + self + " " + started + " " + uuid);
  // The name pattern is "zova-<pid>-<start>-<six characters>". A noteless folder whose name
  // matches this live process is kept as one still being made.
  const std::string being_made = "zova-" + self + "-" + started + "-Abc123";
  // A seven-character suffix or a non-numeric pid breaks the pattern, so these folders are treated
  // as another program's and kept.
  for (const auto& name : {being_made, std::string("zova-1-2-Abc123x"), std::string("zova-x-2-Abc123")})
    fs::create_directories(tmp / name);
  fs::create_directories(tmp / ("zova-" + self + "-1-Gone01"));  // this pid, another start: gone
  lib::remove_finished_launch_folders(env);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().native());
  std::sort(left.begin(), left.end());
  std::vector<std::string> kept{made->path().filename().native(), being_made, "zova-1-2-Abc123x", "zova-x-2-Abc123"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
}

// Runs zova-headless with exactly `env` (optionally as the unprivileged user 65534), feeds it
// `requests` and closes its input; answers every output line once it has exited.
std::vector<Value> run_headless(const std::vector<std::string>& env, const std::vector<std::string>& requests,
                                bool as_nobody = false) {
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; only the dup2 copies reach it, as
  // stdin and stdout. stderr is inherited. Failure returns an empty list.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> args;
  // setpriv switches to uid and gid 65534 and clears supplementary groups before executing the
  // headless program.
  if (as_nobody) args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  args.push_back(ZOVA_HEADLESS_PATH);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn wants non-const char*, so the environment strings are copied into vars first; envp
  // holds exactly these, nothing inherited.
  std::vector<std::string> vars = env;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid;
  // Not spawnp, so argv[0] must be an absolute path. rc is an error number, not -1 and errno.
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) return {};
  for (const auto& r : requests) {
    std::string line = r + "\n";
    (void)!::write(in[1], line.data(), line.size());
  }
  ::close(in[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int st;
  ::waitpid(pid, &st, 0);
  std::vector<Value> lines;
  std::istringstream lines_in(text);
  std::string line;
  // Lines that do not parse as JSON are dropped.
  while (std::getline(lines_in, line))
    if (auto v = launcher_lib::json::parse(line)) lines.push_back(*v);
  return lines;
}

// Returns the first line carrying this id, or JSON null when none does, so a missing answer fails
// the comparison.
Value answer_of(const std::vector<Value>& lines, int id) {
  for (const auto& l : lines)
    if (l.contains("id") && l["id"] == id) return l;
  return nullptr;
}
// For each sessions event, records the first game's phase, or "[]" for an empty list.
std::vector<std::string> phases_of(const std::vector<Value>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.contains("event") && l["event"] == "game-sessions-changed")
      out.push_back(l["payload"].empty() ? "[]" : l["payload"][0]["phase"].get<std::string>());
  return out;
}

class HeadlessLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mode 0755 lets user 65534 traverse into the directory in the two tests that run as that
    // user.
    fs::permissions(dir.path(), fs::perms(0755));
    fs::create_directories(home());
    fs::create_directories(data());
  }
  fs::path home() const { return dir.path() / "home"; }
  fs::path data() const { return dir.path() / "share/com.kemro.zova"; }
  // A minimal, complete environment. PATH defaults to the system folders only, and tests that need
  // runtime scripts pass their own.
  std::vector<std::string> env(const std::string& path = "/usr/bin:/bin") const {
    return {"HOME=" + home().native(), "XDG_DATA_HOME=" + (dir.path() / "share").native(), "PATH=" + path,
            "FAKE_GAME_REPORT=" + (dir.path() / "report").native(), "LANG=C.UTF-8"};
  }
  void save_library(const std::vector<Value>& games) {
    Value list = Value::array();
    for (const auto& g : games) list.push_back(g);
    zova_test::write_text(data() / "library.json", list.dump());
  }
  // Two of the tests hand folders in here to another user.
  zova_test::PlacedTempDir dir{{.other_user = true}};
};

TEST_F(HeadlessLaunch, AWindowsGameThroughWineIsStartedTrackedAndStopped) {
  runtime_script(dir.path() / "bin/wine");
  windows_program(dir.path() / "Game/Game.exe");
  save_library({library_entry(uuid, dir.path() / "Game/Game.exe")});
  zova_test::write_text(data() / "settings.json",
                        Value{{"runtimeId", "wine:" + (dir.path() / "bin/wine").native()}}.dump());
  auto vars = env((dir.path() / "bin").native() + ":/usr/bin:/bin");
  vars.push_back("FAKE_GAME_SLEEP=30");
  // The stop comes once the game has started (its report written), however long that takes.
  Value wait_for_report{{"waitFor", (dir.path() / "report").native()}};
  auto lines =
      run_headless(vars, {R"({"id":1,"cmd":"launch_game","args":{"id":")" + uuid + R"("}})", wait_for_report.dump(),
                          R"({"id":2,"cmd":"stop_game","args":{"id":")" + uuid + R"("}})", R"({"wait":200})",
                          R"({"id":3,"cmd":"stop_game","args":{"id":")" + uuid + R"("}})"});
  EXPECT_EQ(answer_of(lines, 1)["ok"]["activityError"], nullptr) << answer_of(lines, 1);
  EXPECT_EQ(answer_of(lines, 2), Value({{"id", 2}, {"ok", nullptr}}));
  // The second stop, after the wait, finds the game gone and is refused.
  EXPECT_EQ(answer_of(lines, 3), Value({{"id", 3}, {"err", "This game is no longer playing."}}));
  // Stopping adds a "stopping" phase before "saving".
  EXPECT_EQ(phases_of(lines), (std::vector<std::string>{"playing", "stopping", "saving", "[]"}));
  auto r = read_report(dir.path() / "report");
  EXPECT_EQ(value(r, "arg"), (dir.path() / "bin/wine").native());
  EXPECT_EQ(env_values(r, "WINEPREFIX"), std::vector<std::string>{(data() / "prefixes" / uuid / "wine").native()});
}

TEST_F(HeadlessLaunch, AFailedLibraryWriteAfterTheStartIsReportedNotFailed) {
  ZOVA_NEED_ROOT("to hand the data folder to another user");
  ZOVA_NEED_PLACE(dir);
  // The launcher runs as another user in a data folder it may lock but not write into.
  fs::path game = dir.path() / "Game/game.x86_64";
  fs::create_directories(game.parent_path());
  fs::copy_file(FAKE_GAME_PATH, game);
  save_library({library_entry(uuid, game)});
  auto before = zova_test::read_text(data() / "library.json");
  // The lock file is made beforehand and handed to 65534 so the launcher can open it for locking.
  // Mode 0555 on the folder blocks every new file and every rename in it.
  zova_test::write_text(data() / "library.lock", "");
  ASSERT_EQ(::chown((data() / "library.lock").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(data().c_str(), 65534, 65534), 0);
  fs::permissions(data(), fs::perms(0555));
  auto vars = env();
  vars.push_back("FAKE_GAME_SLEEP=0.2");
  auto lines = run_headless(vars, {R"({"id":1,"cmd":"launch_game","args":{"id":")" + uuid + R"("}})"}, true);
  // Restored right after the run, once the headless program has exited.
  fs::permissions(data(), fs::perms(0755));

  auto answer = answer_of(lines, 1);
  ASSERT_TRUE(answer.contains("ok")) << answer;
  // The start still succeeds. The write failure comes back as activityError starting "Permission
  // denied (os error 13)", while the answer still carries lastPlayedAt.
  EXPECT_EQ(answer["ok"]["activityError"].get<std::string>().rfind("Permission denied (os error 13)", 0), 0u) << answer;
  EXPECT_TRUE(answer["ok"]["games"][0]["lastPlayedAt"].is_number());
  EXPECT_EQ(zova_test::read_text(data() / "library.json"), before);
  // The game ran and was tracked; its play-session row could not be written either.
  EXPECT_EQ(phases_of(lines), (std::vector<std::string>{"playing", "saving", "[]"}));
  std::vector<std::string> errors;
  for (const auto& l : lines)
    if (l.contains("event") && l["event"] == "game-session-error") errors.push_back(l["payload"]);
  EXPECT_EQ(errors, std::vector<std::string>{"Could not save all session progress for Game 0f8f: unable to open "
                                             "database file"});
}

TEST_F(HeadlessLaunch, UnreadableFoldersAreSkippedOrPassedOver) {
  ZOVA_NEED_ROOT("to run the scan as another user");
  ZOVA_NEED_PLACE(dir);
  fs::path games = dir.path() / "games";
  fs::path locked = dir.path() / "locked";
  fs::create_directories(games / "Hidden Away");
  fs::create_directories(locked);
  zova_test::write_text(games / "Open/open.sh", "");
  fs::create_directories(games / "Open");
  zova_test::write_text(games / "Open/open.sh", "#!/bin/sh\n");
  zova_test::write_text(games / "Hidden Away/hidden.sh", "#!/bin/sh\n");
  fs::permissions(games / "Open/open.sh", fs::perms(0755));
  fs::permissions(games / "Hidden Away/hidden.sh", fs::perms(0755));
  // Mode 0311 lets others enter the folder but not list it. "locked" gets the same mode.
  fs::permissions(games / "Hidden Away", fs::perms(0311));  // enterable, not listable
  fs::permissions(locked, fs::perms(0311));
  zova_test::write_text(data() / "settings.json", Value{{"gameDirectories", {locked.native(), games.native()}}}.dump());
  // The scan runs as 65534, so the data folder is handed to that user.
  ASSERT_EQ(::chown(data().c_str(), 65534, 65534), 0);
  auto lines = run_headless(env(), {R"({"id":1,"cmd":"scan_game_folders"})"}, true);
  // "locked" is reported as skipped, the unlistable "Hidden Away" is passed over without a report,
  // and "open.sh" is found with the title "open".
  EXPECT_EQ(answer_of(lines, 1), Value::parse(R"({"id":1,"ok":{"games":[{"title":"open","executable":")" +
                                              (games / "Open/open.sh").native() + R"("}],"skipped":[")" +
                                              locked.native() + R"("],"limited":false}})"));
}

}  // namespace
