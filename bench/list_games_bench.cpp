// list_games on a 10,000-game library: the whole command as the shell runs it (lock, look at the
// file, answer the text kept from the last call) while the file is unchanged, and the same after
// every call's file changed (lock, read, recode), with the parts. Goals: at most 1 ms a call
// unchanged, at most 6 ms changed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "lib.hpp"
#include "library.hpp"
#include "storage.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using launcher_lib::library::Games;
using launcher_lib::library::LocalGame;

struct Fixture {
  Fixture() {
    app.env.set("HOME", root.native());
    app.env.set("XDG_DATA_HOME", (root / "share").native());
    Games games;
    for (int i = 0; i < 10000; ++i) {
      LocalGame g;
      g.id = "6f1c2a3b-4d5e-4f60-8a7b-" + std::to_string(100000000000 + i);
      g.title = "A Reasonably Long Game Title Number " + std::to_string(i);
      g.executable = "/home/player/Games/Library Folder/game-" + std::to_string(i) + "/bin/x86_64/launch-game.sh";
      if (i % 2) g.catalogId = "steam:" + std::to_string(200000 + i);
      if (i % 3) g.lastPlayedAt = 1700000000 + i;
      g.favorite = i % 7 == 0;
      if (i % 5 == 0) g.collections = {"RPG", "Co-op"};
      games.push_back(std::move(g));
    }
    fs::create_directories(root / "share/com.kemro.zova");
    std::ofstream(root / "share/com.kemro.zova/library.json") << *launcher_lib::json::encode_pretty(games);
    bytes = fs::file_size(root / "share/com.kemro.zova/library.json");
  }
  launcher_lib::support::TempFolder folder =
      launcher_lib::support::TempFolder::create(fs::temp_directory_path(), "zova-bench-").value();
  fs::path root = folder.path();
  launcher_lib::App app;
  std::uintmax_t bytes = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The command as the shell runs it; answers the size of the answer text.
std::size_t list_games_command(launcher_lib::App& app) {
  launcher_lib::CommandCall call;
  call.name = "list_games";
  std::size_t bytes = 0;
  call.resolve = [&](launcher_lib::Answer a) { bytes = launcher_lib::json::raw_json_text(*a)->size(); };
  launcher_lib::command_handler(app, std::move(call));
  return bytes;
}

void BM_ListGamesCommand(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(list_games_command(f.app));
  }
  state.counters["file_bytes"] = static_cast<double>(f.bytes);
}

// The file's times move before every call, so every call reads and recodes it.
void BM_ListGamesCommandChanged(benchmark::State& state) {
  auto& f = fixture();
  const fs::path file = f.root / "share/com.kemro.zova/library.json";
  std::int64_t step = 0;
  for (auto _ : state) {
    state.PauseTiming();
    timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + ++step, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    state.ResumeTiming();
    benchmark::DoNotOptimize(list_games_command(f.app));
  }
}

void BM_ListGamesRead(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto games = launcher_lib::library::list_games(f.app.env);
    benchmark::DoNotOptimize(games);
  }
}

// The parts: the JSON reader and writer on the same data.
void BM_DecodeLibraryText(benchmark::State& state) {
  auto& f = fixture();
  std::ifstream in(f.root / "share/com.kemro.zova/library.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  for (auto _ : state) {
    auto games = launcher_lib::json::decode<Games>(text);
    benchmark::DoNotOptimize(games);
  }
}

void BM_EncodeAnswer(benchmark::State& state) {
  auto& f = fixture();
  auto games = *launcher_lib::library::list_games(f.app.env);
  for (auto _ : state) {
    auto out = launcher_lib::json::encode(games);
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK(BM_DecodeLibraryText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeAnswer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListGamesCommand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListGamesCommandChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListGamesRead)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
