// The pools behind start_task, spawn_blocking and TaskGroup.
#include "support/tasks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace support = launcher_lib::support;

// Work that waits for other work of the same pool (a decoder's helpers, writers handing off to
// one another) must find a worker for each piece, also when idle workers are left from before:
// pieces started together may not all wait behind the one idle worker woken for the first.
TEST(Tasks, PiecesStartedTogetherRunTogether) {
  constexpr int pieces = 6;
  for (int round = 0; round < 20; ++round) {
    {
      // Idle workers left over, as after any earlier extraction.
      support::TaskGroup earlier;
      for (int i = 0; i < 2; ++i) earlier.spawn([] {});
    }
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    bool released = false;
    int met = 0, at_once = pieces;
    {
      support::TaskGroup group;
      for (int i = 0; i < pieces; ++i)
        group.spawn([&] {
          std::unique_lock lock(mutex);
          ++arrived;
          cv.notify_all();
          // Each piece waits until all of them run at once; one that gives up lets the others go.
          cv.wait_for(lock, 20s, [&] { return arrived == pieces || released; });
          if (arrived == pieces) ++met;
          else if (!released) at_once = arrived;
          released = true;
          cv.notify_all();
        });
    }
    ASSERT_EQ(met, pieces) << "round " << round << ": only " << at_once << " of " << pieces << " pieces ran at once";
  }
}

}  // namespace
