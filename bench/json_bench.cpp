// The JSON reader and writer against nlohmann-json on the same ~3 MB library document.
//
//   cmake --build build --target json_bench && ./build/json_bench
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "library.hpp"
#include "support/json.hpp"

namespace {

namespace json = launcher_lib::json;
using launcher_lib::library::LocalGame;
using Games = std::vector<LocalGame>;

// A 10,000-game library in the file's pretty form.
const std::string& library_text() {
  // Built once, on first use, and shared by every benchmark; each benchmark fetches it before its
  // timed loop, so building the 10,000 games is never timed.
  static const std::string text = [] {
    Games games;
    for (int i = 0; i < 10000; ++i) {
      LocalGame g;
      char id[40];
      // The unsigned product wraps modulo 2^32 and prints as eight hex digits, and i is
      // zero-padded to twelve, giving a 36-character id: for i = 1,
      // "9e3779b1-1c2d-4e5f-8a9b-000000000001".
      std::snprintf(id, sizeof id, "%08x-1c2d-4e5f-8a9b-%012d", i * 2654435761u, i);
      g.id = id;
      // Non-ASCII letters and quotes here, and the quote and tab in collections, make every reader
      // and writer handle escapes and multi-byte UTF-8.
      g.title = "Game number " + std::to_string(i) + " — “Édition” spéciale";
      g.executable = "/home/player/Games/Library Folder " + std::to_string(i % 37) + "/game-" + std::to_string(i) +
                     "/bin/x86_64/launcher-binary.exe";
      // Two of every three games get a catalogId and the odd ones a lastPlayedAt, so both absent
      // and present optional fields are exercised.
      if (i % 3) g.catalogId = "steam:" + std::to_string(100000 + i);
      if (i % 2) g.lastPlayedAt = 1700000000u + static_cast<unsigned>(i);
      g.favorite = i % 5 == 0;
      g.collections = {"Favourites", "Action \"classics\"", "co-op\tnights"};
      games.push_back(std::move(g));
    }
    return json::encode_pretty(games).value();
  }();
  return text;
}

void BM_OursDecodeLibrary(benchmark::State& state) {
  const std::string& text = library_text();
  for (auto _ : state) {
    auto games = json::decode<Games>(text);
    // The count check catches a decode that succeeds but drops games.
    if (!games || games->size() != 10000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(games);
  }
  // Throughput is reported against the document's size, so the parsers can be compared in bytes
  // per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_OursParseValue(benchmark::State& state) {
  const std::string& text = library_text();
  for (auto _ : state) {
    auto v = json::parse(text);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// ordered_json keeps object keys in document order, while nlohmann::json below stores them sorted;
// both are measured.
void BM_NlohmannParseOrdered(benchmark::State& state) {
  const std::string& text = library_text();
  for (auto _ : state) {
    auto v = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = library_text();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_OursEncodePrettyLibrary(benchmark::State& state) {
  // Decoding happens once before the loop, so only encoding is timed.
  auto games = json::decode<Games>(library_text()).value();
  for (auto _ : state) {
    auto text = json::encode_pretty(games);
    benchmark::DoNotOptimize(text);
  }
  // Bytes are counted from the source text, not the produced output, so all three writers are
  // rated on one basis.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * library_text().size()));
}

void BM_OursDumpPretty(benchmark::State& state) {
  auto v = json::parse(library_text()).value();
  for (auto _ : state) {
    auto text = json::dump_pretty(v);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * library_text().size()));
}

void BM_NlohmannDumpPretty(benchmark::State& state) {
  auto v = nlohmann::ordered_json::parse(library_text());
  for (auto _ : state) {
    auto text = v.dump(2);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * library_text().size()));
}

BENCHMARK(BM_OursDecodeLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursParseValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseOrdered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursEncodePrettyLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursDumpPretty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDumpPretty)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
