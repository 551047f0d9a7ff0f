// The overlay window: the focus rule, the hot key's repeat filter, showing and toggling through a
// host that records what it is asked, the context answer, and the overlay's life in zova-headless.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core_fixture.hpp"
#include "game_overlay.hpp"
#include "headless_driver.hpp"
#include "lib.hpp"
#include "support/tasks.hpp"

namespace {

namespace go = launcher_lib::game_overlay;
namespace fs = std::filesystem;
using launcher_lib::WindowEvent;
using launcher_lib::json::Value;
using namespace std::chrono_literals;

// A main thread for in-process tests: one FIFO run by its own thread.
class QueueThread final : public launcher_lib::support::MainThread {
 public:
  // thread_ is the last member declared, so the mutex, condition variable and queue are
  // constructed before loop starts using them.
  QueueThread() : thread_([this] { loop(); }) {}
  // Any thread may post. The job is appended under the lock, and the waiter is notified after the
  // lock is released.
  void post(std::function<void()> f) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(f));
    }
    cv_.notify_all();
  }
  // Lets the overlay code check whether it is already running on the queue's thread.
  bool is_current() const override { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  // The loop has no exit, so the thread can never be joined; the one instance is therefore
  // allocated and never destroyed.
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        // The predicate guards against spurious wakeups.
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // The job runs outside the lock, so it may post further jobs without blocking on mutex_.
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;
};

// The queue is created once, on the first call, but it is installed as the main thread on every
// call, once per fixture SetUp.
QueueThread& test_main_thread() {
  static QueueThread* main = new QueueThread;  // detached for the life of the test process
  launcher_lib::support::set_main_thread(main);
  return *main;
}

// A host with windows by label that logs every window request; single failures can be planted.
class WindowLog final : public launcher_lib::Host {
 public:
  // Events, channel sends, the picker and exit are no-ops and are not logged; only window requests
  // are.
  void emit(std::string_view, const Value&) override {}
  void emit_to(std::string_view, std::string_view, const Value&) override {}
  void send(const launcher_lib::Channel&, const Value&) override {}
  launcher_lib::PickResult pick(const launcher_lib::PickerRequest&) override { return std::nullopt; }
  void exit_app(int) override {}
  // "main" always exists; the overlay exists only between an open_window and a close request for
  // its label.
  bool has_window(std::string_view label) override {
    std::lock_guard lock(mutex);
    return label == "main" || (label == "game-overlay" && overlay_open);
  }
  // Records the options, marks the overlay open and always succeeds.
  std::expected<void, std::string> open_window(const launcher_lib::WindowOptions& o) override {
    std::lock_guard lock(mutex);
    built.push_back(o);
    log.push_back("build");
    overlay_open = true;
    return {};
  }
  std::expected<void, std::string> show_window(std::string_view) override { return step("show"); }
  std::expected<void, std::string> focus_window(std::string_view) override { return step("focus"); }
  // Every close is logged, but only the overlay's label changes the open flag.
  std::expected<void, std::string> request_window_close(std::string_view label) override {
    std::lock_guard lock(mutex);
    log.push_back("close " + std::string(label));
    if (label == "game-overlay") overlay_open = false;
    return {};
  }

  // The name is logged before the planted failure is returned, so failed steps still appear in the
  // log; fail stays set until a test changes it.
  std::expected<void, std::string> step(const std::string& name) {
    std::lock_guard lock(mutex);
    log.push_back(name);
    if (fail == name) return std::unexpected(name + " failed");
    return {};
  }

  // Guards every field, because requests can arrive on the queue thread while the test reads the
  // log.
  std::mutex mutex;
  bool overlay_open = false;
  std::string fail;
  std::vector<std::string> log;
  std::vector<launcher_lib::WindowOptions> built;
};

// Takes running_mutex, as the overlay code does when it reads running. started_at is fixed at 100,
// which the context answer later reports.
void add_game(launcher_lib::App& app, const std::string& id) {
  std::lock_guard lock(app.overlay.running_mutex);
  go::RunningGame g;
  g.id = id;
  g.title = "Game " + id;
  g.started_at = 100;
  app.overlay.running.push_back(std::move(g));
}

TEST(OverlayHotKey, OnlyTheFirstPressAfterAReleaseToggles) {
  struct Case {
    const char* keys;  // p = press, r = release
    int toggles;
  } cases[] = {{"p", 1}, {"pr", 1}, {"ppppppr", 1}, {"prpr", 2}, {"pprpp", 2}, {"r", 0}, {"rrp", 1}};
  for (const auto& c : cases) {
    go::KeyRepeatFilter filter;
    int toggles = 0;
    // The bool from first_press adds 0 or 1.
    for (const char* k = c.keys; *k; ++k) toggles += filter.first_press(*k == 'p');
    EXPECT_EQ(toggles, c.toggles) << c.keys;
  }
}

TEST(OverlayFocus, ALossAfterHavingTheFocusClosesOnceAndGrabsDoNotCount) {
  struct Event {
    bool focused;
    bool by_grab = false;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    int closes;
  } cases[] = {
      {"first event a loss", {{false}}, 1},
      {"gain then loss", {{true}, {false}}, 1},
      {"repeated losses", {{true}, {false}, {false}}, 1},
      {"regained then lost again", {{true}, {false}, {true}, {false}}, 2},
      {"the hot key's grab takes and returns the focus", {{true}, {false, true}, {true, true}}, 0},
      {"a loss after a grab-time gain", {{true, true}, {false}}, 1},
  };
  for (const auto& c : cases) {
    WindowLog host;
    launcher_lib::App app;
    app.host = &host;
    // Starts as a window already holding the focus, so a first event that is a loss closes it, as
    // in the first case.
    app.overlay.focus_flag = true;  // as a new window
    for (const auto& e : c.events) {
      WindowEvent event{WindowEvent::Kind::focused};
      event.focused = e.focused;
      event.by_grab = e.by_grab;
      go::overlay_window_event(app, "game-overlay", event);
      // An event for "main" after each overlay event must leave the close count unchanged.
      go::overlay_window_event(app, "main", WindowEvent{WindowEvent::Kind::focused});  // other windows: ignored
    }
    // Nothing else asks the host for window work here, so the log holds only closes.
    EXPECT_EQ(static_cast<int>(host.log.size()), c.closes) << c.name;
    for (const auto& l : host.log) EXPECT_EQ(l, "close game-overlay") << c.name;
  }
}

class OverlayShow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installs the queue thread as the main thread before each test.
    test_main_thread();
    app.host = &host;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(host.mutex);
    return host.log;
  }
  WindowLog host;
  launcher_lib::App app;
};

TEST_F(OverlayShow, BuildsHiddenThenShowsAndFocusesWithTheToken) {
  // With no running game, the answer is an error and nothing is built.
  EXPECT_EQ(go::show_overlay(app, "tok"), std::unexpected(std::string("Launch a game from ZOVA to open its overlay.")));
  go::toggle(app, std::nullopt);
  EXPECT_TRUE(log().empty()) << "nothing happens while no game runs";

  add_game(app, "a");
  // A new window is built hidden, then shown, then focused.
  ASSERT_TRUE(go::show_overlay(app, "tok"));
  EXPECT_EQ(log(), (std::vector<std::string>{"build", "show", "focus"}));
  ASSERT_EQ(host.built.size(), 1u);
  const auto& o = host.built[0];
  EXPECT_EQ(o.label, "game-overlay");
  EXPECT_EQ(o.url, "index.html#game-overlay");
  EXPECT_EQ(o.title, "ZOVA Game Overlay");
  EXPECT_EQ(std::make_pair(o.width, o.height), std::make_pair(850, 620));
  EXPECT_FALSE(o.visible || o.decorated || o.resizable || o.keep_above);
  EXPECT_TRUE(o.transparent && o.skip_taskbar && o.centered && o.fullscreen);
  // The token passed to show_overlay becomes the window's startup id.
  EXPECT_EQ(o.startup_id, "tok");

  // An open overlay is shown again and focused; the token is not used.
  ASSERT_TRUE(go::show_overlay(app, "other"));
  EXPECT_EQ(log(), (std::vector<std::string>{"build", "show", "focus", "show", "focus"}));
  EXPECT_EQ(host.built.size(), 1u);

  // toggle closes it, and opens a new one next time.
  go::toggle(app, std::nullopt);
  go::toggle(app, std::nullopt);
  EXPECT_EQ(log(), (std::vector<std::string>{"build", "show", "focus", "show", "focus", "close game-overlay", "build",
                                             "show", "focus"}));
  EXPECT_EQ(host.built.back().startup_id, std::nullopt);
}

TEST_F(OverlayShow, AWindowThatCannotBeShownIsClosedAndAFailedFocusOfANewOneIsIgnored) {
  add_game(app, "a");
  // A new window that fails to show is closed, and the show error is the answer.
  host.fail = "show";
  EXPECT_EQ(go::show_overlay(app, std::nullopt), std::unexpected(std::string("show failed")));
  EXPECT_EQ(log(), (std::vector<std::string>{"build", "show", "close game-overlay"}));

  host.fail = "focus";
  // The focus of a newly built window fails here but is ignored; the overlay is now open, so the
  // next call's failed focus becomes the answer.
  EXPECT_TRUE(go::show_overlay(app, std::nullopt));
  EXPECT_EQ(go::show_overlay(app, std::nullopt), std::unexpected(std::string("focus failed")))
      << "on an open overlay a failed focus is the answer";
}

TEST_F(OverlayShow, CommandsAnswerAsTheFrontEndExpects) {
  // TestApp runs commands by name; the recording host is swapped in so window requests are logged.
  zova_core_test::TestApp t;
  t.app.host = &host;
  EXPECT_EQ(t.call_text("game_overlay_context"),
            R"({"ok":{"game":null,"shortcut":null,"canConfigureShortcut":false}})");
  add_game(t.app, "first");
  add_game(t.app, "second");
  // "second" was added last and is the game reported below.
  go::set_shortcut(t.app, "Ctrl+Shift+F12");
  // Setting WAYLAND_DISPLAY, even to empty text, makes canConfigureShortcut true.
  t.app.env.set("WAYLAND_DISPLAY", "");
  EXPECT_EQ(t.call_text("game_overlay_context"),
            R"({"ok":{"game":{"id":"second","title":"Game second","steamAppId":null,"startedAt":100,)"
            R"("phase":"playing"},"shortcut":"Ctrl+Shift+F12","canConfigureShortcut":true}})");

  EXPECT_EQ(t.call_text("open_game_overlay"), R"({"ok":null})");
  // Without the overlay's label as the caller, the close is refused and nothing is logged.
  EXPECT_EQ(t.call_text("close_game_overlay"), R"({"err":"This is not the overlay window."})");
  EXPECT_EQ(log(), (std::vector<std::string>{"build", "show", "focus"}));
  // The third argument names the calling window; from "game-overlay" the close goes through.
  EXPECT_EQ(t.call("close_game_overlay", Value::object(), "game-overlay"), Value(nullptr));
  EXPECT_EQ(log().back(), "close game-overlay");
}

// The window lines of zova-headless: the overlay of a running game, and its close at the game's end.
TEST(OverlayHeadless, TheLastGameEndingClosesTheOverlay) {
  zova_test::TempDir dir;
  fs::path exe = dir.path() / "game.x86_64";
  fs::copy_file(FAKE_GAME_PATH, exe);
  // The fake game's sleep is short, so it ends while the test waits for the close line.
  zova_test::Headless h({"FAKE_GAME_SLEEP=1.5"});
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // A library entry pointing at the copied executable, so launch_game can start it.
  zova_core_test::write_text(h.data_dir() / "library.json",
                             Value::array({Value{{"id", id}, {"title", "Game"}, {"executable", exe.native()}}}).dump());
  EXPECT_EQ(h.call_raw(R"({"id":1,"cmd":"open_game_overlay"})"),
            R"({"id":1,"err":"Launch a game from ZOVA to open its overlay."})");
  ASSERT_TRUE(
      h.call_raw(R"({"id":2,"cmd":"launch_game","args":{"id":")" + id + R"("}})").starts_with(R"({"id":2,"ok")"));
  EXPECT_EQ(h.call_raw(R"({"id":3,"cmd":"open_game_overlay"})"), R"({"id":3,"ok":null})");
  // A second open on the open overlay answers ok without a second window line, as the expected
  // list shows.
  EXPECT_EQ(h.call_raw(R"({"id":4,"cmd":"open_game_overlay"})"), R"({"id":4,"ok":null})");
  h.close_input();
  std::vector<std::string> windows;
  // Lines that arrived during earlier calls were set aside in others(), so they are scanned before
  // new output is read.
  for (const auto& l : h.others())
    if (l.starts_with(R"({"window")") || l.starts_with(R"({"closed")")) windows.push_back(l);
  // read_line gives "" on time-out or end of output, which ends the loop.
  for (std::string l; !(l = h.read_line(60000)).empty();)
    if (l.starts_with(R"({"window")") || l.starts_with(R"({"closed")")) windows.push_back(l);
  EXPECT_EQ(windows, (std::vector<std::string>{R"({"window":{"label":"game-overlay","url":"index.html#game-overlay"}})",
                                               R"({"closed":"game-overlay"})"}));
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
