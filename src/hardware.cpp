/*
 * Gathers the hardware facts. system_field scans a "key: value" file such as /proc/cpuinfo, and
 * memory_gib turns the MemTotal value into GiB. query_adapters spawns the adapter tool, drains its
 * output under one deadline and hands the text to parse_adapters. read_hardware combines the three
 * from one HardwareSources, and detect_hardware runs it on the blocking pool. Each step answers
 * none or an empty list instead of failing, so a missing file, a missing tool or odd output only
 * leaves that fact out.
 */
#include "hardware.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <thread>

#include "support/files.hpp"
#include "support/tasks.hpp"
#include "support/text.hpp"

// The current environment, passed unchanged to the spawned tool.
extern char** environ;

namespace launcher_lib::hardware {

namespace {

using Clock = std::chrono::steady_clock;

// The tool's value: "+"? digits, at most 4294967295.
std::optional<std::uint32_t> parse_mib(std::string_view s) {
  // A leading plus is stripped by hand because from_chars does not accept one; the digit check
  // then refuses signs, spaces and units. Example: "+8192" gives 8192, while "4294967296" fails in
  // from_chars as out of range.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> system_field(const Path& path, std::string_view key) {
  auto text = support::read_file(path);  // to EOF: /proc files report a size of 0
  // Text that is not valid UTF-8 is refused whole rather than searched.
  if (!text || !support::is_valid_utf8(*text)) return std::nullopt;
  std::optional<std::string> found;
  support::for_each_line(*text, [&](std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    // Both sides are trimmed, so "model name\t: X" matches the key "model name" with the value
    // "X"; returning true ends the scan at the first match.
    if (support::trim(line.substr(0, colon)) != key) return false;
    found = std::string(support::trim(line.substr(colon + 1)));
    return true;
  });
  return found;
}

std::optional<double> memory_gib(std::string_view mem_total) {
  // The first White_Space-separated token.
  std::string_view s = support::trim(mem_total);
  // Scanned by code point so that multi-byte spaces end the token too: "16318580 kB" leaves
  // "16318580".
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    if (support::is_white_space(support::next_code_point(s, i))) {
      s = s.substr(0, at);
      break;
    }
  }
  // Locale-independent: the UI toolkit may have switched the decimal separator.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    // After one stripped plus a second sign is refused, so "+-1" and "++1" do not parse.
    if (s.starts_with('-') || s.starts_with('+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  // from_chars also accepts inf and nan, which the finiteness check below refuses.
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  // Scaling by 2^-20 turns kB (KiB) into GiB: 16318580 / 1048576 is about 15.56.
  double gib = std::ldexp(v, -20);
  if (!std::isfinite(gib)) return std::nullopt;
  return gib;
}

std::vector<GraphicsAdapter> parse_adapters(std::string_view output) {
  std::string text = support::lossy_utf8(output);
  std::vector<GraphicsAdapter> adapters;
  support::for_each_line(text, [&](std::string_view line) {
    // The last comma splits the line, so a name that itself contains commas stays whole; lines
    // without a comma or a valid number are skipped. Example: "GPU A, 8192" gives the name "GPU A"
    // and 8192 MiB.
    std::size_t comma = line.rfind(',');
    if (comma == std::string_view::npos) return false;
    auto mib = parse_mib(support::trim(line.substr(comma + 1)));
    if (!mib) return false;
    adapters.push_back({std::string(support::trim(line.substr(0, comma))), *mib});
    return false;
  });
  return adapters;
}

std::vector<GraphicsAdapter> query_adapters(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) {
  if (argv.empty()) return {};
  // One deadline, fixed now, covers both reading the output and reaping the tool.
  const auto until = Clock::now() + deadline;
  int out[2], err[2];
  // Close-on-exec keeps our own ends out of the tool, which receives only the dup2 copies as
  // descriptors 1 and 2. Each end is owned by an Fd at once, so an early return closes it.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  support::Fd out_r(out[0]), out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return {};
  support::Fd err_r(err[0]), err_w(err[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Input comes from /dev/null so the tool never waits on our standard input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  // Nothing else of ours reaches the query: a socket another thread opened without close-on-exec
  // (libcurl's are) would otherwise stay open in it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // An empty mask and the default SIGPIPE action undo whatever blocking or ignoring this process
  // inherited or set.
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Its own process group from the first instruction, so the deadline can end it and everything
  // it started in that group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Our write ends are closed right after the spawn; while they stay open the pipes would never
  // report end of file.
  out_w.reset();
  err_w.reset();
  if (rc != 0) return {};

  auto remaining_ms = [&]() -> int {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // Capped at one minute so the value fits the int that poll takes; 0 means the deadline has
    // passed.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000 * 60));
  };
  auto give_up = [&]() -> std::vector<GraphicsAdapter> {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    out_r.reset();
    err_r.reset();
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    return {};
  };

  // Both pipes are drained; stderr is read only so that a chatty tool never blocks.
  std::string output;
  char buf[16384];
  // Loops until both pipes reach end of file; a pipe leaves the poll set once a read answers 0 or
  // an error.
  while (out_r || err_r) {
    pollfd fds[2];
    int n = 0;
    int out_index = -1, err_index = -1;
    if (out_r) out_index = n, fds[n++] = {out_r.get(), POLLIN, 0};
    if (err_r) err_index = n, fds[n++] = {err_r.get(), POLLIN, 0};
    int wait = remaining_ms();
    if (wait == 0) return give_up();
    // A poll timeout loops back to the deadline check, a signal retries, and any other failure
    // gives up.
    int ready = ::poll(fds, static_cast<nfds_t>(n), wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return give_up();
    }
    if (ready == 0) continue;  // the deadline is checked at the top
    for (int k = 0; k < n; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      // An interrupted read is retried on the next pass, since the descriptor stays in the set.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        (k == out_index ? out_r : err_r).reset();
        continue;
      }
      if (k == out_index) output.append(buf, static_cast<std::size_t>(got));
    }
    (void)err_index;
  }

  // Reaped by its own id, within the same deadline.
  int status = 0;
  for (;;) {
    // Not a blocking wait: the tool may keep running after closing its output, and polling with
    // WNOHANG every 5 ms keeps the deadline.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return {};
    if (remaining_ms() == 0) return give_up();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A death by signal or any nonzero exit, including the exit status of the timeout wrapper,
  // answers no adapters even when output arrived.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return parse_adapters(output);
}

Hardware read_hardware(const HardwareSources& sources) {
  Hardware h;
  h.cpu = system_field(sources.cpuinfo, "model name");
  // memoryGib stays none when the MemTotal line is missing as well as when its value does not
  // parse.
  if (auto total = system_field(sources.meminfo, "MemTotal")) h.memoryGib = memory_gib(*total);
  h.graphics = query_adapters(sources.tool, sources.deadline);
  return h;
}

std::expected<Hardware, std::string> detect_hardware() {
  // The reading blocks on files and a child process, so it runs on the pool instead of the calling
  // thread.
  return support::run_blocking([] { return read_hardware(); });
}

}  // namespace launcher_lib::hardware
