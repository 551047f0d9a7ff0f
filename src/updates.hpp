// Launcher updates: the update state shared by the update commands and the launch gate.
#pragma once

#include <condition_variable>
#include <mutex>

namespace launcher_lib {
struct App;
}

namespace launcher_lib::updates {

struct UpdateState {
  std::mutex mutex;
  std::condition_variable changed;
};

}  // namespace launcher_lib::updates
