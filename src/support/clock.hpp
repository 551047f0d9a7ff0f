// Wall-clock time as the stores and the session records write it.
#pragma once

#include <chrono>
#include <cstdint>

namespace launcher_lib::support {

// Seconds since the UNIX epoch; 0 for a clock set before it.
inline std::uint64_t unix_now() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace launcher_lib::support
