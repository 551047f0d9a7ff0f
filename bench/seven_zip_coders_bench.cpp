// 7z coders that the system library lacks, decoded by our own stages: ARM64 + LZMA2 on about
// 100 MiB of real program code, and PPMd on about 100 MiB of game-like data, against
// `7zz x -mmt=1` and `7zz x`.
//
//   seven_zip_coders_bench [--out DIR] [--runs N] [--scale MiB] [--only NAME,NAME...]
//
// The sample is the machine's shared libraries (real code), concatenated into files of up to
// 16 MiB until `scale` MiB (default 100), and one ELF program. It is packed twice: by 7zz on its
// default threads (LZMA2 in blocks, which we decode on several threads) and with -mmt=1 (one
// LZMA2 stream). Each archive is extracted into an empty folder (default on /dev/shm) by ours on
// one thread and on the machine's, each in a fresh process (this program with `--unpack ARCHIVE
// ROOT THREADS`), and by 7zz x -mmt=1 and 7zz x; the median of N runs (default 3), alternating the
// tools; the ratios are the medians of the runs' paired ratios. Goal: ours on the default threads at
// least as fast as 7zz x -mmt=1 (ratio 7zz -mmt=1 / ours >= 1).
//
// The PPMd archives (one solid stream, which decodes on one thread whatever the count) hold the
// fixed-seed game folder of the ZIP methods benchmark (game_sample.hpp): packed by 7zz with its
// default order and memory, and with order 32 in 192 MiB. `--only` picks archives by name.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "archive/extraction.hpp"
#include "archive/formats.hpp"
#include "game_sample.hpp"

namespace {

namespace fs = std::filesystem;
namespace ax = launcher_lib::archive;

int shell(const std::string& command) { return std::system(command.c_str()); }

int unpack_only(const fs::path& archive, const fs::path& root, unsigned threads) {
  auto r =
      ax::extract(archive, root, std::nullopt, ax::Limits{.threads = threads}, [](const fs::path&) { return true; });
  if (!r) std::fprintf(stderr, "%s\n", r.error().text.c_str());
  return r ? 0 : 1;
}

double timed(const std::function<int()>& run) {
  auto t0 = std::chrono::steady_clock::now();
  int code = run();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return code == 0 ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--unpack")
    return unpack_only(argv[2], argv[3], static_cast<unsigned>(std::atoi(argv[4])));
  fs::path out = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  int runs = 3;
  std::uint64_t scale = 100;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--out") == 0) out = argv[i + 1];
    else if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--scale") == 0) scale = std::max(1, std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--only") == 0) only = "," + std::string(argv[i + 1]) + ",";
  }
  out /= "zova-7z-coders-bench-" + std::to_string(::getpid());
  fs::path src = out / "src";
  fs::create_directories(src / "game/lib");
  fs::copy_file("/bin/true", src / "game/game.bin");
  // Real code: the shared libraries, in files of up to 16 MiB.
  std::uint64_t total = 0;
  {
    std::vector<fs::path> libs;
    for (const auto& e : fs::directory_iterator("/usr/lib/x86_64-linux-gnu"))
      if (e.is_regular_file() && e.path().native().find(".so") != std::string::npos) libs.push_back(e.path());
    std::sort(libs.begin(), libs.end());
    std::ofstream part;
    std::uint64_t in_part = 16 << 20;
    for (const auto& lib : libs) {
      if (total >= scale << 20) break;
      std::ifstream in(lib, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      bytes.resize(std::min<std::uint64_t>(bytes.size(), (scale << 20) - total));
      if (in_part >= 16 << 20) {
        part = std::ofstream(src / "game/lib" / ("part" + std::to_string(total >> 20) + ".bin"), std::ios::binary);
        in_part = 0;
      }
      part.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      in_part += bytes.size();
      total += bytes.size();
    }
  }
  // Game-like data for the PPMd archives.
  const fs::path game = out / "game";
  const std::uint64_t game_total = bench::generate_game(game, scale << 20);
  struct Archive {
    std::string name, switches;
    fs::path from;       // packed from this folder
    std::string folder;  // the folder in it that is packed
  };
  const std::vector<Archive> all = {
      {"arm64-lzma2", "-m0=ARM64 -m1=LZMA2", src, "game"},
      {"arm64-lzma2-mmt1", "-m0=ARM64 -m1=LZMA2 -mmt=1", src, "game"},
      {"ppmd", "-m0=PPMd", game, "Game"},
      {"ppmd-o32", "-m0=PPMd:o=32:mem=192m", game, "Game"},
  };
  std::vector<Archive> archives;
  for (const auto& a : all)
    if (only.empty() || only.find("," + a.name + ",") != std::string::npos) archives.push_back(a);
  unsigned threads = std::max(1u, static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN)));
  std::printf("samples: %.1f MiB of shared libraries, %.1f MiB of game-like data; %d runs, median; %u CPUs\n",
              total / 1048576.0, game_total / 1048576.0, runs, threads);
  std::printf("%-18s %9s %9s %12s %9s %16s %16s\n", "archive", "ours 1", "ours N", "7zz -mmt=1", "7zz", "mmt1 / ours 1",
              "mmt1 / ours N");
  bool met = true;
  const std::string self = fs::read_symlink("/proc/self/exe").native();
  for (const auto& a : archives) {
    fs::path archive = out / (a.name + ".7z");
    if (shell("cd '" + a.from.native() + "' && 7zz a -bd -t7z " + a.switches + " '" + archive.native() + "' " +
              a.folder + " >/dev/null") != 0) {
      std::printf("%-18s could not be packed\n", a.name.c_str());
      met = false;
      continue;
    }
    fs::path into = out / "x";
    auto fresh = [&] {
      fs::remove_all(into);
      fs::create_directories(into);
    };
    std::vector<std::function<int()>> tools = {
        [&] { return shell("'" + self + "' --unpack '" + archive.native() + "' '" + into.native() + "' 1"); },
        [&] { return shell("'" + self + "' --unpack '" + archive.native() + "' '" + into.native() + "' 0"); },
        [&] { return shell("7zz x -bd -y -mmt=1 -o'" + into.native() + "' '" + archive.native() + "' >/dev/null"); },
        [&] { return shell("7zz x -bd -y -o'" + into.native() + "' '" + archive.native() + "' >/dev/null"); },
    };
    std::vector<std::vector<double>> times(tools.size());
    for (int r = 0; r < runs; ++r)
      for (std::size_t t = 0; t < tools.size(); ++t) {
        fresh();
        times[t].push_back(timed(tools[t]));
      }
    // The ratios are paired, run by run (the tools of one run ran back to back), then the median.
    auto paired = [&](std::size_t ours) {
      std::vector<double> r;
      for (int k = 0; k < runs; ++k) r.push_back(times[2][k] / times[ours][k]);
      std::sort(r.begin(), r.end());
      return r[r.size() / 2];
    };
    double one = paired(0), many = paired(1);
    std::vector<double> median;
    for (auto t : times) {
      std::sort(t.begin(), t.end());
      median.push_back(t[t.size() / 2]);
    }
    bool failed = std::any_of(median.begin(), median.end(), [](double s) { return s < 0; });
    std::printf("%-18s %8.3fs %8.3fs %11.3fs %8.3fs %16.2f %16.2f%s\n", a.name.c_str(), median[0], median[1], median[2],
                median[3], one, many, failed ? "  (a run failed)" : "");
    std::fflush(stdout);
    if (failed || many < 1.0) met = false;
  }
  std::printf("goal (ours on the default threads at least as fast as 7zz x -mmt=1): %s\n", met ? "met" : "not met");
  fs::remove_all(out);
  return met ? 0 : 1;
}
