// The sweeps that clear what killed launchers left behind (launch folders in the temporary folder,
// staging and game folders in the install folder): only the program's own files go, and an install
// killed at any step leaves no game folder outside the library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive_fixtures.hpp"
#include "archive_install.hpp"
#include "headless_driver.hpp"
#include "library.hpp"
#include "prerequisites.hpp"
#include "support/json.hpp"
#include "support/process.hpp"

namespace sweeps {

namespace fs = std::filesystem;
namespace ai = launcher_lib::archive_install;
using launcher_lib::json::Value;
using zova_test::read_text;
using zova_test::TempDir;
using zova_test::write_text;

// A child process holding the exclusive lock of `file` until the holder is dropped.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& file) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(file.c_str(), O_RDWR);
      char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 'n';
    locked_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~LockHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

// A child that has ended and is not reaped yet (state Z) until the zombie is dropped.
class Zombie {
 public:
  Zombie() {
    pid_ = ::fork();
    if (pid_ == 0) ::_exit(0);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);  // ended, left unreaped
  }
  ~Zombie() { ::waitpid(pid_, nullptr, 0); }
  Zombie(const Zombie&) = delete;
  Zombie& operator=(const Zombie&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// One folder of the table: the files it holds ("x" each), whether the sweep removes it, and which
// of its files go when the folder itself stays.
struct Row {
  std::string name;
  std::vector<std::string> files;
  bool goes = false;
  std::vector<std::string> files_gone = {};
};

void make_rows(const fs::path& root, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    fs::create_directories(root / row.name);
    for (const auto& file : row.files) write_text(root / row.name / file, "x");
  }
}

using Contents = std::map<fs::path, std::string>;

Contents contents(const fs::path& root, const std::vector<Row>& rows) {
  Contents out;
  for (const auto& row : rows)
    for (const auto& file : row.files) out[root / row.name / file] = read_text(root / row.name / file);
  return out;
}

// Compares the folders with what they held before the sweep.
void check_rows(const fs::path& root, const std::vector<Row>& rows, const Contents& before) {
  for (const auto& row : rows) {
    fs::path folder = root / row.name;
    if (row.goes) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << row.name << " was left";
      continue;
    }
    EXPECT_TRUE(fs::is_directory(folder)) << row.name << " was removed";
    for (const auto& file : row.files) {
      bool gone = std::find(row.files_gone.begin(), row.files_gone.end(), file) != row.files_gone.end();
      EXPECT_EQ(fs::exists(folder / file), !gone) << row.name << "/" << file;
      if (!gone) {
        EXPECT_EQ(read_text(folder / file), before.at(folder / file)) << row.name << "/" << file;
      }
    }
  }
}

TEST(Sweeps, OnlyWhatTheLauncherMadeGoes) {
  TempDir dir;
  fs::path tmp = dir.path() / "tmp", install = dir.path() / "install", home = dir.path() / "home";
  fs::create_directories(tmp);
  fs::create_directories(install);
  launcher_lib::support::Environment env;
  env.set("TMPDIR", tmp.native());
  env.set("HOME", home.native());
  env.set("XDG_DATA_HOME", (home / "data").native());

  auto space = launcher_lib::support::pid_namespace();
  ASSERT_TRUE(space) << "no PID namespace to read";
  const std::string ns = std::to_string(*space), other_ns = std::to_string(*space + 1);
  const std::string self = std::to_string(::getpid());
  const std::string started = std::to_string(*launcher_lib::support::process_start_time(::getpid()));
  const std::string gone = self + " 1";  // this process's id with another start: a process that has ended
  Zombie zombie;
  auto zombie_started = launcher_lib::support::process_start_time(zombie.pid());
  ASSERT_TRUE(zombie_started);
  const std::string dead_launcher = "zova-" + self + "-1-" + ns + "-";

  std::vector<Row> launch = {
      // a user's folders that happen to match the name
      {"zova-2025-01-backup", {"photo.jpg"}},
      {"zova-1-1-photos", {"a.jpg", "achievements.json"}},
      // a launch's name, a stale note, and a file the launcher never writes
      {dead_launcher + "UsrFil", {".owner", "notes.txt"}},
      // a dead launcher's folders: with its note and the game's file, and without a note
      {dead_launcher + "Dead01", {".owner", "achievements.json"}, true},
      {dead_launcher + "NoNote", {".owner.next"}, true},
      {"zova-" + self + "-1-Old001", {}, true},  // the older name, without a namespace
      // the game has ended but is not reaped yet, its launcher is gone
      {dead_launcher + "Zombie", {".owner"}, true},
      // the launcher runs
      {"zova-" + self + "-" + started + "-" + ns + "-Alive1", {".owner"}},
      // noted in another PID namespace, where these ids may well run
      {"zova-" + self + "-1-" + other_ns + "-Foreig", {".owner"}},
  };
  make_rows(tmp, launch);
  for (const auto& row : launch)
    if (fs::exists(tmp / row.name / ".owner")) write_text(tmp / row.name / ".owner", gone + " " + gone + " g");
  write_text(tmp / (dead_launcher + "Zombie") / ".owner",
             std::to_string(zombie.pid()) + " " + std::to_string(*zombie_started) + " " + gone + " g");
  write_text(tmp / ("zova-" + self + "-" + started + "-" + ns + "-Alive1") / ".owner",
             gone + " " + self + " " + started + " g");
  // a symbolic link with a launch's name is never followed
  fs::create_directories(dir.path() / "target");
  write_text(dir.path() / "target/.owner", gone + " " + gone + " g");
  fs::create_directory_symlink(dir.path() / "target", tmp / (dead_launcher + "Link01"));

  Contents before = contents(tmp, launch);
  launcher_lib::library::remove_finished_launch_folders(env);
  check_rows(tmp, launch, before);
  EXPECT_TRUE(fs::is_symlink(tmp / (dead_launcher + "Link01")));
  EXPECT_TRUE(fs::exists(dir.path() / "target/.owner"));

  // The install folder: staging folders and game folders. The library holds one marked game.
  const std::string kept_exe = (install / "ZOVA-Game-Kept01/files/Game/game").native();
  write_text(home / "data/com.kemro.zova/library.json",
             R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","title":"Game","executable":")" + kept_exe +
                 R"(","lastPlayedAt":null,"favorite":false,"collections":[]}])");
  std::vector<Row> folders = {
      // a user's folders: no lock file, so not staging's
      {".zova-archive-mystuff", {"files/save.dat"}},
      {".zova-archive-Usr001", {"files/save.dat"}},
      // staging killed before its lock file: empty
      {".zova-archive-Empty1", {}, true},
      // dead staging, during the extraction and during an install
      {".zova-archive-Dead01", {"owner.lock", "files/Game/data", "game/install.lock", "game/files/x"}, true},
      // dead staging holding something staging never makes
      {".zova-archive-Mixed1", {"owner.lock", "files/Game/data", "mine.txt"}},
      // staging of a live run
      {".zova-archive-Live01", {"owner.lock", "files/Game/data"}},
      // game folders still marked: not in the library, in it, being installed, holding more
      {"ZOVA-Game-Left01", {"install.lock", "files/Game/game"}, true},
      {"ZOVA-Game-Kept01", {"install.lock", "files/Game/game"}, false, {"install.lock"}},
      {"ZOVA-Game-Busy01", {"install.lock", "files/Game/game"}},
      {"ZOVA-Game-Mixed1", {"install.lock", "files/Game/game", "readme.txt"}},
      // an installed game folder the library does not hold (removed from the library): never touched
      {"ZOVA-Game-Plain1", {"files/Game/game"}},
  };
  make_rows(install, folders);
  LockHolder live(install / ".zova-archive-Live01/owner.lock"), busy(install / "ZOVA-Game-Busy01/install.lock");
  ASSERT_TRUE(live.locked() && busy.locked());
  before = contents(install, folders);
  ai::remove_leftovers(env, install);
  check_rows(install, folders, before);

  // a library that cannot be read leaves marked game folders as they are
  write_text(home / "data/com.kemro.zova/library.json", "[{]");
  make_rows(install, {{"ZOVA-Game-Left02", {"install.lock", "files/Game/game"}}});
  ai::remove_leftovers(env, install);
  EXPECT_TRUE(fs::exists(install / "ZOVA-Game-Left02/install.lock"));
}

// The install folder's entries, two levels deep, for the printout.
std::string listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename().native();
    std::vector<std::string> inner;
    if (e.is_directory() && !e.is_symlink())
      for (const auto& i : fs::directory_iterator(e.path())) inner.push_back(i.path().filename().native());
    std::sort(inner.begin(), inner.end());
    std::string text = name;
    if (!inner.empty()) {
      text += "/{";
      for (std::size_t i = 0; i < inner.size(); ++i) text += (i ? "," : "") + inner[i];
      text += "}";
    }
    names.push_back(text);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out.empty() ? "nothing" : out;
}

// What the library holds once the leftovers are judged, or why the install folder is not there yet:
// every game folder held by the library and unmarked, one staging folder (the prepare's own).
std::string settled(const fs::path& install, const fs::path& library, std::size_t& games) {
  Value stored = Value::array();
  if (fs::exists(library)) stored = Value::parse(read_text(library));
  games = stored.size();
  for (const auto& game : stored)
    if (!fs::exists(game["executable"].get<std::string>())) return "a game of the library has no executable";
  std::size_t staging = 0;
  for (const auto& e : fs::directory_iterator(install)) {
    std::string name = e.path().filename().native();
    if (name.starts_with(".zova-archive-")) {
      ++staging;
      continue;
    }
    if (fs::exists(e.path() / "install.lock")) return name + " is still marked";
    bool held = std::any_of(stored.begin(), stored.end(), [&](const Value& g) {
      return g["executable"].get<std::string>().starts_with(e.path().native() + "/");
    });
    if (!held) return name + " is not in the library";
  }
  return staging == 1 ? "" : std::to_string(staging) + " staging folders";
}

// An install killed at each of its steps (SIGKILL injected by strace at one system call), then a
// start and a prepare: no game folder outside the library, no staging folder but the new one, and
// the library's games whole. The game is in the library only when its record was written.
TEST(Sweeps, AnInstallKilledAtAnyStepLeavesNoGameOutsideTheLibrary) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the kill points are counted in x86-64 system calls";
#endif
  ZOVA_NEED(std::system("/usr/bin/strace -f -qq -o /dev/null /bin/true >/dev/null 2>&1") == 0,
            "needs strace, allowed to trace its child");
  TempDir t;
  zova_test::archives::make_payload(t.path() / "src");
  zova_test::archives::sh(t.path() / "src", "zip -qr ../game.zip Game");
  const fs::path archive = t.path() / "game.zip";

  struct Point {
    std::string call;
    int when;
    std::string killed;  // a part of the killed call's line in the trace
    std::string step;
    bool recorded;  // the library holds the game afterwards
  };
  const std::vector<Point> points = {
      {"mkdir", 3, "/files/Game\"", "prepare, extracting", false},
      {"rename", 1, "/game/files\"", "moving the files into the game folder made in staging", false},
      {"renameat2", 1, "/ZOVA-Super-Game-", "renaming the game folder into the install folder", false},
      {"rename", 2, "/library.json\"", "writing the library", false},
      {"unlink", 1, "/install.lock\"", "removing the game folder's mark", true},
      {"unlinkat", 1, "\"owner.lock\"", "removing the staging folder", true},
      {"rmdir", 1, "/.zova-archive-", "removing the emptied staging folder", true},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.call + " " + std::to_string(point.when) + ": " + point.step);
    TempDir run;
    fs::path install = run.path() / "install", trace = run.path() / "trace";
    fs::create_directories(install);
    zova_test::HeadlessOptions options;
    options.home = run.path() / "home";
    // a temporary folder of its own: the start's launch-folder sweep finds nothing to remove there
    fs::create_directories(run.path() / "tmp");
    options.env = {"TMPDIR=" + (run.path() / "tmp").native()};
    const fs::path data = options.home / ".local/share/com.kemro.zova";
    write_text(data / "settings.json", R"({"installDirectory":")" + install.native() + "\"}");
    auto prepare = [&](zova_test::Headless& h) {
      return Value::parse(h.call_raw(R"({"id":1,"cmd":"prepare_game_archive","args":{"title":"Super Game","path":")" +
                                     archive.native() + "\"}}"));
    };
    auto install_call = [&](zova_test::Headless& h, const Value& prepared) {
      std::string line = h.call_raw(R"({"id":2,"cmd":"install_game_archive","args":{"id":")" +
                                    prepared["ok"]["id"].get<std::string>() +
                                    R"(","executable":"Game/SuperGame","title":"Super Game"}})");
      return line.empty() ? Value() : Value::parse(line);
    };

    const std::string inject = "inject=" + point.call + ":signal=KILL:when=" + std::to_string(point.when);
    options.prefix = {"/usr/bin/strace", "-ff", "-qq", "-o", trace.native(), "-e", "trace=" + point.call, "-e", inject};
    {
      zova_test::Headless killed(options);
      std::string line = killed.call_raw(
          R"({"id":1,"cmd":"prepare_game_archive","args":{"title":"Super Game","path":")" + archive.native() + "\"}}");
      if (!line.empty()) {
        EXPECT_TRUE(install_call(killed, Value::parse(line)).is_null());
      }
      EXPECT_EQ(killed.finish(), 128 + SIGKILL);
    }
    // One trace file per thread (-ff), so that no call is split around another thread's.
    std::string killed_calls;
    for (const auto& e : fs::directory_iterator(run.path())) {
      if (!e.path().filename().native().starts_with("trace.")) continue;
      std::istringstream lines(read_text(e.path()));
      for (std::string line; std::getline(lines, line);)
        if (line.ends_with(" = ?")) killed_calls += line + "\n";
    }
    EXPECT_NE(killed_calls.find(point.killed), std::string::npos) << killed_calls;
    const std::string left = listing(install);

    options.prefix.clear();
    zova_test::Headless next(options);
    Value prepared = prepare(next);
    ASSERT_TRUE(prepared.contains("ok")) << prepared;
    std::size_t games = 0;
    std::string why = settled(install, data / "library.json", games);
    for (int i = 0; i < 250 && !why.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      why = settled(install, data / "library.json", games);
    }
    EXPECT_EQ(why, "");
    EXPECT_EQ(games, point.recorded ? 1u : 0u);
    std::printf("killed at %s %d (%s): left %s; after the next start and prepare: %zu game(s), %s\n",
                point.call.c_str(), point.when, point.step.c_str(), left.c_str(), games, listing(install).c_str());
    // and the next install goes through
    Value installed = install_call(next, prepared);
    ASSERT_TRUE(installed.contains("ok")) << installed;
    EXPECT_EQ(installed["ok"]["games"].size(), games + 1);
  }
}

// A launcher in another PID namespace that shares the temporary folder: its launch folder names
// processes this namespace cannot see (its own id is 1 there), and a sweep here leaves it alone.
TEST(Sweeps, ALaunchFolderOfAnotherPidNamespaceIsLeftAlone) {
  ZOVA_NEED_ROOT("to start a launcher in a PID namespace of its own");
  // As the tests that mount a file system: a container may withhold the capability even from root.
  if (std::system("/usr/bin/unshare --pid --fork --mount-proc /bin/true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "unshare --pid --mount-proc is not allowed here";
  TempDir dir;
  fs::path tmp = dir.path() / "tmp", game = dir.path() / "Game/game.sh";
  fs::create_directories(tmp);
  const fs::path release = dir.path() / "release";  // the game runs until this exists
  write_text(game, "#!/bin/sh\nwhile [ ! -e '" + release.native() + "' ]; do sleep 0.05; done\n", fs::perms(0755));
  zova_test::HeadlessOptions options;
  options.env = {"TMPDIR=" + tmp.native()};
  options.prefix = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"};
  zova_test::Headless other(options);
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  write_text(other.data_dir() / "library.json",
             Value::array({{{"id", id}, {"title", "Game"}, {"executable", game.native()}}}).dump());
  std::string launched = other.call_raw(R"({"id":1,"cmd":"launch_game","args":{"id":")" + id + R"("}})");
  ASSERT_TRUE(launched.starts_with(R"({"id":1,"ok")")) << launched;
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(tmp)) folders.push_back(e.path());
  ASSERT_EQ(folders.size(), 1u);
  ASSERT_TRUE(fs::exists(folders[0] / ".owner"));
  EXPECT_TRUE(read_text(folders[0] / ".owner").find(" 1 ") != std::string::npos) << "the launcher is not 1 there";

  launcher_lib::support::Environment env;
  env.set("TMPDIR", tmp.native());
  env.set("HOME", (dir.path() / "home").native());
  launcher_lib::library::remove_finished_launch_folders(env);
  EXPECT_TRUE(fs::exists(folders[0] / ".owner"));
  write_text(release, "");
}

}  // namespace sweeps
