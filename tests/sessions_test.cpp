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

#include "fake_host.hpp"
#include "game_overlay.hpp"
#include "headless_driver.hpp"
#include "lib.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace go = launcher_lib::game_overlay;
using launcher_lib::support::TempFolder;
using zova_test::FakeHost;
using zova_test::session_over;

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
    for (int i = 0; i < 500 && go::active(app); ++i) std::this_thread::sleep_for(10ms);
  }

  // Starts `sh -c script` as a game and hands it to the tracker.
  pid_t start(const std::string& script, const std::string& title = "Test Game", bool with_folder = true) {
    launcher_lib::support::SpawnRequest r;
    r.program = "/bin/sh";
    r.args = {"-c", script};
    r.env = {"PATH=/usr/bin:/bin"};
    r.working_dir = dir.path();
    auto pid = launcher_lib::support::spawn_process(r);
    EXPECT_TRUE(pid) << pid.error();
    groups.push_back(*pid);
    std::optional<TempFolder> folder;
    if (with_folder) {
      auto made = TempFolder::create(dir.path(), "zova-");
      EXPECT_TRUE(made);
      folder_path = made->path();
      folder = std::move(*made);
    }
    go::track(app, "game-1", title, std::nullopt, false, go::ChildProcess{*pid}, std::move(folder));
    return *pid;
  }

  void wait_ready() {
    for (int i = 0; i < 500 && !fs::exists(dir.path() / "ready"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(dir.path() / "ready"));
  }

  bool wait_over(std::chrono::milliseconds limit = 10s) { return host.wait_until(session_over, limit); }

  zova_test::TempDir dir;
  FakeHost host;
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
  ASSERT_TRUE(host.wait_until([](const std::vector<zova_test::Event>& events) {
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
  ASSERT_TRUE(host.wait_until([](const auto& events) { return !events.empty() && events.back().name == "game-session-error"; }))
      << ::testing::PrintToString(host.phases()) << ::testing::PrintToString(host.errors());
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
  start("sleep 0.2");
  std::this_thread::sleep_for(600ms);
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

TEST_F(Sessions, WithoutDataFolderTheEndIsReportedOnce) {
  app.overlay.session.data_folder = [](launcher_lib::App&) { return std::optional<fs::path>{}; };
  start("exit 0", "Nowhere");
  ASSERT_TRUE(wait_over());
  EXPECT_EQ(host.errors(), std::vector<std::string>{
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
  ASSERT_TRUE(host.wait_until([](const auto& events) { return !events.empty() && events.back().name == "game-session-error"; },
                              20s));
  auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(waited, 12s);
  EXPECT_LT(waited, 14s);
  ::kill(-pid, SIGKILL);
  ASSERT_TRUE(wait_over());
}

}  // namespace
