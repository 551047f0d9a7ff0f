// Hostile 7z headers against a normal 7z: archives of a few kilobytes whose LZMA-compressed
// header declares tens of millions of entries, one whose entries all claim data and one of empty
// entries (which a reader that builds every record passes on to the writer). Goal: each is
// refused in under 1 s with a peak resident set under 64 MiB.
//
//   seven_zip_header_bench [--out DIR] [--runs N]
//
// Each extraction runs in a fresh process (this program with `--unpack ARCHIVE ROOT`) started
// through peak_rss, so that its peak is its own; the median of N runs (default 3) is shown.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/seven_zip_craft.hpp"
#include "archive_install.hpp"

namespace {

namespace fs = std::filesystem;
namespace ai = launcher_lib::archive_install;

struct Run {
  double seconds = 0;
  long peak_kib = 0;
};

int unpack_only(const fs::path& archive, const fs::path& root) {
  auto r = ai::unpack(archive, root, std::nullopt, {});
  std::fprintf(stderr, "%s\n", r ? "extracted" : r.error().text.c_str());
  return r ? 0 : 1;
}

// One extraction into an empty folder, through peak_rss.
Run measure(const fs::path& archive, const fs::path& out) {
  fs::path root = out / "staging/files";
  fs::remove_all(out / "staging");
  fs::create_directories(root);
  std::string command = std::string("'") + ZOVA_PEAK_RSS_PATH + "' '" + fs::read_symlink("/proc/self/exe").native() +
                        "' --unpack '" + archive.native() + "' '" + root.native() + "'";
  Run r;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    int code = 0;
    if (std::fscanf(p, "%lf %ld %d", &r.seconds, &r.peak_kib, &code) != 3) r = {};
    ::pclose(p);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--unpack") return unpack_only(argv[2], argv[3]);
  fs::path out = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--out") == 0) out = argv[i + 1];
    else if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  out /= "zova-7z-header-bench-" + std::to_string(::getpid());
  fs::create_directories(out / "src/Game");
  fs::copy_file("/bin/true", out / "src/Game/Game.x86_64");
  namespace craft = zova_test::seven_zip_craft;
  const std::vector<std::pair<std::string, std::string>> archives = {
      {"33.5 million entries with data", craft::many_entries(33'500'000, false)},
      {"29 million empty entries", craft::many_entries(29'000'000, true)},
  };
  std::vector<std::pair<std::string, fs::path>> cases;
  for (std::size_t i = 0; i < archives.size(); ++i) {
    fs::path p = out / ("hostile-" + std::to_string(i) + ".7z");
    std::ofstream(p, std::ios::binary) << archives[i].second;
    cases.emplace_back(archives[i].first + " (" + std::to_string(archives[i].second.size()) + " bytes)", p);
  }
  std::string make = "cd '" + (out / "src").native() + "' && 7zz a -bd -t7z ../normal.7z Game >/dev/null";
  if (std::system(make.c_str()) == 0) cases.emplace_back("a normal 7z (one program)", out / "normal.7z");

  bool met = true;
  for (const auto& [name, path] : cases) {
    std::vector<Run> r;
    for (int k = 0; k < runs; ++k) r.push_back(measure(path, out));
    std::sort(r.begin(), r.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    const Run& m = r[r.size() / 2];
    long peak = std::max_element(r.begin(), r.end(), [](const Run& a, const Run& b) {
                  return a.peak_kib < b.peak_kib;
                })->peak_kib;
    std::printf("%-50s %7.3f s  peak %7.1f MiB\n", name.c_str(), m.seconds, peak / 1024.0);
    if (path.filename() != "normal.7z" && (m.seconds >= 1.0 || peak >= 64 * 1024)) met = false;
  }
  std::printf("goal (hostile: under 1 s and under 64 MiB): %s\n", met ? "met" : "not met");
  fs::remove_all(out);
  return met ? 0 : 1;
}
