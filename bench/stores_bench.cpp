// Local stores: a 64 MiB "steam-catalog" document written and read through the catalog cache,
// and a full unlock list of 2,000 rows read back.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "achievement_store.hpp"
#include "catalog_cache.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace launcher_lib;

const std::string url = "https://api.example.test/api/v1";

// Removed when the program ends.
const fs::path& bench_folder() {
  // A function-local static, so it is created on the first call only and all three benchmarks
  // share one folder, removed at exit.
  static const support::TempFolder folder =
      support::TempFolder::create(fs::temp_directory_path(), "zova-bench-").value();
  return folder.path();
}

// A catalog-like document of small objects whose members come in unsorted order, just under
// 64 MiB of compact text.
json::Value catalog_document() {
  json::Value apps = json::Value::array();
  std::size_t size = 0;
  // The loop ends only through the size check below; ids run 10, 20, 30 and on, so id 70 is the
  // first with "free" true and id 6010 wraps back to a price of 0.10.
  for (std::uint64_t id = 10;; id += 10) {
    json::Value app = json::Value::object();
    app["name"] = "Game number " + std::to_string(id) + " – the sequel";
    app["appid"] = id;
    app["tags"] = json::Value::array({"Action", "Indie", "Co-op"});
    app["price"] = static_cast<double>(id % 6000) / 100.0;
    app["free"] = id % 7 == 0;
    // One more byte than the member's own text, for the comma that separates it from the next
    // member in the array.
    std::size_t one = json::dump(app)->size() + 1;
    // The 64 bytes left spare leave room for the outer object and its "version" member, so the
    // whole document stays under 64 MiB.
    if (size + one > 67108864 - 64) break;
    size += one;
    apps.push_back(std::move(app));
  }
  json::Value doc = json::Value::object();
  doc["version"] = 3;
  doc["apps"] = std::move(apps);
  return doc;
}

void BM_WriteSteamCatalog64MiB(benchmark::State& state) {
  const json::Value original = catalog_document();
  fs::path data = bench_folder() / "catalog";
  for (auto _ : state) {
    state.PauseTiming();
    // The copy, and the destruction below, sit between PauseTiming and ResumeTiming, so only the
    // write itself is measured.
    json::Value doc = original;  // the write sorts in place; start each round unsorted
    state.ResumeTiming();
    auto r = catalog_cache::write(data, url, "steam-catalog", doc);
    if (!r) state.SkipWithError(r.error().c_str());
    state.PauseTiming();
    { json::Value gone = std::move(doc); }
    state.ResumeTiming();
  }
  // Counts a nominal 64 MiB per round, not the exact size of the document.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 67108864);
}
BENCHMARK(BM_WriteSteamCatalog64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadSteamCatalog64MiB(benchmark::State& state) {
  fs::path data = bench_folder() / "catalog";
  {
    json::Value doc = catalog_document();
    // Writes the document once before the timed loop, with the same folder, url and name that each
    // read uses.
    if (!catalog_cache::write(data, url, "steam-catalog", doc)) std::abort();
  }
  for (auto _ : state) {
    auto r = catalog_cache::read(data, url, "steam-catalog");
    // Fails both when the read errs and when it succeeds with an empty result.
    if (!r || !*r) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    { auto gone = std::move(r); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 67108864);
}
BENCHMARK(BM_ReadSteamCatalog64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadTwoThousandUnlocks(benchmark::State& state) {
  fs::path data = bench_folder() / "unlocks";
  const std::string game = "6f1c2a54-3b7d-4e8f-9a0b-1c2d3e4f5a6b";
  {
    auto db = achievement_store::open(data);
    if (!db) std::abort();
    // All 2,000 inserts run inside one transaction, committed below, before the timed reads.
    if (!games_db::run_sql_batch(*db, "BEGIN")) std::abort();
    for (int i = 0; i < 2000; ++i) {
      auto ins = games_db::prepare_sql(*db, "INSERT INTO local_game_unlocks VALUES (?1,?2,?3,?4,?5)");
      std::string id = "ACH_" + std::to_string(i), name = "Achievement " + std::to_string(i),
                  description = std::string(120, 'd');
      ins->bind_text(1, game);
      ins->bind_text(2, id);
      ins->bind_text(3, name);
      // Rows where i is a multiple of 3 (0, 3, 6 and so on, 667 of the 2,000) get a null
      // description.
      if (i % 3) ins->bind_text(4, description);
      else ins->bind_null(4);
      // Ten rows share each timestamp: rows 0 to 9 get 1700000000, and row 1999 gets 1700000199.
      ins->bind_int64(5, 1700000000 + i / 10);
      if (!ins->execute()) std::abort();
    }
    if (!games_db::run_sql_batch(*db, "COMMIT")) std::abort();
  }
  for (auto _ : state) {
    auto rows = achievement_store::read_unlocks(data, game);
    if (!rows || rows->size() != 2000) state.SkipWithError("read failed");
    auto text = json::encode(*rows);  // the answer as the front end receives it
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ReadTwoThousandUnlocks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
