// Folder scanning and the achievement import.
//
// * Scanning a generated tree of 100,000 files (100 game folders x 10 subfolders x 100 files, 1 %
//   of them executable scripts) with the walk's limits lifted, against `find` on the same tree.
//   Goal: at most 1.5x the time of `find -type f -perm /111`, which needs the same facts (type and
//   mode of every file). Plain `find` (names only) is measured as well, and so is the scan with its
//   real limits (it stops after 12,000 entries).
// * Importing a 2,000-entry achievements file for a game that already holds 1,999 rows.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "achievement_store.hpp"
#include "scanner.hpp"
#include "support/files.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

launcher_lib::support::TempFolder make_temp() {
  return launcher_lib::support::TempFolder::create(fs::temp_directory_path(), "zova-bench-").value();
}

struct Tree {
  Tree() {
    char name[32];
    for (int g = 0; g < 100; ++g) {
      fs::path game = root / ("Game_" + std::to_string(g));
      for (int s = 0; s < 10; ++s) {
        fs::path sub = game / ("data" + std::to_string(s));
        fs::create_directories(sub);
        for (int f = 0; f < 100; ++f) {
          int n = (g * 10 + s) * 100 + f;
          bool exe = n % 100 == 0;
          std::snprintf(name, sizeof name, exe ? "run%05d.sh" : "f%05d.dat", n);
          fs::path p = sub / name;
          std::ofstream out(p);
          if (exe) {
            out << "#!/bin/sh\n";
            out.close();
            fs::permissions(p, fs::perms(0755));
          }
        }
      }
    }
  }
  launcher_lib::support::TempFolder folder = make_temp();
  fs::path root = folder.path();
};

Tree& tree() {
  static Tree t;
  return t;
}

void run_find(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawn(&pid, "/usr/bin/find", &fa, nullptr, argv.data(), environ) == 0) {
    int st;
    ::waitpid(pid, &st, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

void BM_ScanWholeTree(benchmark::State& state) {
  const auto& root = tree().root;
  launcher_lib::scanner::ScanLimits unlimited{1u << 30, 1u << 30, 4};
  std::size_t found = 0;
  for (auto _ : state) {
    auto r = launcher_lib::scanner::scan_directories({root}, {}, unlimited);
    found = r.games.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["proposals"] = static_cast<double>(found);
}
BENCHMARK(BM_ScanWholeTree)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

void BM_FindExecutables(benchmark::State& state) {
  std::string root = tree().root.native();
  for (auto _ : state) run_find({"find", root, "-type", "f", "-perm", "/111"});
}
BENCHMARK(BM_FindExecutables)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

void BM_FindNames(benchmark::State& state) {
  std::string root = tree().root.native();
  for (auto _ : state) run_find({"find", root});
}
BENCHMARK(BM_FindNames)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

void BM_ScanWithProductLimits(benchmark::State& state) {
  const auto& root = tree().root;
  for (auto _ : state) benchmark::DoNotOptimize(launcher_lib::scanner::scan_directories({root}, {}));
}
BENCHMARK(BM_ScanWithProductLimits)->Unit(benchmark::kMillisecond);

std::string unlock_list(const std::string& prefix, int count) {
  std::string list = "[";
  for (int i = 0; i < count; ++i) {
    if (i) list += ",";
    list += R"({"id":")" + prefix + std::to_string(i) + R"(","name":"Unlock )" + std::to_string(i) +
            R"(","description":"Reach stage )" + std::to_string(i) +
            R"( without losing a life","unlockedAt":1700000000})";
  }
  return list + "]";
}

void BM_ImportIntoNearlyFullGame(benchmark::State& state) {
  launcher_lib::support::TempFolder folder = make_temp();
  const fs::path& root = folder.path();
  fs::path data = root / "data";
  fs::path file = root / "achievements.json";
  const std::string game = "0f8fad5b-d9cb-469f-a165-70867728950e";
  {
    std::ofstream(file) << unlock_list("stored-", 1999);
    std::string last;
    auto seeded = launcher_lib::achievement_store::ingest(data, file, game, last);
    if (!seeded) state.SkipWithError(seeded.error().c_str());
  }
  fs::copy_file(data / "games.sqlite", root / "seed.sqlite");
  // 1,999 known ids and one new one: every entry runs the insert, one row is added.
  std::ofstream(file) << unlock_list("stored-", 1999).insert(1, R"({"id":"new","name":"New"},)");
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(root / "seed.sqlite", data / "games.sqlite", fs::copy_options::overwrite_existing);
    std::string last;
    state.ResumeTiming();
    auto r = launcher_lib::achievement_store::ingest(data, file, game, last);
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_ImportIntoNearlyFullGame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
