// Discord Rich Presence: the presence state, the channel to the Discord task, and the task
// itself against a fake Discord client on a real Unix socket.
#include "discord_presence.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <regex>
#include <thread>

#include "core_fixture.hpp"
#include "fake_discord.hpp"
#include "headless_driver.hpp"
#include "lib.hpp"
#include "prerequisites.hpp"

namespace {

namespace fs = std::filesystem;
namespace dp = launcher_lib::discord_presence;
using namespace std::chrono_literals;
using dp::Activity;
using dp::BrowsingActivity;
using dp::configure;
using dp::Presence;
using launcher_lib::App;
using zova_test::FakeDiscord;
using zova_test::ipc_frame;
using zova_test::TempDir;

// Checks the starting settings under the state lock, then that configure changes only the enabled
// switch. The value list repeats each value so that setting the value already held is covered for
// both true and false.
TEST(DiscordPresenceState, DefaultsAndConfigure) {
  App app;
  {
    std::lock_guard lock(app.discord.state_mutex);
    const auto& s = app.discord.state;
    EXPECT_EQ(s.application_id, std::nullopt);
    EXPECT_FALSE(s.enabled);
    EXPECT_FALSE(s.visible);
    EXPECT_FALSE(s.focused);
    EXPECT_EQ(s.browsing, BrowsingActivity::launcher);
  }
  EXPECT_FALSE(app.discord.accepted.load());

  // Sequence true, true, false, false, true: each value is applied once over the opposite value
  // and once over itself, and the last step turns the switch back on after two offs.
  for (bool value : {true, true, false, false, true}) {
    configure(app, value);
    // The lock taken here is held through both checks and released at the unlock below, so the
    // next configure call in the loop can take it again.
    ASSERT_TRUE(app.discord.state_mutex.try_lock()) << "configure must release the state lock";
    EXPECT_EQ(app.discord.state.enabled, value);
    // Only the switch changes.
    EXPECT_FALSE(app.discord.state.visible);
    EXPECT_EQ(app.discord.state.browsing, BrowsingActivity::launcher);
    app.discord.state_mutex.unlock();
  }
}

// call_raw sends one JSON line and returns the exact reply text, so the whole reply is compared. A
// fresh process has never had an activity accepted by Discord, so the flag reads false.
TEST(DiscordPresenceState, AcceptedFlagStartsFalse) {
  zova_test::Headless h;
  EXPECT_EQ(h.call_raw(R"({"id":1,"cmd":"discord_activity_accepted"})"), R"({"id":1,"ok":false})");
}

// Each case runs on a fresh App that already holds "42", so a refusal (still "42") can be told
// apart from clearing (nullopt). The cases pin the rules: one to twenty ASCII digits, a value no
// larger than 2^64-1, not zero, and the text kept exactly as sent.
TEST(DiscordPresenceState, ApplicationIdRules) {
  struct Case {
    std::optional<std::string> id;
    bool ok;
  };
  const Case cases[] = {
      {"1", true},
      {"007", true},                     // leading zeros kept as sent
      {"18446744073709551615", true},    // largest 64-bit number
      {"18446744073709551616", false},   // one more
      {"000000000000000000001", false},  // 21 bytes
      {"0", false},
      {"00", false},
      {"", false},
      {"12a", false},
      {" 12", false},
      {"-1", false},
      {"１２", false},  // full-width digits are not ASCII
      {std::nullopt, true},
  };
  for (const auto& c : cases) {
    App app;
    // With the seed in place, the nullopt case shows that clearing is accepted and replaces "42",
    // rather than being refused and leaving it.
    app.discord.state.application_id = "42";
    auto r = launcher_lib::discord_presence::set_discord_application(app, c.id);
    EXPECT_EQ(r.has_value(), c.ok) << c.id.value_or("(none)");
    if (c.ok) {
      EXPECT_EQ(app.discord.state.application_id, c.id);
    } else {
      // Every refused form, whether too long, zero, empty, signed or non-ASCII, gets this one
      // message.
      EXPECT_EQ(r.error(), "The ZOVA server provided an invalid Discord application ID.");
      EXPECT_EQ(app.discord.state.application_id, "42") << "a refused id leaves the state alone";
    }
  }
}

// Activity names are matched exactly and in lower case, so "Library" is refused with the list of
// accepted names. A JSON null clears the id, and an invalid id returns the same message as the
// direct call.
TEST(DiscordPresenceState, BrowsingAndApplicationThroughHeadless) {
  zova_test::Headless h;
  EXPECT_EQ(h.call_raw(R"({"id":1,"cmd":"set_discord_browsing","args":{"activity":"discover"}})"),
            R"({"id":1,"ok":null})");
  EXPECT_EQ(
      h.call_raw(R"({"id":2,"cmd":"set_discord_browsing","args":{"activity":"Library"}})"),
      R"({"id":2,"err":"invalid args `activity` for command `set_discord_browsing`: unknown variant `Library`, expected one of `launcher`, `library`, `profile`, `discover`"})");
  EXPECT_EQ(h.call_raw(R"({"id":3,"cmd":"set_discord_application","args":{"applicationId":"1234567890"}})"),
            R"({"id":3,"ok":null})");
  EXPECT_EQ(h.call_raw(R"({"id":4,"cmd":"set_discord_application","args":{"applicationId":null}})"),
            R"({"id":4,"ok":null})");
  EXPECT_EQ(h.call_raw(R"({"id":5,"cmd":"set_discord_application","args":{"applicationId":"0"}})"),
            R"({"id":5,"err":"The ZOVA server provided an invalid Discord application ID."})");
}

// ---- computing the presence ----------------------------------------------------------------------

TEST(DiscordPresenceState, DecisionTable) {
  using G = std::optional<dp::ShownGame>;
  // A running game that shares its title; the number is its start time, which appears as the
  // timestamp in the expected activity.
  const G shared = dp::ShownGame{"Celeste", 1700000000, true};
  // The same game with its share flag off, so the title and start time must both be withheld.
  const G hidden_title = dp::ShownGame{"Celeste", 1700000000, false};
  // A start time of zero is still sent as a timestamp and is not treated as missing.
  const G at_zero = dp::ShownGame{"Old", 0, true};
  // Builds settings with browsing fixed to library, so that rows without a game show "Viewing the
  // library".
  auto state = [](std::optional<std::string> id, bool enabled, bool visible, bool focused) {
    dp::PresenceSettings s;
    s.application_id = std::move(id);
    s.enabled = enabled;
    s.visible = visible;
    s.focused = focused;
    s.browsing = BrowsingActivity::library;
    return s;
  };
  // A Presence with an empty activity means "clear what Discord shows". A wholly empty optional
  // means nothing is wanted at all, which is the case when there is no id or the switch is off.
  auto with = [](std::optional<Activity> a) { return std::optional<Presence>(Presence{"42", std::move(a)}); };
  struct Case {
    dp::PresenceSettings s;
    G game;
    std::optional<Presence> want;
  };
  // Rows in order: no id; switched off; hidden with a game gives a clear; visible but unfocused
  // still shows the game; share flag off; zero start; focused with no game shows browsing;
  // unfocused with no game gives a clear. So focus matters only while no game runs.
  const Case cases[] = {
      {state(std::nullopt, true, true, true), shared, std::nullopt},
      {state("42", false, true, true), shared, std::nullopt},
      {state("42", true, false, false), shared, with(std::nullopt)},  // hidden while a game runs
      {state("42", true, true, false), shared, with(Activity{"Playing Celeste", 1700000000})},
      {state("42", true, true, true), hidden_title, with(Activity{"Playing a game", std::nullopt})},
      {state("42", true, true, true), at_zero, with(Activity{"Playing Old", 0})},
      {state("42", true, true, true), std::nullopt, with(Activity{"Viewing the library", std::nullopt})},
      {state("42", true, true, false), std::nullopt, with(std::nullopt)},
  };
  // The row index goes into the failure message, because the cases carry no names.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(dp::compute_presence(cases[i].s, cases[i].game), cases[i].want) << "row " << i;
}

// newest_shown_game looks from the back of the list, which holds the newest game last, and skips
// games in the Saving phase. A Stopping game still counts. It returns nothing for an empty list or
// when every game is saving.
TEST(DiscordPresenceState, NewestNonSavingGameAndTitleCut) {
  using launcher_lib::game_overlay::Phase;
  using launcher_lib::game_overlay::RunningGame;
  auto game = [](std::string title, Phase phase) {
    RunningGame g;
    g.title = std::move(title);
    g.phase = phase;
    return g;
  };
  std::vector<RunningGame> running;
  EXPECT_EQ(dp::newest_shown_game(running), std::nullopt);
  running.push_back(game("older", Phase::Stopping));
  running.push_back(game("newest", Phase::Saving));
  EXPECT_EQ(dp::newest_shown_game(running)->title, "older") << "a saving game is skipped";
  running[0].phase = Phase::Saving;
  EXPECT_EQ(dp::newest_shown_game(running), std::nullopt);

  // 128 code points of "Playing " and the title in all, never splitting a character.
  dp::PresenceSettings s;
  s.application_id = "1";
  // focused is left at its default, because a running game is shown whether or not the window has
  // focus.
  s.enabled = s.visible = true;
  // "Playing " is 8 code points, so 128 - 8 = 120 title units remain. The units take 1, 2 and 4
  // bytes in UTF-8, so for the emoji 520 bytes are cut to 480. The cut counts code points, not
  // bytes.
  for (std::string unit : {"a", "é", "😀"}) {
    std::string title;
    for (int i = 0; i < 130; ++i) title += unit;
    auto p = dp::compute_presence(s, dp::ShownGame{title, 5, true});
    std::string want = "Playing ";
    for (int i = 0; i < 120; ++i) want += unit;
    EXPECT_EQ(p->activity->details, want) << unit;
  }
}

// ---- the channel ---------------------------------------------------------------------------------

TEST(DiscordPresenceState, EqualValuesWakeNobody) {
  // TestApp supplies an App wired to a test host. subscribe returns a receiver or an error, which
  // is why the result is checked before use.
  zova_core_test::TestApp t;
  App& app = t.app;
  auto rx = app.discord.sender.subscribe();
  ASSERT_TRUE(rx);
  EXPECT_FALSE(rx->pending()) << "the value at subscription counts as seen";

  // All three inputs are needed before a presence exists: an id, the switch on, and a visible
  // focused window. With the default launcher browsing this gives "Using the ZOVA Launcher".
  ASSERT_TRUE(dp::set_discord_application(app, "77"));
  configure(app, true);
  dp::window_activity(app, true, true);
  EXPECT_TRUE(rx->pending());
  // Reading marks the current value as seen, so pending goes false until the next real change.
  auto seen = rx->read();
  EXPECT_EQ(seen.presence, (Presence{"77", Activity{"Using the ZOVA Launcher", std::nullopt}}));
  EXPECT_FALSE(rx->pending());

  // Repeating any input publishes an equal value: nobody is woken.
  auto version = app.discord.sender.version();
  ASSERT_TRUE(dp::set_discord_application(app, "77"));
  configure(app, true);
  dp::window_activity(app, true, true);
  // launcher is already the browsing activity from the start, so this repeats an input too.
  dp::set_discord_browsing(app, BrowsingActivity::launcher);
  EXPECT_EQ(app.discord.sender.version(), version);
  EXPECT_FALSE(rx->pending());

  // Two changes before a read wake once and read as the newest value.
  dp::set_discord_browsing(app, BrowsingActivity::profile);
  dp::set_discord_browsing(app, BrowsingActivity::discover);
  EXPECT_TRUE(rx->pending());
  EXPECT_EQ(rx->read().presence->activity->details, "Discovering new games");

  // After close, pending stays true even after a read, so a task waiting on the channel sees the
  // close every time it checks.
  app.discord.sender.close();
  EXPECT_TRUE(rx->pending());
  EXPECT_TRUE(rx->read().closed);
  EXPECT_TRUE(rx->pending()) << "a closed channel stays signalled";
}

// A host whose main window state is scripted.
class WindowHost final : public launcher_lib::Host {
 public:
  void emit(std::string_view, const launcher_lib::json::Value&) override {}
  void emit_to(std::string_view, std::string_view, const launcher_lib::json::Value&) override {}
  void send(const launcher_lib::Channel&, const launcher_lib::json::Value&) override {}
  launcher_lib::PickResult pick(const launcher_lib::PickerRequest&) override { return std::nullopt; }
  bool has_window(std::string_view) override { return true; }
  void exit_app(int) override {}
  std::expected<launcher_lib::WindowState, std::string> window_state(std::string_view label) override {
    if (!main || label != "main") return std::unexpected(std::string(launcher_lib::window_not_found));
    return *main;
  }
  std::optional<launcher_lib::WindowState> main;
};

// Steps run in order on one App, so each expected pair also depends on what earlier steps left.
// Only events for "main" of kinds focused, resized and destroyed change the state, and visibility
// always comes from querying the host.
TEST(DiscordPresenceState, WindowEventsFollowTheMainWindowOnly) {
  using Kind = launcher_lib::WindowEvent::Kind;
  App app;
  WindowHost host;
  app.host = &host;
  auto pair = [&] {
    std::lock_guard lock(app.discord.state_mutex);
    return std::pair(app.discord.state.visible, app.discord.state.focused);
  };
  auto focus = [](bool v) { return launcher_lib::WindowEvent{Kind::focused, v}; };
  struct Step {
    std::optional<launcher_lib::WindowState> main;
    std::string label;
    launcher_lib::WindowEvent event;
    std::pair<bool, bool> want;
  };
  // The first step that uses minimised shows that a focus-true event still yields not visible and
  // not focused. Focus is dropped whenever the queried state is not shown.
  const launcher_lib::WindowState shown{true, false, true}, minimised{true, true, false};
  const Step steps[] = {
      {shown, "main", focus(true), {true, true}},
      {shown, "game-overlay", focus(false), {true, true}},     // other windows are ignored
      {shown, "main", {Kind::close_requested}, {true, true}},  // so are other events
      {shown, "main", focus(false), {true, false}},
      {shown, "main", {Kind::resized}, {true, true}},  // a resize re-reads the focus
      {shown, "main", {Kind::destroyed}, {false, false}},
      {shown, "main", {Kind::resized}, {true, true}},
      {minimised, "main", focus(true), {false, false}},  // focus counts only while visible
      {shown, "main", focus(true), {true, true}},
      {std::nullopt, "main", focus(true), {false, false}},  // a failed query: hidden
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    // The scripted state must be set before the event, because window_event queries the host while
    // handling it.
    host.main = steps[i].main;
    dp::window_event(app, steps[i].label, steps[i].event);
    // After focus(false), a resize with the shown state brings focus back to true. This shows that
    // resize takes focus from the query, not from any earlier event.
    EXPECT_EQ(pair(), steps[i].want) << "step " << i;
  }
}

// ---- the socket search ---------------------------------------------------------------------------

TEST(DiscordSocket, SearchPaths) {
  // With XDG_RUNTIME_DIR set, four folders under it give ten names each, indices 0 to 39. For
  // example index 25 is the third folder, snap.discord, with suffix 5. The trailing slash is not
  // doubled. TMPDIR's paths follow from index 40.
  launcher_lib::support::Environment env;
  env.set("XDG_RUNTIME_DIR", "/run/user/1000/");
  env.set("TMPDIR", "/var/tmp");
  auto paths = dp::socket_paths(env);
  ASSERT_EQ(paths.size(), 80u);
  EXPECT_EQ(paths[0], "/run/user/1000/discord-ipc-0");
  EXPECT_EQ(paths[9], "/run/user/1000/discord-ipc-9");
  EXPECT_EQ(paths[10], "/run/user/1000/app/com.discordapp.Discord/discord-ipc-0");
  EXPECT_EQ(paths[25], "/run/user/1000/snap.discord/discord-ipc-5");
  EXPECT_EQ(paths[39], "/run/user/1000/snap.discord-canary/discord-ipc-9");
  EXPECT_EQ(paths[40], "/var/tmp/discord-ipc-0");

  // Set but empty is different from unset. The runtime paths become relative, and since TMPDIR is
  // unset here, the temporary paths fall back to /tmp.
  launcher_lib::support::Environment empty;
  empty.set("XDG_RUNTIME_DIR", "");
  paths = dp::socket_paths(empty);
  EXPECT_EQ(paths[0], "discord-ipc-0") << "an empty value counts and is relative";
  EXPECT_EQ(paths[10], "app/com.discordapp.Discord/discord-ipc-0");
  EXPECT_EQ(paths[40], "/tmp/discord-ipc-0");

  // Without XDG_RUNTIME_DIR the runtime group is left out entirely, leaving only the forty /tmp
  // paths.
  paths = dp::socket_paths(launcher_lib::support::Environment{});
  ASSERT_EQ(paths.size(), 40u);
  EXPECT_EQ(paths[0], "/tmp/discord-ipc-0");
}

// A listener at `path` held by a child process running as `uid` (killed by the caller); -1 when
// it cannot run as that user.
pid_t foreign_listener(const fs::path& path, uid_t uid) {
  // A close-on-exec pipe lets the child report that it is listening. The parent's read blocks
  // until a byte arrives or the child exits.
  int sync[2];
  if (::pipe2(sync, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sync[0]);
    // The group ids are changed before the user ids, because once the process has given up root it
    // could no longer change its groups. The uid value is also used as the gid.
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
    int fd = zova_test::listen_unix(path);
    if (fd < 0) ::_exit(2);
    char ok = 'r';
    (void)!::write(sync[1], &ok, 1);
    // The child keeps its socket open until the caller kills it.
    for (;;) ::pause();
  }
  ::close(sync[1]);
  char c = 0;
  // A byte means the child is listening. End-of-file means it exited at one of the _exit calls, so
  // it is reaped and -1 is returned.
  bool ready = ::read(sync[0], &c, 1) == 1;
  ::close(sync[0]);
  if (!ready) {
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Every path is searched under a temporary runtime folder and tmp folder. The deadline is three
// seconds ahead, so no search here ends for lack of time.
TEST(DiscordSocket, ConnectSkipsWhatCannotBeDiscord) {
  // Socket paths of up to 48 bytes below it; as root, another user listens in there too.
  zova_test::PlacedTempDir dir({.other_user = ::geteuid() == 0, .socket_room = 48});
  ZOVA_NEED_PLACE(dir);
  fs::path runtime = dir.path() / "runtime", tmp = dir.path() / "tmp";
  fs::create_directories(runtime / "app/com.discordapp.Discord");
  fs::create_directories(tmp);
  launcher_lib::support::Environment env;
  env.set("XDG_RUNTIME_DIR", runtime.native());
  env.set("TMPDIR", tmp.native());
  auto soon = [] { return dp::Clock::now() + 3s; };

  auto nothing = dp::connect(env, soon());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "Discord IPC is unavailable");

  // A stale socket file (no listener), a regular file and a folder are skipped like missing ones.
  {
    // Binding and then closing leaves a socket file with no listener, so connecting to it is
    // refused and the search must go on.
    int stale = zova_test::listen_unix(runtime / "discord-ipc-0");
    ::close(stale);
  }
  std::ofstream(runtime / "discord-ipc-1") << "x";
  fs::create_directories(runtime / "discord-ipc-2");
  // Listeners exist both in tmp and at the fourth flatpak name in the runtime folder. The flatpak
  // one sits at index 13 and tmp's at index 40, so the runtime entry must win.
  FakeDiscord in_tmp(tmp / "discord-ipc-0");
  FakeDiscord in_flatpak(runtime / "app/com.discordapp.Discord/discord-ipc-3");
  auto fd = dp::connect(env, soon());
  ASSERT_TRUE(fd) << fd.error();
  ASSERT_TRUE(in_flatpak.wait_connections(1));
  EXPECT_TRUE(in_tmp.connections().empty()) << "the runtime folder comes first";

  // A listener of another user is skipped, and nothing is ever written to it.
  fs::path shared = dir.path() / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  pid_t other = ::geteuid() == 0 ? foreign_listener(shared / "discord-ipc-0", 65534) : -1;
  if (other > 0) {
    FakeDiscord mine(shared / "discord-ipc-1");
    // The foreign listener is listed first, so a success with a connection to mine shows it was
    // passed over.
    auto r = dp::connect_first({(shared / "discord-ipc-0").native(), (shared / "discord-ipc-1").native()}, soon());
    EXPECT_TRUE(r);
    EXPECT_TRUE(mine.wait_connections(1));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
  }

  // A path too long for a socket address is skipped without a system call; so is a passed deadline.
  std::string long_path = "/" + std::string(120, 'x') + "/discord-ipc-0";
  EXPECT_EQ(dp::connect_first({long_path}, soon()).error(), "Discord IPC is unavailable");
  // tmp's listener is still alive, yet a deadline already in the past gives the timeout message
  // and not "unavailable". The deadline is checked before any connection attempt.
  EXPECT_EQ(dp::connect_first({(tmp / "discord-ipc-0").native()}, dp::Clock::now() - 1ms).error(),
            "Discord IPC timed out");
  // The root-only requirement comes after every part that runs as any user, so those parts are
  // still checked when not root. The assertion then confirms the foreign listener really started.
  ZOVA_NEED_ROOT("for the foreign-user case");
  ASSERT_GT(other, 0) << "no listener of another user";
}

// ---- the Discord task ----------------------------------------------------------------------------

// Runs the Discord task on its own thread over `sender`, connecting to `path` only.
class Task {
 public:
  // Subscribing happens here on the caller's thread, before the constructor returns. A value
  // published right after construction is therefore a change the task will see, rather than the
  // value at subscription, which counts as seen.
  Task(dp::PresenceSender& sender, fs::path path, dp::DiscordTiming timing, dp::AcceptedCallback accepted = {})
      : sender_(sender) {
    auto rx = sender.subscribe();
    if (!rx) throw std::runtime_error(rx.error());
    if (!accepted)
      accepted = [this](bool v) {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(v);
      };
    thread_ = std::thread([rx = std::move(*rx), path, timing, accepted]() mutable {
      // The connector ignores the environment and tries only the given path, still bounded by the
      // deadline the task passes in.
      dp::run_with_connector([&](dp::Deadline d) { return dp::connect_first({path.native()}, d); }, rx, accepted,
                             timing);
    });
  }
  ~Task() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    // Closing the channel is what makes the task return; without it the join would block.
    sender_.close();
    thread_.join();
  }
  std::vector<bool> outcomes() {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }

 private:
  dp::PresenceSender& sender_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<bool> outcomes_;
};

// The fourth duration is the pause between connection attempts, as the retry test measures with
// 100ms. All limits are kept short so failing cases end quickly.
const dp::DiscordTiming fast{500ms, 500ms, 500ms, 50ms};

// The payload with its nonce checked (a version 4 UUID) and replaced by "N".
std::string without_nonce(const std::string& payload) {
  std::string nonce = zova_test::nonce_of(payload);
  // Version 4 UUID: the third group starts with 4 and the fourth with one of 8, 9, a or b.
  static const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(nonce, uuid4)) << payload;
  std::string out = payload;
  // Only the first occurrence is replaced. An empty nonce is skipped so that it does not match at
  // position zero.
  if (auto at = out.find(nonce); !nonce.empty() && at != std::string::npos) out.replace(at, nonce.size(), "N");
  return out;
}

// The SET_ACTIVITY frame as sent, with object keys in sorted order and the nonce already replaced.
// pid defaults to this process because Task runs in it; headless tests pass the child's pid.
std::string activity_json(const std::string& activity, long pid = ::getpid()) {
  return R"({"args":{"activity":)" + activity + R"(,"pid":)" + std::to_string(pid) +
         R"(},"cmd":"SET_ACTIVITY","nonce":"N"})";
}

// The frames of one connection as "opcode payload" lines, nonces replaced.
std::vector<std::string> conversation(FakeDiscord& peer, int connection) {
  std::vector<std::string> out;
  for (const auto& f : peer.frames()) {
    if (f.connection != connection) continue;
    // Re-encoding the frame and taking its first 8 bytes gives the expected header of opcode and
    // length, which is compared with the bytes actually received.
    std::string header = ipc_frame(f.opcode, f.payload).substr(0, 8);
    EXPECT_EQ(f.header, header) << "little-endian header with the payload's length";
    // Only opcode 1 frames carry a nonce, so the handshake payload is kept as it is.
    out.push_back(std::to_string(f.opcode) + " " + (f.opcode == 1 ? without_nonce(f.payload) : f.payload));
  }
  return out;
}

TEST(DiscordTask, FramesForEachStateOfThePresence) {
  TempDir dir;
  FakeDiscord peer(dir.path() / "discord-ipc-0");
  zova_core_test::TestApp t;
  App& app = t.app;
  {
    // The accepted callback goes through accepted_changed, so flag changes reach the host as
    // events that are checked after the task ends.
    Task task(app.discord.sender, dir.path() / "discord-ipc-0", fast, [&app](bool v) { dp::accepted_changed(app, v); });
    auto sent = [&](std::size_t n) { return peer.wait_frames(n); };

    // Nothing is wanted without an id, while switched off, or while the window is hidden.
    configure(app, true);
    dp::window_activity(app, true, true);
    configure(app, false);
    // Leading zeros are accepted and travel unchanged into the handshake's client_id.
    ASSERT_TRUE(dp::set_discord_application(app, "0042"));
    dp::window_activity(app, false, false);
    configure(app, true);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(peer.connections().empty());

    dp::window_activity(app, true, true);  // browsing
    // Two frames: the handshake, then the browsing activity.
    ASSERT_TRUE(sent(2));
    {
      // Running games are read under running_mutex, so the test adds the game under that lock
      // before asking for a refresh.
      std::lock_guard lock(app.overlay.running_mutex);
      launcher_lib::game_overlay::RunningGame g;
      // The title's non-ASCII letter and quotes check the JSON escaping in the expected frame
      // below.
      g.title = "Tür \"7\"";
      g.started_at = 1700000001;
      g.share_title = true;
      app.overlay.running.push_back(g);
    }
    launcher_lib::discord_presence::refresh_discord_presence(app);
    ASSERT_TRUE(sent(3));
    {
      std::lock_guard lock(app.overlay.running_mutex);
      app.overlay.running.back().share_title = false;
    }
    launcher_lib::discord_presence::refresh_discord_presence(app);
    ASSERT_TRUE(sent(4));
    // Hiding sends an activity of null on the same connection instead of closing it.
    dp::window_activity(app, false, false);  // hidden: cleared, connection kept
    ASSERT_TRUE(sent(5));
    dp::window_activity(app, true, false);  // shown again: the game comes back
    ASSERT_TRUE(sent(6));
    // A new id clears the old connection (frame 7), then handshakes on a new one (8) and sends the
    // game without its title (9).
    ASSERT_TRUE(dp::set_discord_application(app, "43"));  // cleared, then a new handshake
    ASSERT_TRUE(sent(9));
    // Switching off sends a clear (frame 10) and then ends the second connection.
    configure(app, false);  // cleared, then closed
    ASSERT_TRUE(sent(10));
    ASSERT_TRUE(peer.wait_ended(2));

    const std::string browsing = R"({"details":"Using the ZOVA Launcher","type":0})";
    const std::string playing = R"({"details":"Playing Tür \"7\"","timestamps":{"start":1700000001},"type":0})";
    const std::string a_game = R"({"details":"Playing a game","type":0})";
    EXPECT_EQ(conversation(peer, 1),
              (std::vector<std::string>{"0 {\"client_id\":\"0042\",\"v\":1}", "1 " + activity_json(browsing),
                                        "1 " + activity_json(playing), "1 " + activity_json(a_game),
                                        "1 " + activity_json("null"), "1 " + activity_json(a_game),
                                        "1 " + activity_json("null")}));
    EXPECT_EQ(conversation(peer, 2),
              (std::vector<std::string>{"0 {\"client_id\":\"43\",\"v\":1}", "1 " + activity_json(a_game),
                                        "1 " + activity_json("null")}));
    EXPECT_EQ(peer.connections().size(), 2u);
  }
  // Each flip of the flag told the main window once.
  std::vector<std::string> flips;
  for (const auto& [name, payload] : t.host.events)
    if (name == "discord-activity-changed") flips.push_back(payload.dump());
  // Six changes between a shown and a cleared activity: browsing shown, hidden, shown again, id
  // change, new connection shown, switched off. Successive shown activities on one connection add
  // no event.
  EXPECT_EQ(flips, (std::vector<std::string>{"true", "false", "true", "false", "true", "false"}));
}

// The presence the failure tests want shown.
void want_activity(dp::PresenceSender& sender, std::string details = "Viewing the library") {
  // Publishes straight to the channel, bypassing compute_presence, so the failure tests need no
  // App.
  sender.publish(Presence{"42", Activity{std::move(details), std::nullopt}});
}

TEST(DiscordTask, RefusedOrBrokenHandshakesRetryAfterThePause) {
  // Nesting 100000 levels deep.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string padded_ready = R"({"evt":"READY","pad":")";
  // The payload is exactly 1 MiB: the prefix length, plus 1048576 minus that length minus 2 x's,
  // plus the closing two bytes.
  padded_ready += std::string(1024 * 1024 - padded_ready.size() - 2, 'x') + "\"}";
  struct Case {
    const char* name;
    std::string answer;  // written after the handshake; empty: close; "stall": nothing
    bool accepted;
  };
  const Case cases[] = {
      {"close frame", ipc_frame(2, R"({"code":4000,"message":"Invalid Client ID"})"), false},
      {"ERROR event", ipc_frame(1, R"({"cmd":"DISPATCH","evt":"ERROR","nonce":null})"), false},
      {"end of file", "", false},
      {"silence", "stall", false},
      {"not JSON", ipc_frame(1, "READY!"), false},
      {"deep JSON", ipc_frame(1, deep), false},
      {"too large", ipc_frame(1, "", 1024 * 1024 + 1), false},
      {"largest frame", ipc_frame(1, padded_ready), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Only the handshake gets the case's answer; other frames are answered the way Discord would
    // answer them.
    FakeDiscord peer(dir.path() / "discord-ipc-0", [&](FakeDiscord::Peer& p, std::uint32_t op, const std::string& s) {
      if (op != 0) return FakeDiscord::answer_like_discord(p, op, s);
      if (c.answer.empty()) return p.close();
      if (c.answer != "stall") p.write(c.answer);
    });
    dp::PresenceSender sender;
    // Two-second limits with a 100ms pause between attempts.
    Task task(sender, dir.path() / "discord-ipc-0", dp::DiscordTiming{2s, 2s, 2s, 100ms});
    want_activity(sender);
    // A 1 MiB READY is accepted, and the activity follows as frame 1. Stopping then reports false
    // after the true.
    if (c.accepted) {
      ASSERT_TRUE(peer.wait_frames(2));
      EXPECT_EQ(peer.frames()[1].opcode, 1u);
      task.stop();
      EXPECT_EQ(task.outcomes(), (std::vector<bool>{true, false}));
      continue;
    }
    // A second connection proves the task retried after the failed first one.
    ASSERT_TRUE(peer.wait_connections(2));
    task.stop();
    auto conns = peer.connections();
    ASSERT_TRUE(conns[0].ended);
    // The launcher closes only after the handshake arrived, and pauses after closing.
    auto gap = conns[1].opened - peer.frames()[0].at;
    EXPECT_GE(gap, 100ms) << "the pause comes between attempts";
    auto held = conns[0].ended_at - conns[0].opened;
    if (c.answer == "stall") EXPECT_GE(held, 1500ms) << "the handshake's time limit";
    else EXPECT_LT(held, 1500ms) << "a failure ends the attempt at once";
    // Outcomes stay empty, so the callback is only used once a handshake has succeeded.
    EXPECT_TRUE(task.outcomes().empty()) << "a failed handshake reports nothing";
    for (const auto& f : peer.frames()) EXPECT_EQ(f.opcode, 0u) << "nothing but handshakes";
  }
}

// The peer answers the handshake with a ping and a READY delivered in pieces. It answers the
// activity with four stray frames, then the real answer with a ping in the same write. The
// expected frames are: 0 handshake, 1 pong, 2 activity, 3 pong.
TEST(DiscordTask, PingsSplitFramesAndStrayAnswers) {
  TempDir dir;
  const std::string ping = R"({"b":[{"z":1,"a":{"y":null,"x":"é"}}],"a":-2.5})";
  // Keys are sorted at every level, while array order is kept.
  const std::string sorted = R"({"a":-2.5,"b":[{"a":{"x":"é","y":null},"z":1}]})";
  FakeDiscord peer(dir.path() / "discord-ipc-0", [&](FakeDiscord::Peer& p, std::uint32_t op, const std::string& s) {
    if (op == 0) {
      // A ping before READY, then READY split byte by byte.
      p.write(ipc_frame(3, ping));
      p.write(ipc_frame(1, R"({"evt":"READY"})"), true);
    } else if (op == 1) {
      std::string nonce = zova_test::nonce_of(s);
      // Frames that are not the answer, then the answer and a ping in one write: the ping sits
      // in the buffer behind the answer and must still be answered.
      p.write(ipc_frame(1, R"({"evt":"SOMETHING","nonce":null})") + ipc_frame(1, R"({"nonce":7})") +
              ipc_frame(1, "[\"" + nonce + "\"]") + ipc_frame(1, R"({"nonce":")" + nonce + "x\"}"));
      p.write(ipc_frame(1, R"({"cmd":"SET_ACTIVITY","nonce":")" + nonce + "\"}") +
              ipc_frame(3, "[1,{\"b\":0,\"a\":0}]"));
    }
  });
  dp::PresenceSender sender;
  Task task(sender, dir.path() / "discord-ipc-0", fast);
  want_activity(sender);
  // Four frames: handshake, pong, activity, pong. The second pong shows that a ping buffered
  // behind the answer is still handled.
  ASSERT_TRUE(peer.wait_frames(4));
  auto frames = peer.frames();
  EXPECT_EQ(frames[1].opcode, 4u);
  EXPECT_EQ(frames[1].payload, sorted) << "the pong sends the ping's value back with sorted keys";
  EXPECT_EQ(frames[2].opcode, 1u);
  EXPECT_EQ(frames[3].opcode, 4u);
  EXPECT_EQ(frames[3].payload, R"([1,{"a":0,"b":0}])");
  // One true and a single connection: none of the stray frames, which have no nonce, a number, an
  // array or a near-miss string, counted as an answer or broke the link.
  EXPECT_EQ(task.outcomes(), std::vector<bool>{true});
  EXPECT_EQ(peer.connections().size(), 1u);
}

TEST(DiscordTask, FailedRequestsReconnectAndSendAgain) {
  struct Case {
    const char* name;
    std::function<void(FakeDiscord::Peer&, const std::string& nonce)> answer;
  };
  const Case cases[] = {
      {"ERROR with the nonce",
       [](auto& p, const std::string& n) { p.write(ipc_frame(1, R"({"evt":"ERROR","nonce":")" + n + "\"}")); }},
      {"no answer", [](auto&, const std::string&) {}},
      {"close frame", [](auto& p, const std::string&) { p.write(ipc_frame(2, "{}")); }},
      // The peer is gone when the launcher writes: EPIPE, never SIGPIPE.
      {"peer gone", [](auto& p, const std::string&) { p.close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // In this case the close comes right after READY, so the failure happens on the launcher's
    // write rather than on its read.
    bool gone = std::string(c.name) == "peer gone";
    FakeDiscord peer(dir.path() / "discord-ipc-0", [&](FakeDiscord::Peer& p, std::uint32_t op, const std::string& s) {
      // Only the first connection misbehaves; later ones are answered normally so the retry can
      // succeed.
      if (p.number() == 1 && gone && op == 0) {
        FakeDiscord::answer_like_discord(p, op, s);
        return p.close();
      }
      if (p.number() == 1 && op == 1) return c.answer(p, zova_test::nonce_of(s));
      FakeDiscord::answer_like_discord(p, op, s);
    });
    dp::PresenceSender sender;
    Task task(sender, dir.path() / "discord-ipc-0", fast);
    want_activity(sender);
    // Waits until the second connection has received exactly one activity frame.
    ASSERT_TRUE(peer.wait_until([](const auto& f, const auto&) {
      return std::count_if(f.begin(), f.end(), [](const auto& x) { return x.connection == 2 && x.opcode == 1; }) == 1;
    }));
    auto frames = peer.frames();
    EXPECT_EQ(frames.back().payload.find("Viewing the library") != std::string::npos, true)
        << "the activity is sent again on the new connection";
    task.stop();
    // false for the failed request, true on the new connection, and false again when stop closes
    // the task.
    EXPECT_EQ(task.outcomes(), (std::vector<bool>{false, true, false}));
  }
}

TEST(DiscordTask, ChangesDuringARequestCoalesce) {
  TempDir dir;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  FakeDiscord peer(dir.path() / "discord-ipc-0", [&](FakeDiscord::Peer& p, std::uint32_t op, const std::string& s) {
    if (op == 1 && p.number() == 1) {
      std::unique_lock lock(m);
      // The first answer is held back for up to ten seconds, so a broken test cannot hang forever.
      cv.wait_for(lock, 10s, [&] { return release; });  // holds the first answer back
    }
    FakeDiscord::answer_like_discord(p, op, s);
  });
  dp::PresenceSender sender;
  Task task(sender, dir.path() / "discord-ipc-0", dp::DiscordTiming{3s, 3s, 3s, 50ms});
  want_activity(sender, "one");
  ASSERT_TRUE(peer.wait_frames(2));
  // Three publishes arrive while the first request still waits for its answer.
  for (const char* d : {"two", "three", "four"}) want_activity(sender, d);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(peer.wait_frames(3));
  // The wait gives any further frames time to arrive before the count is checked.
  std::this_thread::sleep_for(200ms);
  auto frames = peer.frames();
  ASSERT_EQ(frames.size(), 3u) << "only the newest value follows the request in flight";
  // Only "four" is sent, because the values "two" and "three" were replaced before the task read
  // the channel.
  EXPECT_NE(frames[2].payload.find("\"four\""), std::string::npos);
}

// ---- zova-headless --------------------------------------------------------------------------------

TEST(DiscordHeadless, MainWindowLinesDriveThePresence) {
  TempDir runtime;
  // Any first-connection frame gets a close frame back; since the first frame is the handshake,
  // the first attempt is refused.
  FakeDiscord peer(runtime.path() / "discord-ipc-0", [](FakeDiscord::Peer& p, std::uint32_t op, const std::string& s) {
    // The first handshake is refused: the next attempt comes after the product's 1 s pause.
    if (p.number() == 1) return p.write(ipc_frame(2, R"({"code":4000})"));
    FakeDiscord::answer_like_discord(p, op, s);
  });
  zova_test::Headless h({"XDG_RUNTIME_DIR=" + runtime.path().native()});
  // Only the start of the reply is compared, since just the success of the call matters here.
  EXPECT_EQ(h.call_raw(R"({"id":1,"cmd":"set_discord_presence","args":{"enabled":true}})").substr(0, 12),
            R"({"id":1,"ok")");
  EXPECT_EQ(h.call_raw(R"({"id":2,"cmd":"set_discord_application","args":{"applicationId":"9"}})"),
            R"({"id":2,"ok":null})");
  // A mainWindow line must carry both fields; a line missing one is answered with an error.
  EXPECT_EQ(h.call_raw(R"({"id":3,"mainWindow":{"visible":true}})"),
            R"({"id":3,"err":"A \"mainWindow\" line needs {\"visible\": true|false, \"focused\": true|false}."})");
  h.send(R"({"mainWindow":{"visible":true,"focused":true}})");
  // Three frames: the refused handshake, the second handshake and the browsing activity. A
  // ten-second limit leaves room for the pause between them.
  ASSERT_TRUE(peer.wait_frames(3, 10s));
  EXPECT_EQ(h.read_line(), R"({"event":"discord-activity-changed","payload":true,"window":"main"})");
  auto conns = peer.connections();
  EXPECT_GE(conns[1].opened - peer.frames()[0].at, 1s) << "the pause after a refused handshake";
  EXPECT_EQ(
      conversation(peer, 2),
      (std::vector<std::string>{"0 {\"client_id\":\"9\",\"v\":1}",
                                "1 " + activity_json(R"({"details":"Using the ZOVA Launcher","type":0})", h.pid())}));
  EXPECT_EQ(h.call_raw(R"({"id":4,"cmd":"discord_activity_accepted"})"), R"({"id":4,"ok":true})");

  // Hiding emits the flag change and sends a clear on the same second connection.
  h.send(R"({"mainWindow":{"visible":false,"focused":false}})");
  EXPECT_EQ(h.read_line(), R"({"event":"discord-activity-changed","payload":false,"window":"main"})");
  ASSERT_TRUE(peer.wait_frames(4));
  EXPECT_EQ(conversation(peer, 2).back(), "1 " + activity_json("null", h.pid()));
  // The child exits with code 0 while still connected to the peer.
  EXPECT_EQ(h.finish(), 0) << "the Discord task does not hold up the exit";
}

TEST(DiscordHeadless, TheStoredSwitchIsAppliedAtStart) {
  TempDir runtime, home;
  FakeDiscord peer(runtime.path() / "discord-ipc-0");
  zova_test::HeadlessOptions o;
  o.home = home.path();
  o.env = {"XDG_RUNTIME_DIR=" + runtime.path().native()};
  fs::path data;
  {
    // No data folder: the switch stays off and the folder is not made for it.
    zova_test::Headless h(o);
    // The data folder the child uses is noted so that a settings file can be placed there before
    // the next start.
    data = h.data_dir();
    EXPECT_EQ(h.call_raw(R"({"id":1,"cmd":"discord_activity_accepted"})"), R"({"id":1,"ok":false})");
    EXPECT_EQ(h.finish(), 0);
    EXPECT_FALSE(fs::exists(data));
  }
  fs::create_directories(data);
  // Only discordPresenceEnabled matters here; gameDirectories sits beside it in the same settings
  // file.
  std::ofstream(data / "settings.json") << R"({"gameDirectories":[],"discordPresenceEnabled":true})";
  // The next start reads it; no set_discord_presence is sent.
  zova_test::Headless again(o);
  EXPECT_EQ(again.call_raw(R"({"id":1,"cmd":"set_discord_application","args":{"applicationId":"9"}})"),
            R"({"id":1,"ok":null})");
  // An id and a shown, focused window are enough once the stored switch is on.
  again.send(R"({"mainWindow":{"visible":true,"focused":true}})");
  ASSERT_TRUE(peer.wait_frames(2, 10s));
  EXPECT_EQ(again.read_line(), R"({"event":"discord-activity-changed","payload":true,"window":"main"})");
  EXPECT_EQ(conversation(peer, 1),
            (std::vector<std::string>{
                "0 {\"client_id\":\"9\",\"v\":1}",
                "1 " + activity_json(R"({"details":"Using the ZOVA Launcher","type":0})", again.pid())}));
  EXPECT_EQ(again.finish(), 0);
}

TEST(DiscordHeadless, ASilentPeerIsLeftAfterTheProductsTimeLimit) {
  TempDir runtime;
  FakeDiscord peer(runtime.path() / "discord-ipc-0", [](FakeDiscord::Peer& p, std::uint32_t op, const std::string& s) {
    if (p.number() > 1) FakeDiscord::answer_like_discord(p, op, s);  // the first one never answers
  });
  zova_test::Headless h({"XDG_RUNTIME_DIR=" + runtime.path().native()});
  // Replies are not checked; these calls only set up the id, the switch and the window.
  h.call_raw(R"({"id":1,"cmd":"set_discord_presence","args":{"enabled":true}})");
  h.call_raw(R"({"id":2,"cmd":"set_discord_application","args":{"applicationId":"9"}})");
  h.send(R"({"mainWindow":{"visible":true,"focused":true}})");
  ASSERT_TRUE(peer.wait_frames(1));
  // Commands go on while the handshake waits.
  auto asked = FakeDiscord::Clock::now();
  // The reply comes back within a second while the handshake is still unanswered, so command
  // handling does not wait on the Discord task.
  EXPECT_EQ(h.call_raw(R"({"id":3,"cmd":"discord_activity_accepted"})"), R"({"id":3,"ok":false})");
  EXPECT_LT(FakeDiscord::Clock::now() - asked, 1s);
  ASSERT_TRUE(peer.wait_frames(3, 10s));
  auto conns = peer.connections();
  // The second connection opens at least three seconds after the first handshake arrived, so the
  // first attempt ran to its time limit before giving up.
  EXPECT_GE(conns[1].opened - peer.frames()[0].at, 3s) << "3 s for the handshake, then the 1 s pause";
  EXPECT_TRUE(conns[0].ended);
}

TEST(DiscordHeadless, EmptyRuntimeFolderSearchesTheWorkingFolder) {
  TempDir work;
  FakeDiscord peer(work.path() / "discord-ipc-0");
  zova_test::HeadlessOptions o;
  // An empty runtime value makes the socket paths relative, and env -C starts the child in work.
  // So "discord-ipc-0" resolves to the peer's socket.
  o.env = {"XDG_RUNTIME_DIR="};
  o.prefix = {"/usr/bin/env", "-C", work.path().native()};
  zova_test::Headless h(o);
  // The replies are left unread; only the frames reaching the peer are checked.
  h.send(R"({"id":1,"cmd":"set_discord_presence","args":{"enabled":true}})");
  h.send(R"({"id":2,"cmd":"set_discord_application","args":{"applicationId":"5"}})");
  h.send(R"({"mainWindow":{"visible":true,"focused":true}})");
  EXPECT_TRUE(peer.wait_frames(2));
}

}  // namespace
