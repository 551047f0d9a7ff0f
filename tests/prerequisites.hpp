// What a test needs of the machine (root, the RAR samples, ...): without it the test says it
// skipped, and fails under CI (a non-empty CI variable), where every prerequisite is in place.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace zova_test {

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci && *ci;
}

}  // namespace zova_test

// Skips the test with `why` unless `condition` holds; fails it instead under CI.
#define ZOVA_NEED(condition, why)                                       \
  do {                                                                  \
    if (!(condition)) {                                                 \
      if (zova_test::under_ci()) GTEST_FAIL() << why << " (CI is set)"; \
      GTEST_SKIP() << why << "; skipping";                              \
    }                                                                   \
  } while (0)

// The test acts as another user or mounts a file system: it runs as root.
#define ZOVA_NEED_ROOT(why) ZOVA_NEED(::geteuid() == 0, "needs root " << why)

// A PlacedTempDir that meets its needs (a folder another user can reach, room for sockets).
#define ZOVA_NEED_PLACE(dir) ZOVA_NEED((dir).unmet().empty(), "no temporary folder suits the test: " << (dir).unmet())
