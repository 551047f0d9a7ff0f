// Extraction throughput and peak memory of `unpack` against bsdtar on the same archives.
//
//   archive_extract_bench [--data DIR] [--out DIR] [--runs N] [--scale MiB]
//
// Generates (once, kept in the data folder) a fixed-seed game folder of about `scale` MiB
// (default 1024): small files of 1-64 KiB, half random and half repetitive; 24 MiB packs,
// random or half zeros; one ELF. It is packed as ZIP (zip -r) and TAR.GZ (tar czf), and an
// eighth of it likewise, to show that peak memory does not grow with the archive. Each tool
// extracts each archive into an empty folder of the output folder (default on /dev/shm when
// present): one warm-up, then the median of N runs (default 3), alternating the tools. Every
// extraction runs in a freshly executed process (ours: this program again, with
// `--unpack ARCHIVE ROOT`), started through peak_rss, which reports its time and its peak resident
// set from wait4: a child's figure also holds the peak of the process that started it, so it is
// started from that small program and not from this one (whose peak holds the generated data).
// The "floor" line is /bin/true measured the same way.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive_install.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ai = launcher_lib::archive_install;

struct Run {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::uint64_t generate(const fs::path& root, std::uint64_t target) {
  std::mt19937_64 rng(42);
  auto random_bytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::uint64_t v = rng();
      std::memcpy(s.data() + i, &v, 8);
    }
    return s;
  };
  std::uint64_t total = 0;
  fs::create_directories(root / "game");
  fs::copy_file("/bin/true", root / "game/Game.x86_64");
  fs::permissions(root / "game/Game.x86_64", fs::perms(0755));
  total += fs::file_size(root / "game/Game.x86_64");
  // about a fifth in small files, the rest in packs
  std::uint64_t small_budget = target / 5;
  for (int i = 0; total < small_budget; ++i) {
    std::size_t n = 1024 + rng() % (63 * 1024);
    std::string data;
    if (i % 2) data = random_bytes(n);
    else {
      std::string word = "level " + std::to_string(i) + " tile data;";
      while (data.size() < n) data += word;
      data.resize(n);
    }
    write_file(root / "game/data" / std::to_string(i % 40) / ("asset" + std::to_string(i) + ".bin"), data);
    total += n;
  }
  for (int i = 0; total < target; ++i) {
    std::size_t n = 24u << 20;
    std::string data = random_bytes(n);
    if (i % 2) std::fill(data.begin() + n / 2, data.end(), '\0');
    write_file(root / "game/packs" / ("pack" + std::to_string(i) + ".pak"), data);
    total += n;
  }
  return total;
}

std::uint64_t tree_bytes(const fs::path& root) {
  std::uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

int shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// Runs a program to its end through peak_rss; its time and its own peak resident set.
Run spawn(std::vector<std::string> args) {
  args.insert(args.begin(), ZOVA_PEAK_RSS_PATH);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (spawned != 0) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  Run r;
  int code = -1;
  if (std::sscanf(text.c_str(), "%lf %ld %d", &r.seconds, &r.peak_kib, &code) != 3) return {};
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && code == 0;
  return r;
}

// The body of `--unpack`: one extraction in this process.
int unpack_only(const fs::path& archive, const fs::path& root) {
  auto r = ai::unpack(archive, root, std::nullopt);
  if (!r) std::fprintf(stderr, "unpack failed: %s\n", r.error().text.c_str());
  return r ? 0 : 1;
}

Run ours(const fs::path& archive, const fs::path& out) {
  fs::path root = out / ".zova-archive-bench/files";
  fs::create_directories(root);
  return spawn({fs::read_symlink("/proc/self/exe").native(), "--unpack", archive.native(), root.native()});
}

Run bsdtar(const fs::path& archive, const fs::path& out) {
  fs::create_directories(out);
  return spawn({"bsdtar", "-xf", archive.native(), "-C", out.native()});
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--unpack") return unpack_only(argv[2], argv[3]);
  fs::path data = "/tmp/zova-archive-bench-data";
  fs::path out = fs::is_directory("/dev/shm") ? "/dev/shm/zova-archive-bench-out" : "/tmp/zova-archive-bench-out";
  int runs = 3;
  std::uint64_t scale_mib = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--data") data = argv[i + 1];
    else if (k == "--out") out = argv[i + 1];
    else if (k == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (k == "--scale") scale_mib = std::strtoull(argv[i + 1], nullptr, 10);
  }
  struct Set {
    std::string name;
    std::uint64_t mib;
  };
  std::vector<Set> sets = {{"full", scale_mib}, {"eighth", std::max<std::uint64_t>(8, scale_mib / 8)}};
  for (const auto& s : sets) {
    fs::path src = data / (s.name + "-src");
    if (!fs::exists(data / (s.name + ".tar.gz"))) {
      std::fprintf(stderr, "generating %s (%llu MiB)...\n", s.name.c_str(), static_cast<unsigned long long>(s.mib));
      fs::remove_all(src);
      generate(src, s.mib << 20);
      std::string d = data.native();
      if (shell("cd '" + src.native() + "' && zip -qr '" + d + "/" + s.name + ".zip' game && tar czf '" + d + "/" +
                s.name + ".tar.gz' game") != 0)
        return 1;
    }
  }

  std::printf("%-16s %10s %10s %10s %8s %12s %12s\n", "archive", "MiB", "ours MiB/s", "bsdtar", "ratio",
              "ours peak", "bsdtar peak");
  Run floor = spawn({"/bin/true"});
  std::printf("%-16s %10s %10s %10s %8s %9ld KiB %9ld KiB\n", "floor (true)", "", "", "", "", floor.peak_kib,
              floor.peak_kib);
  for (const auto& s : sets)
    for (const char* ext : {".zip", ".tar.gz"}) {
      fs::path archive = data / (s.name + ext);
      double mib = static_cast<double>(tree_bytes(data / (s.name + "-src"))) / (1 << 20);
      std::vector<double> our_times, their_times;
      long our_peak = 0, their_peak = 0;
      for (int i = 0; i <= runs; ++i) {
        fs::remove_all(out);
        Run a = ours(archive, out / "ours");
        fs::remove_all(out);
        Run b = bsdtar(archive, out / "bsdtar");
        fs::remove_all(out);
        if (!a.ok || !b.ok) {
          std::fprintf(stderr, "extraction failed (%s)\n", a.ok ? "bsdtar" : "ours");
          return 1;
        }
        if (i == 0) continue;  // warm-up
        our_times.push_back(a.seconds);
        their_times.push_back(b.seconds);
        our_peak = std::max(our_peak, a.peak_kib);
        their_peak = std::max(their_peak, b.peak_kib);
      }
      double ours_s = median(our_times), theirs_s = median(their_times);
      std::printf("%-16s %10.0f %10.1f %10.1f %7.2fx %9ld KiB %9ld KiB\n", (s.name + ext).c_str(), mib, mib / ours_s,
                  mib / theirs_s, theirs_s / ours_s, our_peak, their_peak);
    }
  return 0;
}
