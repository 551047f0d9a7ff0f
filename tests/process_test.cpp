// Running another program in place of this one: what the new program inherits.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "headless_driver.hpp"
#include "support/process.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;

// Forks; the child starts a thread that keeps opening sockets without close-on-exec (as libcurl
// does for its transfers, on a worker thread) and then runs `program` in its own place. Answers
// the child's exit status.
int exec_beside_a_socket_opener(const fs::path& program) {
  pid_t pid = ::fork();
  if (pid == 0) {
    static std::atomic<bool> opened{false};
    std::thread([] {
      int held[2] = {-1, -1};
      for (;;) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) continue;
        if (held[0] >= 0) ::close(held[0]), ::close(held[1]);
        held[0] = pair[0], held[1] = pair[1];
        opened.store(true);
      }
    }).detach();
    while (!opened.load()) std::this_thread::yield();
    std::string error = launcher_lib::support::exec_in_place(program);
    (void)!::write(STDERR_FILENO, error.data(), error.size());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A socket another thread opens while the exec runs, after the old descriptors were dealt with,
// must not reach the new program either. The opener runs on another core through the whole exec,
// so a race shows within the first rounds; every round must see no socket at all.
TEST(ExecInPlace, NoSocketOfAnotherThreadReachesTheNewProgram) {
  zova_test::TempDir dir;
  fs::path marker = dir.path() / "sockets";
  fs::path program = dir.path() / "new-program";
  std::string script = "#!/bin/sh\nls -l /proc/$$/fd | grep -c 'socket:' > '" + marker.native() + "'\nexit 0\n";
  zova_test::write_text(program, script, fs::perms::owner_all);
  for (int round = 0; round < 10; ++round) {
    fs::remove(marker);
    ASSERT_EQ(exec_beside_a_socket_opener(program), 0) << "round " << round;
    ASSERT_EQ(zova_test::read_text(marker), "0\n") << "round " << round;
  }
}

}  // namespace
