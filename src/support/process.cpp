#include "support/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "support/env.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"

namespace launcher_lib::support {

namespace {

// Destroys the spawn attributes and file actions on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ok = false, actions_ok = false;
  SpawnSetup() {
    attr_ok = posix_spawnattr_init(&attr) == 0;
    actions_ok = posix_spawn_file_actions_init(&actions) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok) posix_spawnattr_destroy(&attr);
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::string exec_in_place(const Path& program) {
  std::vector<std::string> args{program.native()};
  if (auto cmdline = read_file("/proc/self/cmdline")) {
    // NUL-terminated arguments; the first is our own program name.
    std::size_t start = cmdline->find('\0');
    while (start != std::string::npos && start + 1 < cmdline->size()) {
      std::size_t end = cmdline->find('\0', start + 1);
      if (end == std::string::npos) end = cmdline->size();
      args.push_back(cmdline->substr(start + 1, end - start - 1));
      start = end;
    }
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new program starts as this one did: without what this one set for itself.
  std::vector<std::string> env = Environment::from_user().envp();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Marking the descriptors close-on-exec is not enough: another thread (libcurl on a worker,
  // the toolkit's and the web engine's own) may open one without close-on-exec after the marking
  // and before the exec ends the other threads, and the new program would inherit it. This thread
  // takes a private copy of the descriptor table holding only 0-2 instead; whatever the other
  // threads open from now on goes into the table they keep, which the exec drops with them.
  if (::close_range(3, ~0U, CLOSE_RANGE_UNSHARE) != 0) {
    // Kernels before 5.9: the same in two steps; without even that, the marking alone.
    bool unshared = ::unshare(CLONE_FILES) == 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      int own = ::dirfd(dir);
      std::vector<int> found;
      while (dirent* e = ::readdir(dir)) {
        int fd = -1;
        auto [end, ec] = std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), fd);
        if (ec == std::errc() && *end == '\0' && fd > 2 && fd != own) found.push_back(fd);
      }
      ::closedir(dir);
      for (int fd : found) {
        if (unshared) ::close(fd);
        else ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
  }
  ::execve(program.c_str(), argv.data(), envp.data());
  return last_os_error();
}

namespace {

struct ProcessStat {
  char state;
  std::uint64_t start_time;
};

// Fields 3 (the state) and 22 (the start time) of /proc/<pid>/stat.
std::optional<ProcessStat> process_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The name (field 2) is in parentheses and may hold anything: count from its end.
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 2);
  const char state = rest.front();
  for (int field = 3; field < 22; ++field) {
    auto space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space + 1);
  }
  std::uint64_t ticks = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ticks);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return ProcessStat{state, ticks};
}

}  // namespace

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  auto stat = process_stat(pid);
  if (!stat) return std::nullopt;
  return stat->start_time;
}

bool process_running(pid_t pid, std::uint64_t start_time) {
  auto stat = process_stat(pid);
  return stat && stat->start_time == start_time && stat->state != 'Z' && stat->state != 'X';
}

std::optional<std::uint64_t> pid_namespace() {
  struct stat st {};
  if (::stat("/proc/self/ns/pid", &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

std::expected<pid_t, std::string> spawn_process(const SpawnRequest& request) {
  std::vector<char*> argv;
  argv.reserve(request.args.size() + 2);
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(request.env.size() + 1);
  for (const auto& e : request.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  SpawnSetup s;
  if (!s.attr_ok || !s.actions_ok) return std::unexpected(os_error_text(ENOMEM));
  int rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&s.actions, request.working_dir.c_str());
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (rc != 0) return std::unexpected(os_error_text(rc));

  pid_t pid = -1;
  rc = posix_spawn(&pid, request.program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(os_error_text(rc));
  return pid;
}

}  // namespace launcher_lib::support
