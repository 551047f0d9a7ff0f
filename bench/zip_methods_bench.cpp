// ZIP methods: extraction by ours against `7zz x -mmt=1` on the same archives.
//
//   zip_methods_bench [--data DIR] [--out DIR] [--runs N] [--scale MiB] [--methods M,M,...]
//                     [--encryption ZipCrypto|AES256] [--files 8|1] [--format zip|7z]
//
// Generates (once, kept in the data folder, default /tmp/zova-zip-methods-bench) a fixed-seed
// game folder of about `scale` MiB (default 100): program code (the system's own programs), text,
// repetitive binary data and a tenth of random data, in eight files (--files 1: the same data in
// one large file). It is packed by `7zz a -tzip -mm=M` (its default level; --format 7z: `7zz a
// -t7z -m0=M`) for each method (default Deflate64, BZip2, LZMA, PPMd; also Deflate, XZ; with
// --encryption, under that encryption and the password "bench"). Each archive is extracted into
// an empty folder of the output folder (default on /dev/shm when present) by ours (in this
// process, on the default thread count, on two threads: "ours2", and on one: "ours1") and by `7zz
// x -mmt=1` (a process), alternating: one warm-up, then N runs (default 3). Printed per method:
// the median time of each, the range, the throughput in MiB/s of unpacked data, and the medians
// of the paired ratios ours ÷ 7zz ("ratio", "ratio2", "ratio1"; goal: at most 1.0).
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive/formats.hpp"
#include "game_sample.hpp"

namespace {

namespace fs = std::filesystem;
namespace ax = launcher_lib::archive;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

bool run(const std::string& command) {
  int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path data = "/tmp/zova-zip-methods-bench";
  fs::path out = fs::is_directory("/dev/shm") ? fs::path("/dev/shm/zova-zip-methods-bench") : data / "out";
  int runs = 3;
  std::uint64_t scale = 100;
  std::string methods = "Deflate64,BZip2,LZMA,PPMd";
  std::string encryption, format = "zip";
  int files = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--data") data = v;
    else if (a == "--out") out = v;
    else if (a == "--runs") runs = std::max(1, std::atoi(v.c_str()));
    else if (a == "--scale") scale = std::max(1, std::atoi(v.c_str()));
    else if (a == "--methods") methods = v;
    else if (a == "--encryption") encryption = v;
    else if (a == "--files") files = std::atoi(v.c_str()) == 1 ? 1 : 8;
    else if (a == "--format") format = v == "7z" ? "7z" : "zip";
  }
  const std::string sample = std::to_string(scale) + (files == 1 ? "-1" : "");
  fs::path source = data / ("src-" + sample);
  std::uint64_t total = 0;
  if (!fs::exists(source / "done")) {
    fs::remove_all(source);
    total = bench::generate_game(source, scale << 20, files);
    bench::write_file(source / "done", std::to_string(total));
  } else {
    total = std::stoull(bench::read_file(source / "done"));
  }
  const std::optional<std::string> password = encryption.empty() ? std::nullopt : std::optional<std::string>("bench");
  std::printf("sample: %.1f MiB in %d file%s, %s; ours (default threads) vs 7zz x -mmt=1; %d runs%s%s\n",
              static_cast<double>(total) / (1 << 20), files, files == 1 ? "" : "s", format.c_str(), runs,
              encryption.empty() ? "" : "; ", encryption.c_str());
  std::printf("%-10s %18s %18s %5s %5s %8s %10s %8s %8s %8s\n", "method", "ours s [range]", "7zz s [range]", "ours2",
              "ours1", "ours MiB/s", "7zz MiB/s", "ratio", "ratio2", "ratio1");
  std::fflush(stdout);
  std::stringstream list(methods);
  for (std::string method; std::getline(list, method, ',');) {
    fs::path archive = data / (method + (encryption.empty() ? "" : "-" + encryption) + "-" + sample + "." + format);
    if (!fs::exists(archive)) {
      std::string enc = encryption.empty() ? "" : (format == "zip" ? " -mem=" + encryption : "") + " -pbench";
      std::string how = format == "zip" ? " -tzip -mm=" + method : " -t7z -m0=" + method;
      if (!run("cd '" + source.native() + "' && 7zz a -bd" + how + enc + " '" + archive.native() +
               ".part' Game >/dev/null") ||
          !run("mv '" + archive.native() + ".part' '" + archive.native() + "'")) {
        std::printf("%-10s could not be packed\n", method.c_str());
        continue;
      }
    }
    std::vector<double> ours_t, two_t, one_t, theirs_t, ratios, two_ratios, one_ratios;
    for (int r = 0; r <= runs; ++r) {
      fs::remove_all(out);
      fs::create_directories(out / "ours");
      fs::create_directories(out / "one");
      fs::create_directories(out / "two");
      double t0 = now();
      auto got = ax::extract(archive, out / "ours", password, {}, [](const fs::path&) { return false; });
      double t1 = now();
      auto two = ax::extract(archive, out / "two", password, {.threads = 2}, [](const fs::path&) { return false; });
      double t1a = now();
      auto one = ax::extract(archive, out / "one", password, {.threads = 1}, [](const fs::path&) { return false; });
      double t1b = now();
      if (!got || !two || !one) {
        std::printf("%-10s ours failed: %s\n", method.c_str(), (!got ? got : !two ? two : one).error().text.c_str());
        break;
      }
      fs::create_directories(out / "7zz");
      double t2 = now();
      bool ok = run("7zz x -bd -y -mmt=1 " + (password ? "-p" + *password + " " : std::string()) + "-o'" +
                    (out / "7zz").native() + "' '" + archive.native() + "' >/dev/null");
      double t3 = now();
      if (!ok) {
        std::printf("%-10s 7zz failed\n", method.c_str());
        break;
      }
      if (r == 0) continue;  // warm-up
      ours_t.push_back(t1 - t0);
      two_t.push_back(t1a - t1);
      one_t.push_back(t1b - t1a);
      theirs_t.push_back(t3 - t2);
      ratios.push_back((t1 - t0) / (t3 - t2));
      two_ratios.push_back((t1a - t1) / (t3 - t2));
      one_ratios.push_back((t1b - t1a) / (t3 - t2));
    }
    fs::remove_all(out);
    if (ours_t.empty()) continue;
    double mib = static_cast<double>(total) / (1 << 20);
    auto [omin, omax] = std::minmax_element(ours_t.begin(), ours_t.end());
    auto [tmin, tmax] = std::minmax_element(theirs_t.begin(), theirs_t.end());
    std::printf("%-10s %5.2f [%.2f-%.2f] %5.2f [%.2f-%.2f] %5.2f %5.2f %8.1f %10.1f %8.2f %8.2f %8.2f\n",
                method.c_str(), median(ours_t), *omin, *omax, median(theirs_t), *tmin, *tmax, median(two_t),
                median(one_t), mib / median(ours_t), mib / median(theirs_t), median(ratios), median(two_ratios),
                median(one_ratios));
    std::fflush(stdout);
  }
  return 0;
}
