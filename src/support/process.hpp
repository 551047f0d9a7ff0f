// Starting game processes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace launcher_lib::support {

using Path = std::filesystem::path;

struct SpawnRequest {
  Path program;                   // absolute; run as it is, never looked up on PATH
  std::vector<std::string> args;  // after argv[0] (which is the program path)
  std::vector<std::string> env;   // the whole environment, "NAME=value", one entry per name
  Path working_dir;
};

// Starts the program as the leader of a new process group (pgid = pid) in the caller's session,
// with standard input, output and error on /dev/null, an empty signal mask, every signal at its
// default disposition and no open descriptor beyond 0-2. Answers the pid, or the OS text of the
// failure, exec failures included ("Exec format error (os error 8)").
std::expected<pid_t, std::string> spawn_process(const SpawnRequest& request);

// When process `pid` started (clock ticks after boot, field 22 of /proc/<pid>/stat): with the id
// it tells a process from a later one that got the same id. None when no such process exists.
std::optional<std::uint64_t> process_start_time(pid_t pid);

// Whether the process run named by `pid` and its start time still runs. One that has ended but
// was not yet reaped by its parent (state Z, or X while it is torn down) has ended.
bool process_running(pid_t pid, std::uint64_t start_time);

// This process's PID namespace (the inode of /proc/self/ns/pid); none when it cannot be read.
// Process ids noted by a process of another namespace name other processes, or none visible here.
std::optional<std::uint64_t> pid_namespace();

// Runs `program` in place of this process with this process's arguments after argv[0] (read
// from /proc/self/cmdline) and its environment as the user gave it (`Environment::from_user`);
// every descriptor beyond 0-2 is closed on the way, also one that another thread opens meanwhile.
// Returns only on failure, with the OS text; the calling thread then has only descriptors 0-2
// left, and the caller ends the process.
std::string exec_in_place(const Path& program);

}  // namespace launcher_lib::support
