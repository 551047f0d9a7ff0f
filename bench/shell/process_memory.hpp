// Memory of this process and all its descendants (the web processes may sit below a sandbox
// launcher), read from /proc. Shared by the bare-window floor and the launcher's test driver, so
// both sides of the start-up benchmark are measured the same way.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zova_bench {

struct ProcessMemory {
  std::size_t processes = 0;
  long pss_kib = 0;
  long pss_anon_kib = 0;  // the part of Pss that is anonymous memory (heaps, JIT), not mapped files
  long hwm_kib = 0;
};

// Sum of the values of the lines starting with `key` in /proc/<pid>/<file>, in KiB.
inline long proc_kib(int pid, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  long total = 0;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) total += std::atol(line.c_str() + key.size());
  return total;
}

inline int parent_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream s(stat.substr(close + 2));
  char state;
  int ppid = -1;
  s >> state >> ppid;
  return ppid;
}

inline ProcessMemory process_tree_memory() {
  std::vector<std::pair<int, int>> all;  // pid, parent
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      int pid = std::atoi(e->d_name);
      if (pid > 0) all.emplace_back(pid, parent_of(pid));
    }
    ::closedir(d);
  }
  std::vector<int> pids{static_cast<int>(::getpid())};
  for (std::size_t i = 0; i < pids.size(); ++i)
    for (auto [pid, parent] : all)
      if (parent == pids[i]) pids.push_back(pid);
  ProcessMemory m;
  m.processes = pids.size();
  for (int pid : pids) {
    m.pss_kib += proc_kib(pid, "smaps_rollup", "Pss:");
    m.pss_anon_kib += proc_kib(pid, "smaps_rollup", "Pss_Anon:");
    m.hwm_kib += proc_kib(pid, "status", "VmHWM:");
  }
  return m;
}

}  // namespace zova_bench
