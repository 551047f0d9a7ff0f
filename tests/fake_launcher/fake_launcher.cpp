// A stand-in launcher for the kill tests of launch folders: prints "ready", then makes launch
// folders in $TMPDIR the way a launch does and removes them again, as a session's end does, over
// and over until it is killed.
#include <cstdio>

#include "library.hpp"

int main() {
  auto env = launcher_lib::support::Environment::from_process();
  std::puts("ready");
  std::fflush(stdout);
  for (;;) {
    auto folder = launcher_lib::library::make_launch_folder(env, "0f8fad5b-d9cb-469f-a165-70867728950e");
    if (!folder) {
      std::fprintf(stderr, "%s\n", folder.error().c_str());
      return 1;
    }
  }
}
