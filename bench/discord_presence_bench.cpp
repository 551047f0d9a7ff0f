// Discord Rich Presence: a refresh whose value is unchanged (what every window event and game
// phase change costs; goal: at most 5 µs), a refresh that wakes the Discord task, and one
// SET_ACTIVITY round trip over a socket pair with an answering peer thread.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <thread>

#include "discord_presence.hpp"
#include "lib.hpp"

namespace {

namespace dp = launcher_lib::discord_presence;

// An application showing "Playing …" with eight running games, the newest one saving.
struct Showing {
  Showing() {
    app.discord.state = dp::PresenceSettings{"112233445566778899", true, true, true, dp::BrowsingActivity::library};
    for (int i = 0; i < 8; ++i) {
      launcher_lib::game_overlay::RunningGame g;
      g.title = "A Reasonably Long Game Title Number " + std::to_string(i);
      g.started_at = 1700000000 + i;
      g.share_title = true;
      g.phase = i == 7 ? launcher_lib::game_overlay::Phase::Saving : launcher_lib::game_overlay::Phase::Playing;
      app.overlay.running.push_back(std::move(g));
    }
    launcher_lib::discord_presence::refresh_discord_presence(app);
  }
  launcher_lib::App app;
};

void BM_RefreshUnchanged(benchmark::State& state) {
  Showing s;
  auto rx = s.app.discord.sender.subscribe();
  for (auto _ : state) launcher_lib::discord_presence::refresh_discord_presence(s.app);
  if (rx->pending()) state.SkipWithError("an unchanged value woke the receiver");
}
BENCHMARK(BM_RefreshUnchanged);

void BM_RefreshChangedAndRead(benchmark::State& state) {
  Showing s;
  auto rx = s.app.discord.sender.subscribe();
  bool visible = true;
  for (auto _ : state) {
    visible = !visible;
    dp::window_activity(s.app, visible, visible);
    benchmark::DoNotOptimize(rx->read());
  }
}
BENCHMARK(BM_RefreshChangedAndRead);

void BM_SetActivityRoundTrip(benchmark::State& state) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return state.SkipWithError("socketpair");
  dp::Frames launcher{launcher_lib::support::Fd(pair[0])};
  std::thread peer([fd = pair[1]] {
    dp::Frames discord{launcher_lib::support::Fd(fd)};
    for (;;) {
      auto request = discord.receive(dp::Clock::now() + std::chrono::seconds(30));
      if (!request) return;
      launcher_lib::json::Value answer{
          {"cmd", "SET_ACTIVITY"}, {"data", {}}, {"evt", nullptr}, {"nonce", request->payload["nonce"]}};
      if (!discord.send(dp::op_frame, answer, dp::Clock::now() + std::chrono::seconds(30))) return;
    }
  });
  dp::Activity activity{"Playing A Reasonably Long Game Title", 1700000000};
  for (auto _ : state) {
    if (!dp::set_activity(launcher, activity, dp::Clock::now() + std::chrono::seconds(3)))
      state.SkipWithError("no answer");
  }
  ::shutdown(launcher.fd(), SHUT_RDWR);
  peer.join();
}
BENCHMARK(BM_SetActivityRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
