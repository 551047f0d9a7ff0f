/*
 * Tests the thread channel's three receive outcomes and its ownership rules, then the overlay
 * state kept in App: the list of running games, its JSON snapshot, phase changes with their host
 * notices, refused stops, and the headless game_sessions and stop_game commands. The channel tests
 * rest on copies of a sender counting as live senders while moved-from ones do not, so a receive
 * turns into disconnected once the last live sender is destroyed. The overlay tests build App
 * directly and push RunningGame values in aggregate order, and phase finds a game by the fifth
 * field.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "game_overlay.hpp"
#include "headless_driver.hpp"
#include "lib.hpp"
#include "session_host.hpp"
#include "support/thread_channel.hpp"

namespace {

using namespace std::chrono_literals;
using launcher_lib::App;
using launcher_lib::support::RecvStatus;
using launcher_lib::support::thread_channel;
namespace go = launcher_lib::game_overlay;

// tx is still alive and nothing was sent, so a short wait ends in timeout rather than
// disconnected.
TEST(ThreadChannel, TellsMessagesFromTimeOutsAndDisconnection) {
  auto [tx, rx] = thread_channel<int>();
  EXPECT_EQ(rx.recv_for(10ms).status, RecvStatus::timeout);

  // copy is a second live sender, so destroying the moved-to variable in the inner scope still
  // leaves the channel connected and the 7 arrives.
  auto copy = tx;
  EXPECT_TRUE(copy.send(7));
  {
    auto moved = std::move(tx);  // a moved-from sender no longer counts
  }
  auto got = rx.recv_for(10ms);
  ASSERT_EQ(got.status, RecvStatus::message);
  EXPECT_EQ(*got.value, 7);

  // A message sent before the last sender went is still delivered, then the channel reports the
  // disconnection at once instead of waiting out the limit.
  EXPECT_TRUE(copy.send(8));
  { auto last = std::move(copy); }
  // The 8 is delivered although no sender is left; the 1 s bound then proves the 5 s receive
  // returned disconnected at once.
  EXPECT_EQ(rx.recv_for(10ms).value, 8);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(5s).status, RecvStatus::disconnected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(ThreadChannel, WakesAWaitingReceiverAndRefusesAfterTheReceiverIsGone) {
  auto [tx, rx] = thread_channel<std::string>();
  // The lambda captures a copy of tx, so the message reaches rx while the main thread blocks in
  // recv_for.
  std::thread sender([tx = tx] {
    std::this_thread::sleep_for(50ms);
    tx.send("stop");
  });
  // The receive blocks for up to 5 s; the send after 50 ms must wake it, giving message rather
  // than timeout.
  auto got = rx.recv_for(5s);
  sender.join();
  ASSERT_EQ(got.status, RecvStatus::message);
  EXPECT_EQ(*got.value, "stop");

  { auto gone = std::move(rx); }
  // With the receiver destroyed, send answers false instead of queueing the message.
  EXPECT_FALSE(tx.send("late"));
}

TEST(ThreadChannel, DroppingTheReceiverClosesTheRepliesQueuedInIt) {
  // A stop request waiting in the queue of a tracking thread that ends must not leave its
  // requester waiting for the full time limit.
  using Reply = launcher_lib::support::ThreadSender<int>;
  // reply_tx is moved into the outer channel's queue, so reply_rx's only sender lives inside that
  // queue.
  auto [reply_tx, reply_rx] = thread_channel<int>();
  {
    auto [tx, rx] = thread_channel<Reply>();
    ASSERT_TRUE(tx.send(std::move(reply_tx)));
  }
  // Destroying the outer receiver must destroy the queued sender too, so this answers disconnected
  // at once rather than after 5 s.
  EXPECT_EQ(reply_rx.recv_for(5s).status, RecvStatus::disconnected);
}

TEST(OverlayState, SnapshotKeepsStartOrderAndWritesTheFrontEndForm) {
  App app;
  EXPECT_FALSE(go::active(app));
  EXPECT_TRUE(go::snapshot(app).empty());
  // The snapshot keeps insertion order, writes only id, title, steam app id, start time and phase,
  // and turns nullopt into null.
  app.overlay.running.push_back(go::RunningGame{"a", "Alpha", 570, 100, 11, true, go::Phase::Playing, std::nullopt});
  app.overlay.running.push_back(
      go::RunningGame{"b", "Beta \"2\"", std::nullopt, 200, 12, false, go::Phase::Saving, std::nullopt});
  EXPECT_TRUE(go::active(app));
  auto text = launcher_lib::json::encode(go::snapshot(app));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"([{"id":"a","title":"Alpha","steamAppId":570,"startedAt":100,"phase":"playing"},)"
                   R"({"id":"b","title":"Beta \"2\"","steamAppId":null,"startedAt":200,"phase":"saving"}])");
}

TEST(OverlayState, PhaseChangesTheFirstMatchAndAlwaysNotifies) {
  zova_test::SessionHost host;
  App app;
  app.host = &host;
  app.overlay.running.push_back(
      go::RunningGame{"a", "A", std::nullopt, 1, 40, false, go::Phase::Playing, std::nullopt});
  // Pid 40 matches, so that game becomes stopping; pid 41 matches nothing, yet the host still
  // records a phase, and both records read stopping.
  go::phase(app, 40, go::Phase::Stopping);
  go::phase(app, 41, go::Phase::Saving);  // no such pid: unchanged, still announced
  EXPECT_EQ(host.phases(), (std::vector<std::string>{"stopping", "stopping"}));
}

TEST(OverlayState, StopRefusesGamesThatAreNotPlaying) {
  App app;
  // Unknown ids, games already stopping, and ids that differ only in case all get the same error
  // text.
  EXPECT_EQ(go::stop_game(app, "nope").error(), "This game is no longer playing.");
  app.overlay.running.push_back(
      go::RunningGame{"a", "A", std::nullopt, 1, 40, false, go::Phase::Stopping, std::nullopt});
  EXPECT_EQ(go::stop_game(app, "a").error(), "This game is no longer playing.");
  // The id is compared byte for byte.
  app.overlay.running.push_back(
      go::RunningGame{"b", "B", std::nullopt, 1, 41, false, go::Phase::Playing, std::nullopt});
  EXPECT_EQ(go::stop_game(app, "B").error(), "This game is no longer playing.");
}

TEST(OverlayState, GameSessionsCommandWithNoGame) {
  zova_test::Headless h;
  // With no game running, the commands answer an empty list and the same stop error as stop_game
  // itself, tagged with the request's id.
  EXPECT_EQ(h.call_raw(R"({"id":1,"cmd":"game_sessions"})"), R"({"id":1,"ok":[]})");
  EXPECT_EQ(h.call_raw(R"({"id":2,"cmd":"stop_game","args":{"id":"x"}})"),
            R"({"id":2,"err":"This game is no longer playing."})");
}

}  // namespace
