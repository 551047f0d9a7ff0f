// A hostile solid RAR 4: 99,999 empty members, each starting a PPM block that resets the model
// at its largest size (256 MiB). Goal: the whole extraction answers in under 30 s (a model
// cleared or allocated again per member would take about 90 minutes).
//
//   rar_ppmd_reset_bench [--members N] [--out DIR]
//
// Prints the time of the decoding alone (our reader and decoder, in memory) and of `unpack`
// into an empty folder of the output folder (default /dev/shm when present), which also creates
// every empty file.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "../tests/rar_craft.hpp"
#include "archive/rar.hpp"
#include "archive/rar4.hpp"
#include "archive_install.hpp"

namespace fs = std::filesystem;
namespace ai = launcher_lib::archive_install;
namespace fm = launcher_lib::archive::formats;

int main(int argc, char** argv) {
  std::size_t members = 99999;
  fs::path out = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--members") == 0) members = std::stoul(argv[i + 1]);
    else if (std::strcmp(argv[i], "--out") == 0) out = argv[i + 1];
  }
  const std::string bytes = zova_test::rar_craft::solid_ppmd_resets(members);
  using clock = std::chrono::steady_clock;
  auto seconds = [](clock::time_point since) { return std::chrono::duration<double>(clock::now() - since).count(); };

  auto t0 = clock::now();
  fm::Source src = fm::memory_source(bytes);
  auto archive = fm::rar4_open(src, 0, std::nullopt, {});
  if (!archive) {
    std::fprintf(stderr, "open: %s\n", archive.error().text.c_str());
    return 1;
  }
  fm::Rar4Decoder decoder(src, *archive, std::nullopt);
  for (std::size_t i = 0; i < archive->members.size(); ++i) {
    if (auto s = decoder.start(i); !s) {
      std::fprintf(stderr, "member %zu: %s\n", i, s.error().text.c_str());
      return 1;
    }
    for (;;) {
      auto b = decoder.next();
      if (!b) {
        std::fprintf(stderr, "member %zu: %s\n", i, b.error().c_str());
        return 1;
      }
      if (!*b) break;
    }
  }
  std::printf("%zu members (%.1f MB archive): decoding %.2f s\n", members, bytes.size() / 1e6, seconds(t0));

  fs::path dir = out / ("zova-ppmd-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "staging" / "files");
  std::ofstream(dir / "resets.rar", std::ios::binary) << bytes;
  auto t1 = clock::now();
  auto r = ai::unpack(dir / "resets.rar", dir / "staging" / "files", std::nullopt, {});
  double unpack_s = seconds(t1);
  std::printf("unpack: %.2f s (%s); goal: under 30 s\n", unpack_s, r ? "ok" : r.error().text.c_str());
  fs::remove_all(dir);
  return unpack_s < 30 ? 0 : 1;
}
