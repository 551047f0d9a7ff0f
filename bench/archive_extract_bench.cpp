// Extraction throughput and peak memory of `unpack` against bsdtar on the same archives.
//
//   archive_extract_bench [--data DIR] [--out DIR] [--runs N] [--scale MiB] [--threads N]
//                         [--only many|7z|zip|small|rar5|dictionaries]
//                         [--pin]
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
// The "floor" line is /bin/true measured the same way. Ours runs on one thread and on --threads
// threads (default 4); times are given as the median and, in brackets, the range of the runs.
//
// The same folders packed as 7z (7zz a, its default LZMA2 level) are extracted by ours, by
// `7zz x -mmt=1` and by `7zz x` (all its threads; on --threads CPUs with --pin). RAR archives cannot be made here (no
// RAR writer): the RAR samples (--rar DIR, default ../shared/fixtures/rar beside the source) are each extracted many
// times in one process by ours (on one thread and on --threads) and by bsdtar where it reads them, for a figure of the
// per-archive cost of the two readers; the encrypted RAR 4 sample has a salt per member (a key derivation each).
//
// RAR 5 (--only rar5 for this part alone): the eighth folder packed by the tests' own RAR 5 encoder
// (a simple greedy LZ with fixed tables; a member per file, one solid stream, and a member per file
// under x86 filters of up to 4 MiB with an 8 MiB dictionary), and one member of about 200 MiB whose
// last match reaches back past it; the others declare a 256 MiB dictionary;
// extracted by ours and by Debian's unar, each in a fresh process: time, ours ÷ unar, peak memory.
// Then the largest RAR 5 samples, 200 extractions each, ours against unar.
//
// Many entries: about 25,000 and 99,000 small files in 250 and 1,000 folders, as ZIP, TAR and 7z,
// by ours against bsdtar (7z: 7zz -mmt=1); the time per entry must stay flat.
//
// Large dictionaries (--only dictionaries, and only then): four ZIP LZMA entries of 600 MiB of zeros
// (356 KB of archive, written by Python's lzma module) whose dictionary field says 4 GiB, and the
// same entries with their real 64 KiB, beside a small program; extracted by ours on the default
// thread count and decoding budget, and by `7zz x`: time and peak memory.
//
// Small entries (--only small): 30,000 files of 64 bytes in 300 folders and about 100,000
// entries, as ZIP, by ours on the default thread count against bsdtar, on every CPU and both
// pinned to two (taskset -c 0,1): wall and CPU (user + system) time, median and range of the runs,
// and the median of the paired ratios (goal: at most 1.2x bsdtar's wall time, 1.5x its CPU).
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
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../tests/rar5_writer.hpp"
#include "archive_install.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ai = launcher_lib::archive_install;
namespace ax = launcher_lib::archive;

struct Run {
  double seconds = 0;
  double cpu = 0;  // user + system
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

// Small files: `folders` folders of `files` files of `size` bytes each, and one ELF.
void generate_small(const fs::path& root, int folders, int files, std::size_t size) {
  fs::create_directories(root / "game");
  fs::copy_file("/bin/true", root / "game/Game.x86_64");
  for (int d = 0; d < folders; ++d) {
    fs::path dir = root / "game" / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < files; ++f)
      std::ofstream(dir / ("f" + std::to_string(f) + ".dat"), std::ios::binary)
          << std::string(size, static_cast<char>('a' + (d + f) % 26));
  }
}

// Many small files: `folders` folders of 98 files of 8-64 bytes, and one ELF (about 99,000
// entries for 1,000 folders, under the entry limit with the folders counted).
void generate_many(const fs::path& root, int folders) {
  fs::create_directories(root / "game");
  fs::copy_file("/bin/true", root / "game/Game.x86_64");
  for (int d = 0; d < folders; ++d) {
    fs::path dir = root / "game" / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 98; ++f)
      std::ofstream(dir / ("f" + std::to_string(f) + ".txt"), std::ios::binary)
          << std::string(static_cast<std::size_t>(8 + (d * 98 + f) % 57), static_cast<char>('a' + f % 26));
  }
}

std::uint64_t tree_bytes(const fs::path& root) {
  std::uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

int shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// --pin: each tool runs on the first CPUs of the machine, as many as the threads it is given
// (bsdtar and 7zz -mmt=1 one, ours and 7zz --threads), so that the figures compare the same cores.
bool pin = false;

// Runs a program to its end through peak_rss; its time and its own peak resident set.
Run spawn(std::vector<std::string> args, unsigned cpus = 1) {
  if (pin) args.insert(args.begin(), {"/usr/bin/taskset", "-c", "0-" + std::to_string(cpus - 1)});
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
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (spawned != 0) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  Run r;
  int code = -1;
  if (std::sscanf(text.c_str(), "%lf %ld %d %lf", &r.seconds, &r.peak_kib, &code, &r.cpu) != 4) return {};
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && code == 0;
  return r;
}

// The body of `--unpack`: one extraction in this process.
int unpack_only(const fs::path& archive, const fs::path& root, unsigned threads) {
  auto r = ai::unpack(archive, root, std::nullopt, ax::Limits{.threads = threads});
  if (!r) std::fprintf(stderr, "unpack failed: %s\n", r.error().text.c_str());
  return r ? 0 : 1;
}

Run ours(const fs::path& archive, const fs::path& out, unsigned threads) {
  fs::path root = out / ".zova-archive-bench/files";
  fs::create_directories(root);
  return spawn({fs::read_symlink("/proc/self/exe").native(), "--unpack", archive.native(), root.native(),
                std::to_string(threads)},
               threads);
}

Run bsdtar(const fs::path& archive, const fs::path& out) {
  fs::create_directories(out);
  return spawn({"bsdtar", "-xf", archive.native(), "-C", out.native()});
}

Run seven_zip(const fs::path& archive, const fs::path& out, unsigned threads) {
  fs::create_directories(out);
  std::vector<std::string> args = {"/usr/bin/7zz", "x", "-bd", "-y", "-o" + out.native(), archive.native()};
  if (threads == 1) args.insert(args.begin() + 2, "-mmt=1");
  return spawn(args, threads);
}

// `--repeat ARCHIVE ROOT N TOOL PASSWORD`: N extractions of a small archive in this process; the
// tool is "bsdtar" or the thread count of ours.
int repeat_only(const fs::path& archive, const fs::path& root, int n, const std::string& tool,
                const std::string& password) {
  for (int i = 0; i < n; ++i) {
    fs::remove_all(root);
    fs::create_directories(root / "files");
    if (tool != "bsdtar" && tool != "unar") {
      std::optional<std::string> secret;
      if (!password.empty()) secret = password;
      auto r = ai::unpack(archive, root / "files", secret,
                          ax::Limits{.threads = static_cast<unsigned>(std::atoi(tool.c_str()))});
      // The samples hold no programs: "no playable executable" is their complete extraction.
      if (!r && r.error().text.rfind("No playable", 0) != 0) return 1;
    } else if (tool == "unar") {
      std::string pw = password.empty() ? "" : " -p '" + password + "'";
      if (shell("unar -q -f -D" + pw + " -o '" + (root / "files").native() + "' '" + archive.native() +
                "' >/dev/null 2>&1") != 0)
        return 1;
    } else if (shell("bsdtar -xf '" + archive.native() + "' -C '" + (root / "files").native() + "' 2>/dev/null") != 0) {
      return 1;
    }
  }
  return 0;
}

Run unar(const fs::path& archive, const fs::path& out) {
  fs::create_directories(out);
  return spawn({"/usr/bin/unar", "-q", "-f", "-D", "-o", out.native(), archive.native()});
}

// The RAR 5 archives of our encoder, made from the folder `src` (once, kept beside the others).
void make_rar5(const fs::path& src, const fs::path& data) {
  namespace rar5 = zova_test::rar5;
  if (fs::exists(data / "rar5-filtered.rar")) return;
  std::fprintf(stderr, "packing RAR 5 archives...\n");
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(src))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::string all;
  std::vector<std::size_t> starts;
  for (const auto& f : files) {
    starts.push_back(all.size());
    std::ifstream in(f, std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  starts.push_back(all.size());
  for (bool solid : {false, true}) {
    std::vector<rar5::Member> members;
    for (std::size_t i = 0; i < files.size(); ++i) {
      rar5::Member m;
      m.name = files[i].lexically_relative(src).native();
      m.data = all.substr(starts[i], starts[i + 1] - starts[i]);
      rar5::CompressOptions o;
      o.window = 4u << 20;
      m.packed = solid ? rar5::compress(all, starts[i], starts[i + 1], o) : rar5::compress(m.data, 0, m.data.size(), o);
      m.compression = rar5::compression_info(solid ? 11 : 5, solid && i > 0);
      if (m.name == "game/Game.x86_64") m.mode = 0100755;
      members.push_back(std::move(m));
    }
    write_file(data / (solid ? "rar5-solid.rar" : "rar5-files.rar"), rar5::archive(members));
  }
  // Every file under x86 filters of up to 4 MiB, as RAR 5 archivers cover executables; an
  // 8 MiB dictionary, so that unar keeps each block whole.
  std::vector<rar5::Member> filtered;
  for (std::size_t i = 0; i < files.size(); ++i) {
    rar5::Member m;
    m.name = files[i].lexically_relative(src).native();
    m.data = all.substr(starts[i], starts[i + 1] - starts[i]);
    rar5::CompressOptions o;
    o.window = 8u << 20;
    for (std::size_t at = 0; at < m.data.size(); at += 4u << 20)
      o.filters.push_back({rar5::e8e9, static_cast<std::uint32_t>(at),
                           static_cast<std::uint32_t>(std::min<std::size_t>(4u << 20, m.data.size() - at))});
    m.packed = rar5::compress(m.data, 0, m.data.size(), o);
    m.compression = rar5::compression_info(6);
    if (m.name == "game/Game.x86_64") m.mode = 0100755;
    filtered.push_back(std::move(m));
  }
  write_file(data / "rar5-filtered.rar", rar5::archive(filtered));
  rar5::Member far;
  far.name = "game/Game.x86_64";  // a program, so that the extraction is complete for us
  std::string elf = all.substr(starts[0], starts[1] - starts[0]);
  far.data = elf + std::string(200u << 20, '\0') + elf;
  far.packed = rar5::far_stream(elf, 200u << 20);
  far.compression = rar5::compression_info(11);
  far.mode = 0100755;
  write_file(data / "rar5-far.rar", rar5::archive({far}));
}

// Python: a ZIP of four LZMA entries of 600 MiB of zeros, their dictionary field set to argv[2]
// (encoded with 64 KiB), and an ELF program, into argv[1].
const std::string lzma_zeros_script = R"(import lzma, shutil, struct, sys, zlib
out, field = sys.argv[1], int(sys.argv[2], 0)
size = 600 << 20
chunk = bytes(1 << 20)
enc = lzma.LZMACompressor(format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16}])
raw = b"".join(enc.compress(chunk) for _ in range(size >> 20)) + enc.flush()
crc = 0
for _ in range(size >> 20):
    crc = zlib.crc32(chunk, crc)
lzma_data = bytes([9, 20, 5, 0, 3 + 9 * 5 * 2]) + struct.pack("<I", field) + raw
program = open(shutil.which("true"), "rb").read()
entries = [(b"game/Game.x86_64", 0, program, zlib.crc32(program), len(program))]
entries += [(b"game/big%d.bin" % i, 14, lzma_data, crc, size) for i in range(4)]
body, central = b"", b""
for name, method, data, crc, size in entries:
    flags = 2 if method == 14 else 0  # the LZMA stream ends with its end mark
    fields = struct.pack("<HHHHHIIIHH", 63, flags, method, 0, 0x21, crc, len(data), size, len(name), 0)
    central += b"PK\1\2" + struct.pack("<H", 0x031E) + fields + struct.pack("<HHHII", 0, 0, 0, 0o100755 << 16,
                                                                           len(body)) + name
    body += b"PK\3\4" + fields + name + data
end = b"PK\5\6" + struct.pack("<HHHHIIH", 0, 0, len(entries), len(entries), len(central), len(body), 0)
open(out, "wb").write(body + central + end)
)";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Throughput of the median run, and the range of the runs: "412.3 (398.0-420.1)".
std::string rate(double mib, const std::vector<double>& seconds) {
  auto [lo, hi] = std::minmax_element(seconds.begin(), seconds.end());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f (%.1f-%.1f)", mib / median(seconds), mib / *hi, mib / *lo);
  return buf;
}

// Paired runs: the ratio a[i] / b[i] of each run's times, as the median and the range:
// "1.42x (1.31-1.55)".
std::string ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
  auto [lo, hi] = std::minmax_element(r.begin(), r.end());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2fx (%.2f-%.2f)", median(r), *lo, *hi);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--unpack")
    return unpack_only(argv[2], argv[3], static_cast<unsigned>(std::atoi(argv[4])));
  if (argc == 7 && std::string(argv[1]) == "--repeat")
    return repeat_only(argv[2], argv[3], std::atoi(argv[4]), argv[5], argv[6]);
  fs::path rar_dir = ZOVA_SOURCE_DIR "/../shared/fixtures/rar";
  if (!fs::is_directory(rar_dir)) rar_dir = ZOVA_SOURCE_DIR "/../../shared/fixtures/rar";
  fs::path data = "/tmp/zova-archive-bench-data";
  fs::path out = fs::is_directory("/dev/shm") ? "/dev/shm/zova-archive-bench-out" : "/tmp/zova-archive-bench-out";
  int runs = 3;
  std::uint64_t scale_mib = 1024;
  unsigned threads = 4;
  // "many": the many-entries sets alone; "7z", "zip": the 7z or ZIP sets alone; "small": small entries
  std::string only;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--pin") pin = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--pin") {
      --i;
      continue;
    }
    if (k == "--data") data = argv[i + 1];
    else if (k == "--out") out = argv[i + 1];
    else if (k == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (k == "--scale") scale_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (k == "--rar") rar_dir = argv[i + 1];
    else if (k == "--only") only = argv[i + 1];
    else if (k == "--threads") threads = static_cast<unsigned>(std::max(2, std::atoi(argv[i + 1])));
  }
  struct Set {
    std::string name;
    std::uint64_t mib;
  };
  std::vector<Set> sets = {{"full", scale_mib}, {"eighth", std::max<std::uint64_t>(8, scale_mib / 8)}};
  if (only == "many" || only == "small" || only == "rar5" || only == "dictionaries") sets.clear();
  for (const auto& s : sets) {
    fs::path src = data / (s.name + "-src");
    std::string d = data.native();
    if (!fs::exists(src / "game")) {
      std::fprintf(stderr, "generating %s (%llu MiB)...\n", s.name.c_str(), static_cast<unsigned long long>(s.mib));
      fs::remove_all(src);
      for (const char* ext : {".zip", ".tar.gz", ".7z"}) fs::remove(data / (s.name + ext));
      generate(src, s.mib << 20);
    }
    if (only == "zip" && !fs::exists(data / (s.name + ".zip"))) {
      if (shell("cd '" + src.native() + "' && zip -qr '" + d + "/" + s.name + ".zip' game") != 0) return 1;
    } else if (only != "7z" && only != "zip" && !fs::exists(data / (s.name + ".tar.gz"))) {
      fs::remove(data / (s.name + ".zip"));
      if (shell("cd '" + src.native() + "' && zip -qr '" + d + "/" + s.name + ".zip' game && tar czf '" + d + "/" +
                s.name + ".tar.gz' game") != 0)
        return 1;
    }
    if (only != "zip" && !fs::exists(data / (s.name + ".7z"))) {
      if (shell("cd '" + src.native() + "' && 7zz a -bd -t7z '" + d + "/" + s.name + ".7z' game >/dev/null") != 0)
        return 1;
    }
  }

  const std::string n_threads = std::to_string(threads) + " threads";
  std::printf("MiB/s: median (range) of %d runs; ours on 1 and on %u threads; peak resident memory\n\n", runs, threads);
  std::printf("%-14s %6s %24s %24s %24s %8s %8s %12s %12s %12s\n", "archive", "MiB", "ours 1 thread",
              ("ours " + n_threads).c_str(), "bsdtar", "1 vs bsd", "N vs bsd", "peak 1", "peak N", "bsdtar peak");
  Run floor = spawn({"/bin/true"});
  std::printf("%-14s %6s %24s %24s %24s %8s %8s %8ld KiB %8ld KiB %8ld KiB\n", "floor (true)", "", "", "", "", "", "",
              floor.peak_kib, floor.peak_kib, floor.peak_kib);
  // Runs each tool on the archive (one warm-up, then `runs`), alternating them.
  struct Tool {
    explicit Tool(std::function<Run(const fs::path&, const fs::path&)> f) : run(std::move(f)) {}
    std::function<Run(const fs::path&, const fs::path&)> run;
    std::vector<double> seconds;
    long peak = 0;
  };
  auto measure = [&](const fs::path& archive, std::vector<Tool>& tools) -> bool {
    for (int i = 0; i <= runs; ++i)
      for (auto& t : tools) {
        fs::remove_all(out);
        Run r = t.run(archive, out / "x");
        fs::remove_all(out);
        if (!r.ok) return false;
        if (i == 0) continue;  // warm-up
        t.seconds.push_back(r.seconds);
        t.peak = std::max(t.peak, r.peak_kib);
      }
    return true;
  };
  auto ours_on = [&](unsigned n) { return [n](const fs::path& a, const fs::path& o) { return ours(a, o, n); }; };
  for (const auto& s : sets)
    for (const char* ext : {".zip", ".tar.gz"}) {
      if (only == "7z" || (only == "zip" && std::string(ext) != ".zip")) break;
      fs::path archive = data / (s.name + ext);
      double mib = static_cast<double>(tree_bytes(data / (s.name + "-src"))) / (1 << 20);
      std::vector<Tool> tools = {Tool(ours_on(1)), Tool(ours_on(threads)), Tool(bsdtar)};
      if (!measure(archive, tools)) {
        std::fprintf(stderr, "extraction of %s failed\n", archive.c_str());
        return 1;
      }
      double o1 = median(tools[0].seconds), on = median(tools[1].seconds), b = median(tools[2].seconds);
      std::printf("%-14s %6.0f %24s %24s %24s %7.2fx %7.2fx %8ld KiB %8ld KiB %8ld KiB\n", (s.name + ext).c_str(), mib,
                  rate(mib, tools[0].seconds).c_str(), rate(mib, tools[1].seconds).c_str(),
                  rate(mib, tools[2].seconds).c_str(), b / o1, b / on, tools[0].peak, tools[1].peak, tools[2].peak);
    }

  // 7z: the speed-ups are paired ratios (7zz -mmt=1's time over ours, run by run).
  std::printf("\n%-14s %6s %24s %24s %24s %24s %20s %20s %12s %12s %12s\n", "7z", "MiB", "ours 1 thread",
              ("ours " + n_threads).c_str(), "7zz -mmt=1", "7zz", "mmt1 / ours 1", "mmt1 / ours N", "peak 1", "peak N",
              "7zz peak");
  for (const auto& s : sets) {
    if (only == "zip") break;
    fs::path archive = data / (s.name + ".7z");
    double mib = static_cast<double>(tree_bytes(data / (s.name + "-src"))) / (1 << 20);
    std::vector<Tool> tools = {
        Tool(ours_on(1)), Tool(ours_on(threads)),
        Tool([](const fs::path& a, const fs::path& o) { return seven_zip(a, o, 1); }),
        Tool([threads](const fs::path& a, const fs::path& o) { return seven_zip(a, o, threads); })};
    if (!measure(archive, tools)) {
      std::fprintf(stderr, "7z extraction failed\n");
      return 1;
    }
    std::printf("%-14s %6.0f %24s %24s %24s %24s %20s %20s %8ld KiB %8ld KiB %8ld KiB\n", (s.name + ".7z").c_str(), mib,
                rate(mib, tools[0].seconds).c_str(), rate(mib, tools[1].seconds).c_str(),
                rate(mib, tools[2].seconds).c_str(), rate(mib, tools[3].seconds).c_str(),
                ratios(tools[2].seconds, tools[0].seconds).c_str(), ratios(tools[2].seconds, tools[1].seconds).c_str(),
                tools[0].peak, tools[1].peak, tools[3].peak);
  }

  if (only == "small") {
    std::printf("\n%-22s %26s %26s %26s %26s %12s %12s\n", "small entries (ZIP)", "ours wall", "bsdtar wall",
                "ours CPU", "bsdtar CPU", "wall ratio", "CPU ratio");
    struct Shape {
      std::string name;
      int folders, files;
      std::size_t size;
    };
    for (const Shape& shape : {Shape{"small300", 300, 100, 64}, Shape{"small1000", 1000, 98, 32}}) {
      fs::path src = data / (shape.name + "-src"), archive = data / (shape.name + ".zip");
      if (!fs::exists(archive)) {
        fs::remove_all(src);
        generate_small(src, shape.folders, shape.files, shape.size);
        if (shell("cd '" + src.native() + "' && zip -qr '" + archive.native() + "' game") != 0) return 1;
      }
      for (bool pinned : {false, true}) {
        std::vector<std::string> cpus;
        if (pinned) cpus = {"/usr/bin/taskset", "-c", "0,1"};
        auto run = [&](std::vector<std::string> args) {
          args.insert(args.begin(), cpus.begin(), cpus.end());
          fs::remove_all(out);
          fs::create_directories(out / "x/.zova-archive-bench/files");
          Run r = spawn(args);
          fs::remove_all(out);
          return r;
        };
        std::vector<double> wall[2], cpu[2], wall_ratio, cpu_ratio;
        for (int i = 0; i <= runs; ++i) {
          // Paired and alternating: who goes first changes from run to run.
          Run r[2];
          for (int k = 0; k < 2; ++k) {
            int tool = (i + k) % 2;
            r[tool] = tool == 0 ? run({fs::read_symlink("/proc/self/exe").native(), "--unpack", archive.native(),
                                       (out / "x/.zova-archive-bench/files").native(), "0"})
                                : run({"/usr/bin/bsdtar", "-xf", archive.native(), "-C", (out / "x").native()});
            if (!r[tool].ok) {
              std::fprintf(stderr, "extraction of %s failed\n", archive.c_str());
              return 1;
            }
          }
          if (i == 0) continue;  // warm-up
          for (int t = 0; t < 2; ++t) {
            wall[t].push_back(r[t].seconds);
            cpu[t].push_back(r[t].cpu);
          }
          wall_ratio.push_back(r[0].seconds / r[1].seconds);
          cpu_ratio.push_back(r[0].cpu / r[1].cpu);
        }
        auto secs = [](const std::vector<double>& v) {
          auto [lo, hi] = std::minmax_element(v.begin(), v.end());
          char buf[64];
          std::snprintf(buf, sizeof buf, "%.3f s (%.3f-%.3f)", median(v), *lo, *hi);
          return std::string(buf);
        };
        std::printf("%-22s %26s %26s %26s %26s %11.2fx %11.2fx\n",
                    (shape.name + (pinned ? " 2 CPUs" : " all CPUs")).c_str(), secs(wall[0]).c_str(),
                    secs(wall[1]).c_str(), secs(cpu[0]).c_str(), secs(cpu[1]).c_str(), median(wall_ratio),
                    median(cpu_ratio));
      }
    }
    return 0;
  }

  // Many entries: the time per entry must not grow with the entry count (goal: at most 1.5x
  // bsdtar's time, 7z: 7zz -mmt=1's, for about 100,000 entries in 1,000 folders).
  std::printf("\n%-18s %8s %24s %24s %24s %20s %20s\n", "many entries", "entries", "ours 1 thread",
              ("ours " + n_threads).c_str(), "bsdtar / 7zz -mmt=1", "ours 1 / ref", "ours N / ref");
  for (int folders : {250, 1000}) {
    if (only == "7z" || only == "zip" || only == "rar5" || only == "dictionaries") break;
    std::string name = "many" + std::to_string(folders);
    fs::path src = data / (name + "-src");
    std::string d = data.native();
    if (!fs::exists(data / (name + ".7z"))) {
      std::fprintf(stderr, "generating %s...\n", name.c_str());
      fs::remove_all(src);
      generate_many(src, folders);
      fs::remove(data / (name + ".zip"));
      if (shell("cd '" + src.native() + "' && zip -qr '" + d + "/" + name + ".zip' game && tar cf '" + d + "/" + name +
                ".tar' game && 7zz a -bd -t7z '" + d + "/" + name + ".7z' game >/dev/null") != 0)
        return 1;
    }
    long entries = std::distance(fs::recursive_directory_iterator(src), fs::recursive_directory_iterator());
    for (const char* ext : {".zip", ".tar", ".7z"}) {
      fs::path archive = data / (name + ext);
      bool seven = std::string(ext) == ".7z";
      std::vector<Tool> tools = {
          Tool(ours_on(1)), Tool(ours_on(threads)),
          seven ? Tool([](const fs::path& a, const fs::path& o) { return seven_zip(a, o, 1); }) : Tool(bsdtar)};
      if (!measure(archive, tools)) {
        std::fprintf(stderr, "extraction of %s failed\n", archive.c_str());
        return 1;
      }
      auto secs = [](const std::vector<double>& v) {
        auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2f s (%.2f-%.2f)", median(v), *lo, *hi);
        return std::string(buf);
      };
      std::printf("%-18s %8ld %24s %24s %24s %20s %20s\n", (name + ext).c_str(), entries,
                  secs(tools[0].seconds).c_str(), secs(tools[1].seconds).c_str(), secs(tools[2].seconds).c_str(),
                  ratios(tools[0].seconds, tools[2].seconds).c_str(),
                  ratios(tools[1].seconds, tools[2].seconds).c_str());
    }
  }

  if (only == "dictionaries") {
    std::printf("\n%-16s %8s %10s %14s %10s %14s\n", "dictionaries", "MiB", "ours s", "ours peak", "7zz s", "7zz peak");
    for (const char* field : {"0xFFFFFFFF", "0x10000"}) {
      fs::path archive = data / (std::string("lzma-dictionary-") + field + ".zip");
      if (!fs::exists(archive) &&
          shell("python3 - '" + archive.native() + "' " + field + " <<'EOF'\n" + lzma_zeros_script + "EOF\n") != 0)
        return 1;
      std::vector<Tool> tools = {Tool(ours_on(0)),
                                 Tool([](const fs::path& a, const fs::path& o) { return seven_zip(a, o, 0); })};
      if (!measure(archive, tools)) {
        std::fprintf(stderr, "extraction of %s failed\n", archive.c_str());
        return 1;
      }
      std::printf("%-16s %8d %10.2f %10ld KiB %10.2f %10ld KiB\n", field, 4 * 600, median(tools[0].seconds),
                  tools[0].peak, median(tools[1].seconds), tools[1].peak);
    }
  }

  if (only.empty() || only == "rar5") {
    fs::path src = data / "eighth-src";
    if (!fs::exists(src / "game")) generate(src, std::max<std::uint64_t>(8, scale_mib / 8) << 20);
    make_rar5(src, data);
    std::printf("\n%-16s %8s %24s %24s %18s %12s %12s\n", "RAR 5 (ours)", "MiB", "ours MiB/s", "unar MiB/s",
                "ours / unar time", "peak ours", "peak unar");
    for (const char* name : {"rar5-files.rar", "rar5-solid.rar", "rar5-filtered.rar", "rar5-far.rar"}) {
      fs::path archive = data / name;
      std::vector<double> a, b;
      long peak_a = 0, peak_b = 0;
      std::uint64_t bytes = 0;
      for (int i = 0; i <= runs; ++i) {
        fs::remove_all(out);
        Run r1 = ours(archive, out / "ours", 1);
        if (i == 0) bytes = tree_bytes(out / "ours");
        fs::remove_all(out);
        Run r2 = unar(archive, out / "unar");
        if (!r1.ok || !r2.ok) {
          std::printf("%-16s failed (ours %d, unar %d)\n", name, r1.ok, r2.ok);
          break;
        }
        if (i == 0) continue;  // warm-up
        a.push_back(r1.seconds);
        b.push_back(r2.seconds);
        peak_a = std::max(peak_a, r1.peak_kib);
        peak_b = std::max(peak_b, r2.peak_kib);
      }
      fs::remove_all(out);
      if (a.empty()) continue;
      double mib = static_cast<double>(bytes) / (1 << 20);
      std::printf("%-16s %8.1f %24s %24s %18s %8ld KiB %8ld KiB\n", name, mib, rate(mib, a).c_str(),
                  rate(mib, b).c_str(), ratios(a, b).c_str(), peak_a, peak_b);
    }
  }

  if ((only.empty() || only == "rar5") && fs::is_directory(rar_dir)) {
    constexpr int repeats = 200;
    std::printf("\n%-34s %10s %10s\n", "RAR 5 sample (200 extractions)", "ours ms", "unar ms (a process each)");
    for (const char* file : {"rar5_win32.rar", "more/rar5-blake.rar", "rar5_multiple_files.rar", "rar5_compressed.rar",
                             "more/rar5-subdirs.rar"}) {
      fs::path archive = rar_dir / file;
      auto timed = [&](const std::string& tool) {
        Run r = spawn({fs::read_symlink("/proc/self/exe").native(), "--repeat", archive.native(),
                       (out / "rar").native(), std::to_string(repeats), tool, ""});
        fs::remove_all(out);
        return r.ok ? r.seconds * 1000 / repeats : -1.0;
      };
      std::printf("%-34s %10.3f %10.3f\n", file, timed("1"), timed("unar"));
    }
  }

  if (only.empty() && fs::is_directory(rar_dir)) {
    constexpr int repeats = 200;
    std::printf("\n%-34s %10s %10s %32s\n", "RAR sample (200 extractions)", "ours 1 thr",
                ("ours " + std::to_string(threads)).c_str(), "bsdtar ms each (one process each)");
    struct Sample {
      const char* file;
      const char* password;
    };
    for (const Sample& f :
         {Sample{"rar5_multiple_files.rar", ""}, Sample{"rar5_solid.rar", ""}, Sample{"rar5_compressed.rar", ""},
          Sample{"more/seektest.rar", ""}, Sample{"more/rar3-subdirs.rar", ""},
          Sample{"more/ss-testfile.rar3.rr.rar", ""}, Sample{"more/rar3-solid.rar", ""},
          Sample{"more/ss-testfile.rar3.solid-cbr.rar", ""}, Sample{"rar4_solid_encrypted.rar", "password"}}) {
      fs::path archive = rar_dir / f.file;
      auto timed = [&](const std::string& tool) {
        Run r = spawn({fs::read_symlink("/proc/self/exe").native(), "--repeat", archive.native(),
                       (out / "rar").native(), std::to_string(repeats), tool, f.password});
        fs::remove_all(out);
        return r.ok ? r.seconds * 1000 / repeats : -1.0;
      };
      double a1 = timed("1"), an = timed(std::to_string(threads)), b = *f.password ? -1.0 : timed("bsdtar");
      std::printf("%-34s %10.3f %10.3f %14s\n", f.file, a1, an,
                  b < 0 ? "cannot read" : std::to_string(b).substr(0, 6).c_str());
    }
  }
  return 0;
}
