// A stand-in game for the launch and session tests.
//
// It writes a report to $FAKE_GAME_REPORT (atomically: a temporary file renamed into place), then
// copies $FAKE_GAME_ACHIEVEMENTS (a file) to $ZOVA_ACHIEVEMENTS_FILE when both are set, then sleeps
// $FAKE_GAME_SLEEP seconds (fractions allowed). With FAKE_GAME_IGNORE_TERM=1 it ignores SIGTERM.
//
// Report lines:
//   arg=<argv[i]>            one per argument, argv[0] first
//   cwd=<working folder>
//   pid=, pgid=, sid=        numbers
//   fd=<n> <link target>     one per open descriptor (the listing's own descriptor left out)
//   SigBlk=, SigIgn=         hexadecimal masks from /proc/self/status
//   env=<NAME=value>         one per entry of /proc/self/environ, raw, duplicates included
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  std::string report;
  for (int i = 0; i < argc; ++i) report += std::string("arg=") + argv[i] + "\n";
  char cwd[4096];
  report += std::string("cwd=") + (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  report += "pid=" + std::to_string(getpid()) + "\npgid=" + std::to_string(getpgid(0)) +
            "\nsid=" + std::to_string(getsid(0)) + "\n";

  if (DIR* d = opendir("/proc/self/fd")) {
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int n = std::atoi(e->d_name);
      if (n == own) continue;
      char target[4096];
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
      target[len > 0 ? len : 0] = 0;
      report += "fd=" + std::to_string(n) + " " + target + "\n";
    }
    closedir(d);
  }

  {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) {
        auto colon = line.find(':');
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        report += line.substr(0, colon) + "=" + value + "\n";
      }
  }

  {
    std::ifstream environ_file("/proc/self/environ", std::ios::binary);
    std::stringstream raw;
    raw << environ_file.rdbuf();
    std::string all = raw.str();
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      report += "env=" + all.substr(start, end - start) + "\n";
      start = end + 1;
    }
  }

  if (const char* ignore = std::getenv("FAKE_GAME_IGNORE_TERM"); ignore && std::string(ignore) == "1")
    signal(SIGTERM, SIG_IGN);

  if (const char* path = std::getenv("FAKE_GAME_REPORT"); path && *path) {
    std::string temp = std::string(path) + ".part";
    {
      std::ofstream out(temp, std::ios::binary);
      out << report;
    }
    std::rename(temp.c_str(), path);
  }

  const char* source = std::getenv("FAKE_GAME_ACHIEVEMENTS");
  const char* target = std::getenv("ZOVA_ACHIEVEMENTS_FILE");
  if (source && *source && target && *target) {
    std::ifstream in(source, std::ios::binary);
    std::string temp = std::string(target) + ".part";
    {
      std::ofstream out(temp, std::ios::binary);
      out << in.rdbuf();
    }
    std::rename(temp.c_str(), target);
  }

  if (const char* sleep_for = std::getenv("FAKE_GAME_SLEEP"); sleep_for && *sleep_for) {
    double seconds = std::atof(sleep_for);
    timespec ts{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<long>(seconds)) * 1e9)};
    while (nanosleep(&ts, &ts) != 0) {}
  }
  return 0;
}
