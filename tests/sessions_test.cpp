// Session tracking with real processes: each game is started by the real spawn wrapper, in its
// own process group, and tracked by a real tracking thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "game_overlay.hpp"
#include "headless_driver.hpp"
#include "lib.hpp"
#include "session_host.hpp"
#include "store_helpers.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace go = launcher_lib::game_overlay;
using launcher_lib::support::TempFolder;
using zova_test::session_over;
using zova_test::SessionHost;

constexpr const char* well_behaved = "trap 'exit 0' TERM; while :; do sleep 0.1; done";
// Writes "ready" in its working folder once SIGTERM is ignored (see wait_ready).
constexpr const char* stubborn = "trap '' TERM; : > ready; while :; do sleep 0.1; done";

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    app.host = &host;
    app.env.set("HOME", (dir.path() / "home").native());
    app.env.set("XDG_DATA_HOME", (dir.path() / "data").native());
    app.overlay.session.poll = 50ms;
    app.overlay.session.import_every = 200ms;
    app.overlay.session.grace = 400ms;
    app.overlay.session.stop_reply = 2s;
  }
  void TearDown() override {
    for (pid_t g : groups) ::kill(-g, SIGKILL);
    // Let the tracking threads see their games end before `app` goes away.
    for (int i = 0; i < 1000 && app.overlay.tracking_threads > 0; ++i) std::this_thread::sleep_for(10ms);
  }

  // Starts `sh -c script` as a game and hands it to the tracker.
  pid_t start(const std::string& script, const std::string& title = "Test Game", bool with_folder = true) {
    launcher_lib::support::SpawnRequest r;
    r.program = "/bin/sh";
    r.args = {"-c", script};
    r.env = {"PATH=/usr/bin:/bin"};
    r.working_dir = dir.path();
    std::optional<TempFolder> folder;
    if (with_folder) {
      auto made = TempFolder::create(dir.path(), "zova-");
      EXPECT_TRUE(made);
      folder_path = made->path();
      r.env.push_back("ZOVA_ACHIEVEMENTS_FILE=" + (folder_path / "achievements.json").native());
      folder = std::move(*made);
    }
    auto pid = launcher_lib::support::spawn_process(r);
    EXPECT_TRUE(pid) << pid.error();
    groups.push_back(*pid);
    go::track(app, "game-1", title, std::nullopt, false, go::ChildProcess{*pid}, std::move(folder));
    return *pid;
  }

  void wait_ready() {
    for (int i = 0; i < 500 && !fs::exists(dir.path() / "ready"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(dir.path() / "ready"));
  }

  bool wait_over(std::chrono::milliseconds limit = 10s) { return host.wait_until(session_over, limit); }

  zova_test::TempDir dir;
  SessionHost host;
  launcher_lib::App app;
  std::vector<pid_t> groups;
  fs::path folder_path;
};

bool running(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST_F(Sessions, AGameThatEndsIsReapedUnlistedAndItsFolderRemoved) {
  pid_t pid = start("exit 3");
  ASSERT_TRUE(wait_over());
  EXPECT_EQ(host.phases(), (std::vector<std::string>{"playing", "saving", "[]"}));
  EXPECT_TRUE(host.errors().empty());
  EXPECT_FALSE(fs::exists(folder_path));
  EXPECT_FALSE(go::active(app));
  // The tracking thread reaped it: the pid is no child of ours any more.
  int st;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1);
  // The main window exists, so the application keeps running.
  EXPECT_TRUE(host.exit_codes().empty());
}

TEST_F(Sessions, TheLastGameEndingWithoutMainWindowExitsTheApplication) {
  host.set_main_window(false);
  start("sleep 0.2");
  ASSERT_TRUE(wait_over());
  for (int i = 0; i < 100 && host.exit_codes().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(host.exit_codes(), std::vector<int>{0});
}

TEST_F(Sessions, OneOfTwoGamesEndingKeepsTheApplicationAndTheOtherGame) {
  host.set_main_window(false);
  start("sleep 30", "Long");
  start("exit 0", "Short");
  ASSERT_TRUE(host.wait_until([](const std::vector<zova_test::SessionEvent>& events) {
    return !events.empty() && events.back().payload.size() == 1 && events.back().payload[0]["title"] == "Long";
  }));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(host.exit_codes().empty());
  EXPECT_TRUE(go::active(app));
}

TEST_F(Sessions, StopTermsTheGroupAndTheFrontEndSeesEveryPhase) {
  pid_t pid = start(well_behaved);
  ASSERT_TRUE(go::stop_game(app, "game-1"));
  // Asked while stopping: refused at once.
  EXPECT_EQ(go::stop_game(app, "game-1").error(), "This game is no longer playing.");
  ASSERT_TRUE(wait_over());
  EXPECT_EQ(host.phases(), (std::vector<std::string>{"playing", "stopping", "saving", "[]"}));
  EXPECT_FALSE(running(pid));
}

TEST_F(Sessions, AStubbornGameReturnsToPlayingAfterTheGraceTime) {
  pid_t pid = start(stubborn, "Stubborn");
  wait_ready();
  ASSERT_TRUE(go::stop_game(app, "game-1"));
  ASSERT_TRUE(host.wait_until([](const auto& events) {
    return !events.empty() && events.back().name == "game-session-error";
  })) << ::testing::PrintToString(host.phases())
      << ::testing::PrintToString(host.errors());
  EXPECT_EQ(host.phases(), (std::vector<std::string>{"playing", "stopping", "playing"}));
  EXPECT_EQ(host.errors(), std::vector<std::string>{"Stubborn is still running. You can close it from the game."});
  EXPECT_TRUE(running(pid));
  // A new request sends SIGTERM again.
  ASSERT_TRUE(go::stop_game(app, "game-1"));
  EXPECT_EQ(host.phases().back(), "stopping");
  ::kill(-pid, SIGKILL);
  ASSERT_TRUE(wait_over());
}

TEST_F(Sessions, RequestsThatReachTheThreadWhileStoppingAreAnsweredWithoutASignal) {
  pid_t pid = start(stubborn);
  wait_ready();
  std::optional<go::StopSender> stop;
  {
    std::lock_guard lock(app.overlay.running_mutex);
    stop = app.overlay.running.at(0).stop;
  }
  auto [first_tx, first_rx] = launcher_lib::support::thread_channel<go::StopReply>();
  auto [second_tx, second_rx] = launcher_lib::support::thread_channel<go::StopReply>();
  ASSERT_TRUE(stop->send(std::move(first_tx)));
  ASSERT_TRUE(stop->send(std::move(second_tx)));
  auto a = first_rx.recv_for(2s), b = second_rx.recv_for(2s);
  ASSERT_EQ(a.status, launcher_lib::support::RecvStatus::message);
  ASSERT_EQ(b.status, launcher_lib::support::RecvStatus::message);
  EXPECT_TRUE(*a.value);
  EXPECT_TRUE(*b.value);
  // Exactly one phase change to stopping: the second request sent nothing.
  EXPECT_EQ(host.phases(), (std::vector<std::string>{"playing", "stopping"}));
  ::kill(-pid, SIGKILL);
  ASSERT_TRUE(wait_over());
}

TEST_F(Sessions, AStopThatArrivesAfterTheGameEndedIsToldSo) {
  app.overlay.session.poll = 1500ms;  // the thread does not notice the end before the request
  pid_t pid = start("sleep 0.2");
  // Until the game has ended (a zombie until the session thread's next look reaps it).
  auto ended = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    return !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
  };
  for (int i = 0; i < 6000 && !ended(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(ended());
  auto stopped = go::stop_game(app, "game-1");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "This game has already exited.");
  ASSERT_TRUE(wait_over());
}

TEST_F(Sessions, TheSessionEndsWithItsProcessWhileTheGroupLivesOn) {
  fs::path marker = dir.path() / "child.pid";
  start("sleep 300 & echo $! > '" + marker.native() + "'; exit 0");
  ASSERT_TRUE(wait_over());
  std::ifstream in(marker);
  pid_t leftover = 0;
  in >> leftover;
  ASSERT_GT(leftover, 0);
  EXPECT_TRUE(running(leftover));  // not signalled
}

fs::path data_folder(const zova_test::TempDir& dir) { return dir.path() / "data/com.kemro.zova"; }

TEST_F(Sessions, UnlocksAndThePlaySessionReachTheDatabase) {
  auto began = std::chrono::steady_clock::now();
  start(R"(printf '[{"id":"a","name":"A"}]' > "$ZOVA_ACHIEVEMENTS_FILE"; sleep 0.4; )"
        R"(printf '[{"id":"a","name":"A"},{"id":"b","name":"B"}]' > "$ZOVA_ACHIEVEMENTS_FILE")");
  ASSERT_TRUE(wait_over());
  EXPECT_TRUE(host.errors().empty());
  auto db = data_folder(dir) / "games.sqlite";
  EXPECT_EQ(zova_test::sqlite_cli(db, "SELECT game_id, id FROM local_game_unlocks ORDER BY id;"),
            "game-1|a\ngame-1|b\n");
  // Whole seconds of a game of about half a second: 0, or more on a loaded machine, never more
  // than the test took.
  auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
  std::string session = zova_test::sqlite_cli(db, "SELECT game_id, duration_seconds FROM game_sessions;");
  ASSERT_TRUE(session.starts_with("game-1|") && session.ends_with("\n")) << session;
  EXPECT_LE(std::stoll(session.substr(7)), took) << session;
  EXPECT_GE(std::stoll(session.substr(7)), 0) << session;
}

TEST_F(Sessions, OnlyTheLastImportFailureIsReported) {
  // The periodic import stores "a"; the broken file at the end is the one reported.
  start(
      R"(printf '[{"id":"a","name":"A"}]' > "$ZOVA_ACHIEVEMENTS_FILE"; sleep 0.5; printf '[{' > "$ZOVA_ACHIEVEMENTS_FILE")",
      "Broken");
  ASSERT_TRUE(wait_over());
  ASSERT_EQ(host.errors().size(), 1u);
  EXPECT_EQ(host.errors()[0].rfind("Could not save all session progress for Broken: ", 0), 0u) << host.errors()[0];
  EXPECT_NE(host.errors()[0].find(" at line 1 column "), std::string::npos);
  auto db = data_folder(dir) / "games.sqlite";
  EXPECT_EQ(zova_test::sqlite_cli(db, "SELECT id FROM local_game_unlocks;"), "a\n");
  EXPECT_EQ(zova_test::sqlite_cli(db, "SELECT count(*) FROM game_sessions;"), "1\n");
}

TEST_F(Sessions, AFailedPlaySessionRowIsReported) {
  fs::create_directories(data_folder(dir) / "games.sqlite");
  start("exit 0", "Blocked");
  ASSERT_TRUE(wait_over());
  EXPECT_EQ(host.errors(),
            std::vector<std::string>{"Could not save all session progress for Blocked: unable to open database file"});
}

TEST_F(Sessions, WithoutDataFolderTheEndIsReportedOnce) {
  app.overlay.session.data_folder = [](launcher_lib::App&) { return std::optional<fs::path>{}; };
  start("exit 0", "Nowhere");
  ASSERT_TRUE(wait_over());
  EXPECT_EQ(host.errors(),
            std::vector<std::string>{
                "Could not save all session progress for Nowhere: Could not locate ZOVA's data folder."});
}

TEST_F(Sessions, ATrackingThreadThatCannotStartLeavesNothingRunning) {
  app.overlay.session.start_thread = [](std::function<void()>) {
    throw std::system_error(EAGAIN, std::generic_category());
  };
  pid_t pid = start("sleep 0.3", "Unlucky");
  EXPECT_FALSE(go::active(app));
  EXPECT_EQ(host.phases(), (std::vector<std::string>{"playing", "[]"}));
  EXPECT_EQ(host.errors(), std::vector<std::string>{"Could not save all session progress for Unlucky: Resource "
                                                    "temporarily unavailable (os error 11)"});
  // The reaper collects the child and then removes the folder.
  for (int i = 0; i < 100 && fs::exists(folder_path); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(folder_path));
  int st;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1);
}

TEST_F(Sessions, AClosedStopChannelDoesNotMakeTheThreadSpin) {
  start("sleep 1.2");
  {
    // Drop the only sender, as a game that was never listed would have none.
    std::lock_guard lock(app.overlay.running_mutex);
    app.overlay.running.at(0).stop.reset();
  }
  timespec before{}, after{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  std::this_thread::sleep_for(800ms);
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  double used = (after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9;
  EXPECT_LT(used, 0.3);
  ASSERT_TRUE(wait_over());
}

TEST_F(Sessions, TheRealGraceTimeIsTwelveSeconds) {
  app.overlay.session = {};  // the product's times
  pid_t pid = start(stubborn, "Slow");
  wait_ready();
  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(go::stop_game(app, "game-1"));
  ASSERT_TRUE(host.wait_until(
      [](const auto& events) { return !events.empty() && events.back().name == "game-session-error"; }, 20s));
  auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(waited, 12s);
  EXPECT_LT(waited, 14s);
  ::kill(-pid, SIGKILL);
  ASSERT_TRUE(wait_over());
}

}  // namespace

// ---- achievement import ----------------------------------------------------------------------------

#include <sys/stat.h>

#include "achievement_store.hpp"

namespace {

namespace as = launcher_lib::achievement_store;

class Import : public ::testing::Test {
 protected:
  fs::path data() const { return dir.path() / "data/com.kemro.zova"; }
  fs::path file() const { return dir.path() / "launch/achievements.json"; }
  void SetUp() override { fs::create_directories(file().parent_path()); }
  // The rows of one game, "id|name|description" with NULL shown as "~".
  std::string rows(const std::string& game) {
    return zova_test::sqlite_cli(data() / "games.sqlite",
                                 "SELECT id,name,coalesce(description,'~') FROM local_game_unlocks WHERE game_id='" +
                                     game + "' ORDER BY rowid;");
  }
  std::expected<void, std::string> ingest(const std::string& game, const std::string& content, std::string& last) {
    zova_test::write_text(file(), content);
    return as::ingest(data(), file(), game, last);
  }
  zova_test::TempDir dir;
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(Import, FileContents) {
  const std::string nbsp = "\xc2\xa0";
  struct Case {
    std::string content;
    std::string error;  // a fragment of the failure text; empty: success
    std::string rows;   // what the game holds afterwards
  };
  const Case cases[] = {
      {R"([{"id":"a","name":"A"}])", "", "a|A|~\n"},
      {R"([{"id":"a","name":"A","description":null,"unlockedAt":12}])", "", "a|A|~\n"},
      {R"([{"id":"a","name":"A","description":"D","extra":[1,{"x":2}],"extra":3}])", "", "a|A|D\n"},
      {R"( [["a","A",null], ["b","B","d",-5]] )", "", "a|A|~\nb|B|d\n"},
      {R"([["a","A"]])", "invalid length 2, expected struct LocalUnlock with 4 elements", ""},
      {R"([["a","A",null,1,2]])", "", ""},  // more than four elements
      {R"([{"id":"a","name":"A","unlockedAt":1.5}])", "", ""},
      {R"([{"id":"a","name":"A","unlockedAt":1.0}])", "", ""},
      {R"([{"id":"a","name":"A","unlockedAt":1e9}])", "", ""},
      {R"([{"id":"a","name":"A","unlockedAt":"1"}])", "", ""},
      {R"([{"id":"a","name":"A","unlockedAt":null}])", "", ""},
      {R"([{"id":"a","name":"A","id":"b"}])", "duplicate field `id`", ""},
      {R"([{"id":"a"}])", "missing field `name`", ""},
      {R"([{"id":"a","name":5}])", "expected a string", ""},
      {R"({"id":"a","name":"A"})", "a sequence", ""},
      {R"([5])", "struct LocalUnlock", ""},
      {R"([] x)", "", ""},
      {R"([{"id":"a","name":"A"})", "", ""},
      // Entries that break the text rules are skipped; the others are stored.
      {R"([{"id":"e","name":"E","description":""},{"id":"s","name":"S","description":"   "},)"
       R"({"id":"t","name":"T\tab"},{"id":"n","name":")" +
           nbsp + R"("},{"id":"ok","name":"x)" + nbsp + R"(y"}])",
       "", "ok|x" + nbsp + "y|~\n"},
      {R"([{"id":")" + std::string(128, 'i') + R"(","name":")" + std::string(200, 'n') +
           R"("},)"
           R"({"id":")" +
           std::string(128, 'j') + R"( ","name":"N"},{"id":"k","name":")" + std::string(201, 'n') +
           R"("},)"
           R"({"id":"w","name":")" +
           repeat("\xe6\x97\xa5", 66) + R"(","description":")" + std::string(801, 'd') + R"("}])",
       "", std::string(128, 'i') + "|" + std::string(200, 'n') + "|~\n"},
      {R"([{"id":"d","name":"first"},{"id":"d","name":"second"}])", "", "d|first|~\n"},
      // Unknown values may nest far deeper than the reader's usual limit.
      {R"([{"id":"deep","name":"D","x":)" + std::string(5000, '[') + std::string(5000, ']') + "}]", "", "deep|D|~\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string game = "game-" + std::to_string(n++);
    std::string last;
    auto r = ingest(game, c.content, last);
    if (c.error.empty() && c.rows.empty() && !r) {
      // a refused file: any reader text will do, nothing stored, nothing remembered
    } else if (c.error.empty()) {
      EXPECT_TRUE(r) << c.content.substr(0, 80) << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.content.substr(0, 80);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
    if (c.error.empty() && c.rows.empty() && r) ADD_FAILURE() << "accepted: " << c.content.substr(0, 80);
    EXPECT_EQ(rows(game), c.rows) << c.content.substr(0, 80);
    EXPECT_EQ(last, r ? c.content : "") << c.content.substr(0, 80);
  }
}

TEST_F(Import, WhatIsRememberedBetweenImports) {
  std::string last;
  // Zero bytes before any import equal the empty text: nothing happens, no database either.
  ASSERT_TRUE(ingest("g", "", last));
  EXPECT_FALSE(fs::exists(data() / "games.sqlite"));
  // "[]" creates the database and is remembered.
  ASSERT_TRUE(ingest("g", "[]", last));
  EXPECT_TRUE(fs::exists(data() / "games.sqlite"));
  EXPECT_EQ(last, "[]");
  // Zero bytes now are a reader failure, and the last text stays.
  EXPECT_FALSE(ingest("g", "", last));
  EXPECT_EQ(last, "[]");
  // A stored id keeps its first name; the same content is not read again even after the rows changed.
  ASSERT_TRUE(ingest("g", R"([{"id":"a","name":"First"}])", last));
  ASSERT_TRUE(ingest("g", R"([{"id":"a","name":"Second"},{"id":"b","name":"B"}])", last));
  EXPECT_EQ(rows("g"), "a|First|~\nb|B|~\n");
  zova_test::sqlite_cli(data() / "games.sqlite", "DELETE FROM local_game_unlocks;");
  ASSERT_TRUE(ingest("g", R"([{"id":"a","name":"Second"},{"id":"b","name":"B"}])", last));
  EXPECT_EQ(rows("g"), "");
  // Every row of one import has the same time.
  ASSERT_TRUE(ingest("g", R"([{"id":"c","name":"C"},{"id":"d","name":"D"}])", last));
  EXPECT_EQ(zova_test::sqlite_cli(
                data() / "games.sqlite",
                "SELECT count(DISTINCT unlocked_at), min(unlocked_at) > 1700000000 FROM local_game_unlocks;"),
            "1|1\n");
}

// A file of `n` unlocks with ids prefix0, prefix1, ...
std::string unlock_list(const std::string& prefix, int n) {
  std::string list = "[";
  for (int i = 0; i < n; ++i)
    list += (i ? "," : "") + std::string(R"({"id":")") + prefix + std::to_string(i) + R"(","name":"N"})";
  return list + "]";
}

TEST_F(Import, PerGameBoundAndEntryLimit) {
  std::string last;
  ASSERT_TRUE(ingest("g", unlock_list("u", 1999), last));
  ASSERT_TRUE(ingest("g", unlock_list("new", 5), last));  // five new ones: one fits
  EXPECT_EQ(
      zova_test::sqlite_cli(data() / "games.sqlite", "SELECT count(*) FROM local_game_unlocks WHERE game_id='g';"),
      "2000\n");

  std::string other_last;
  auto r = ingest("h", unlock_list("v", 2001), other_last);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Too many achievement entries.");
  auto accepted = ingest("h", unlock_list("v", 2000), other_last);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(
      zova_test::sqlite_cli(data() / "games.sqlite", "SELECT count(*) FROM local_game_unlocks WHERE game_id='h';"),
      "2000\n");
}

TEST_F(Import, OnlyRegularFilesUpToTheSizeLimitAreRead) {
  std::string last;
  const std::string valid = R"([{"id":"a","name":"A"}])";
  // A link to a valid file, a FIFO, a folder, a missing file or folder: nothing, no failure, no wait.
  zova_test::write_text(dir.path() / "elsewhere.json", valid);
  fs::create_symlink(dir.path() / "elsewhere.json", file());
  EXPECT_TRUE(as::ingest(data(), file(), "g", last));
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_TRUE(as::ingest(data(), file(), "g", last));
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_TRUE(as::ingest(data(), file(), "g", last));
  EXPECT_TRUE(as::ingest(data(), dir.path() / "gone/achievements.json", "g", last));
  EXPECT_TRUE(as::ingest(std::nullopt, file(), "g", last));
  EXPECT_TRUE(as::ingest(data(), std::nullopt, "g", last));
  EXPECT_EQ(last, "");
  EXPECT_FALSE(fs::exists(data() / "games.sqlite"));
  fs::remove(file());

  // Exactly 524288 bytes are read; one more byte is ignored without failure.
  std::string padded = valid + std::string(524288 - valid.size(), ' ');
  ASSERT_TRUE(ingest("g", padded + " ", last));
  EXPECT_EQ(last, "");
  ASSERT_TRUE(ingest("g", padded, last));
  EXPECT_EQ(last.size(), 524288u);
  EXPECT_EQ(rows("g"), "a|A|~\n");

  // A file that cannot be opened fails with the OS text (root reads anything: drop to another user
  // only when the test does not run as root).
  if (::geteuid() != 0) {
    zova_test::write_text(file(), "[]");
    fs::permissions(file(), fs::perms::none);
    std::string fresh;
    auto r = as::ingest(data(), file(), "g", fresh);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Permission denied (os error 13)");
  }
}

TEST_F(Import, DatabaseFailuresStoreNothingAndKeepTheLastText) {
  std::string last;
  // A folder where the database should be.
  fs::create_directories(data() / "games.sqlite");
  auto r = ingest("g", R"([{"id":"a","name":"A"}])", last);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unable to open database file");
  EXPECT_EQ(last, "");
  fs::remove(data() / "games.sqlite");

  // Another connection holds the write lock past the busy timeout.
  ASSERT_TRUE(ingest("g", "[]", last));
  auto holder =
      zova_test::shell("(sqlite3 " + zova_test::quoted((data() / "games.sqlite").native()) +
                       " 'BEGIN IMMEDIATE; INSERT INTO game_sessions VALUES (\"x\",\"g\",1,1);' '.shell sleep 7' "
                       "'COMMIT;' >/dev/null 2>&1 &) ; sleep 0.5");
  r = ingest("g", R"([{"id":"a","name":"A"}])", last);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "database is locked");
  EXPECT_EQ(last, "[]");
}

TEST_F(Import, PlaySessionRows) {
  ASSERT_TRUE(as::record_session(data(), "game-1", 1700000000, 42));
  ASSERT_TRUE(as::record_session(data(), "game-1", 1700000100, 0));
  auto out = zova_test::sqlite_cli(data() / "games.sqlite",
                                   "SELECT length(id), id = lower(id), game_id, started_at, duration_seconds FROM "
                                   "game_sessions ORDER BY started_at;");
  EXPECT_EQ(out, "36|1|game-1|1700000000|42\n36|1|game-1|1700000100|0\n");
  fs::remove_all(data());
  fs::create_directories(data() / "games.sqlite");
  EXPECT_EQ(as::record_session(data(), "game-1", 1, 1).error(), "unable to open database file");
}

}  // namespace
