// The launch gate and the pending-update lock, exercised from several threads.
#include "updates.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using launcher_lib::updates::LaunchTicket;
using launcher_lib::updates::PendingLock;
using launcher_lib::updates::PendingUpdate;
using launcher_lib::updates::Phase;
using launcher_lib::updates::UpdateState;

const std::string finishing = "Wait for ZOVA to finish updating before starting a game.";
const std::string restarting = "Wait for ZOVA to restart before starting a game.";

// Waits (bounded) until `ready` holds; the gate's state changes are observed, not slept for.
template <class F>
bool eventually(F ready) {
  for (int i = 0; i < 2000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return ready();
}

std::string refusal(UpdateState& s) {
  auto t = s.try_enter_launch();
  return t ? std::string("admitted") : t.error();
}

TEST(UpdateGate, LaunchesPassWhileIdleAndAreCounted) {
  UpdateState s;
  EXPECT_EQ(s.phase(), Phase::idle);
  {
    auto a = s.try_enter_launch();
    auto b = s.try_enter_launch();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(s.launches_in_progress(), 2u);
    LaunchTicket moved = std::move(*a);
    EXPECT_EQ(s.launches_in_progress(), 2u) << "a move hands the ticket over";
    b->release();
    b->release();
    EXPECT_EQ(s.launches_in_progress(), 1u) << "a second release is a no-op";
  }
  EXPECT_EQ(s.launches_in_progress(), 0u);
}

TEST(UpdateGate, InstallationWaitsForLaunchesAndRefusesNewOnes) {
  UpdateState s;
  auto launch = s.try_enter_launch();
  ASSERT_TRUE(launch);

  std::atomic<bool> holding{false};
  std::promise<void> finish;
  std::thread installer([&] {
    auto gate = s.begin_install();
    holding = true;
    finish.get_future().wait();
    // dropped without success: back to idle
  });

  ASSERT_TRUE(eventually([&] { return s.phase() == Phase::installing; }));
  EXPECT_EQ(refusal(s), finishing) << "refused while the installation waits for the gate";
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(holding) << "the installation must wait for the launch in progress";

  launch->release();
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  EXPECT_EQ(refusal(s), finishing) << "refused while the installation holds the gate";

  finish.set_value();
  installer.join();
  EXPECT_EQ(s.phase(), Phase::idle);
  EXPECT_EQ(refusal(s), "admitted") << "a failed installation lets launches through again";
}

TEST(UpdateGate, SuccessRefusesEveryLaterLaunchForGood) {
  UpdateState s;
  std::thread([&] { s.begin_install().succeeded(); }).join();
  EXPECT_EQ(s.phase(), Phase::restart_pending);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(refusal(s), restarting);

  // Another installation after that, failing, keeps the restart pending; while it runs the
  // "finish updating" text applies.
  {
    auto gate = s.begin_install();
    EXPECT_EQ(refusal(s), finishing);
  }
  EXPECT_EQ(s.phase(), Phase::restart_pending);
  EXPECT_EQ(refusal(s), restarting);
}

TEST(UpdateGate, ManyLaunchersAgainstOneInstaller) {
  // Launch threads enter and leave the gate in a loop while an installation takes it. Once the
  // installation holds the gate, no launch may be in progress and none may be admitted.
  UpdateState s;
  std::atomic<bool> stop{false};
  std::atomic<bool> installed{false};
  std::atomic<int> admitted_while_installed{0};
  std::vector<std::thread> launchers;
  for (int i = 0; i < 4; ++i)
    launchers.emplace_back([&] {
      while (!stop) {
        auto t = s.try_enter_launch();
        if (t && installed) ++admitted_while_installed;
        std::this_thread::yield();
      }
    });
  std::this_thread::sleep_for(20ms);
  {
    auto gate = s.begin_install();
    EXPECT_EQ(s.launches_in_progress(), 0u);
    installed = true;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s.launches_in_progress(), 0u);
    gate.succeeded();
  }
  stop = true;
  for (auto& t : launchers) t.join();
  EXPECT_EQ(admitted_while_installed, 0);
  EXPECT_EQ(s.launches_in_progress(), 0u);
}

TEST(PendingUpdateLock, TryFailsWhileHeldAndTheValueIsKept) {
  UpdateState s;
  {
    auto held = s.try_lock_pending();
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->value().has_value()) << "no update at start-up";
    held->value() = PendingUpdate{"1.2.3", "notes", "https://example.invalid/a.AppImage", "sig", {}};
    EXPECT_FALSE(s.try_lock_pending()) << "a second installation is refused at once";
  }
  auto again = s.try_lock_pending();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->value().has_value());
  EXPECT_EQ((*again)->value().version, "1.2.3");
}

TEST(PendingUpdateLock, ReleasedOnAnotherThreadWakesTheWaiter) {
  // A check holds the lock across a wait and finishes on another thread; a second check waits.
  UpdateState s;
  std::optional<PendingLock> first = s.lock_pending();
  std::atomic<bool> second_has_it{false};
  std::thread second([&] {
    auto lock = s.lock_pending();
    second_has_it = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_has_it) << "the second check waits";
  std::thread([moved = std::move(*first)]() mutable { moved.release(); }).join();
  first.reset();
  second.join();
  EXPECT_TRUE(second_has_it);
  EXPECT_TRUE(s.try_lock_pending()) << "free again after the second check";
}

}  // namespace
