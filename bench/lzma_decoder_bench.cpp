// LZMA and LZMA2 decoding: our decoder against liblzma and `7zz e -so -mmt=1` on the same stream.
//
//   lzma_decoder_bench [--zip FILE] [--xz FILE] [--data DIR] [--runs N]
//
// --zip: a ZIP archive whose first entry is LZMA (method 14); its raw LZMA stream is decoded in
// memory by ours and by liblzma's raw decoder, and the archive by `7zz e -so -mmt=1` (a process
// writing to /dev/null). --xz: an XZ file whose first block's LZMA2 data is decoded by ours and
// liblzma, and the file by `7zz e -so -mmt=1`. Given neither, a 100 MiB game-like file is packed
// both ways into --data (default /tmp/zova-lzma-decoder-bench) once and kept.
// Both decoders hand out the same 256 KiB pieces, and their outputs are compared (CRC-32) first.
// Then one warm-up and N rounds (default 5), each timing the three in turn. Printed per stream:
// the median time of each, and the medians of the paired ratios ours ÷ 7zz and ours ÷ liblzma
// (wall time, and CPU time in brackets; goal: at most 1.0 both).
#include <lzma.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "archive/lzma_decoder.hpp"
#include "game_sample.hpp"

namespace {

namespace ax = launcher_lib::archive::formats;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// CPU time of this process and of its waited-for children (user and system).
double cpu() {
  rusage self{}, kids{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &kids);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(self.ru_utime) + sec(self.ru_stime) + sec(kids.ru_utime) + sec(kids.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

std::uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24; }

struct Sample {
  std::string name, archive;
  bool lzma2 = false;
  std::vector<unsigned char> packed;  // the raw stream
  unsigned char props[5] = {};
  std::optional<std::uint64_t> size;
};

constexpr std::size_t piece = 256 << 10;

// Our decoder over the whole stream in 64 KiB input pieces; answers the CRC-32 of the output.
std::optional<std::uint32_t> ours(const Sample& s, bool crc) {
  ax::LzmaDecoder d;
  if (s.lzma2) {
    if (!d.start_lzma2(*ax::lzma2_dictionary_size(s.props[0]), s.size)) return std::nullopt;
  } else if (!d.start_lzma(*ax::lzma_properties(s.props), s.size)) {
    return std::nullopt;
  }
  std::size_t at = 0;
  std::uint32_t c = 0;
  for (;;) {
    std::size_t n = std::min<std::size_t>(64 << 10, s.packed.size() - at);
    auto step = d.decode(s.packed.data() + at, n, at + n == s.packed.size(), piece);
    if (!step) return std::nullopt;
    at += step->used;
    if (crc && !step->out.empty()) c = crc32(c, step->out.data(), static_cast<uInt>(step->out.size()));
    if (step->ended) break;
    if (step->used == 0 && step->out.empty()) return std::nullopt;
  }
  return c;
}

std::optional<std::uint32_t> theirs(const Sample& s, bool crc) {
  lzma_stream z = LZMA_STREAM_INIT;
  lzma_filter f[2] = {{s.lzma2 ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&f[0], nullptr, s.props, s.lzma2 ? 1 : 5) != LZMA_OK) return std::nullopt;
  bool ok = lzma_raw_decoder(&z, f) == LZMA_OK;
  free(f[0].options);
  if (!ok) return std::nullopt;
  std::vector<unsigned char> out(piece);
  std::uint32_t c = 0;
  std::uint64_t total = 0;
  z.next_in = s.packed.data();
  z.avail_in = s.packed.size();
  for (;;) {
    z.next_out = out.data();
    z.avail_out = out.size();
    if (s.size) z.avail_out = std::min<std::uint64_t>(out.size(), *s.size - total);
    std::size_t room = z.avail_out;
    lzma_ret r = lzma_code(&z, LZMA_FINISH);
    std::size_t n = room - z.avail_out;
    total += n;
    if (crc && n) c = crc32(c, out.data(), static_cast<uInt>(n));
    if (r == LZMA_STREAM_END || (s.size && total == *s.size)) break;
    if (r != LZMA_OK) {
      lzma_end(&z);
      return std::nullopt;
    }
  }
  lzma_end(&z);
  return c;
}

bool seven(const Sample& s) {
  std::string cmd = "7zz e -so -mmt=1 '" + s.archive + "' > /dev/null 2>&1";
  int status = std::system(cmd.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<Sample> zip_sample(const std::string& path) {
  Sample s;
  s.name = "zip LZMA";
  s.archive = path;
  auto f = read_file(path);
  if (f.size() < 30 || le32(f.data()) != 0x04034b50 || (f[8] | f[9] << 8) != 14) return std::nullopt;
  std::uint32_t packed = le32(f.data() + 18), size = le32(f.data() + 22);
  std::size_t start = 30 + (f[26] | f[27] << 8) + (f[28] | f[29] << 8);
  if (start + packed > f.size() || packed < 9) return std::nullopt;
  std::memcpy(s.props, f.data() + start + 4, 5);
  s.packed.assign(f.begin() + static_cast<std::ptrdiff_t>(start + 9),
                  f.begin() + static_cast<std::ptrdiff_t>(start + packed));
  s.size = size;
  return s;
}

std::optional<Sample> xz_sample(const std::string& path) {
  Sample s;
  s.name = "xz LZMA2";
  s.archive = path;
  s.lzma2 = true;
  auto f = read_file(path);
  if (f.size() < 32) return std::nullopt;
  std::size_t header = (static_cast<std::size_t>(f[12]) + 1) * 4;
  // Block flags: one filter, LZMA2 (id 0x21), its property byte.
  const unsigned char* h = f.data() + 12;
  unsigned flags = h[1];
  if ((flags & 3) != 0) return std::nullopt;
  std::size_t at = 2;
  auto vli = [&] {
    std::uint64_t v = 0;
    for (int i = 0; i < 9; ++i) {
      unsigned char b = h[at++];
      v |= std::uint64_t{b & 0x7Fu} << (7 * i);
      if (!(b & 0x80)) break;
    }
    return v;
  };
  if (flags & 0x40) vli();
  if (flags & 0x80) s.size = vli();
  if (vli() != 0x21 || vli() != 1) return std::nullopt;
  s.props[0] = h[at];
  s.packed.assign(f.begin() + 12 + static_cast<std::ptrdiff_t>(header), f.end());
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string zip, xz, data = "/tmp/zova-lzma-decoder-bench";
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--zip") zip = v;
    else if (a == "--xz") xz = v;
    else if (a == "--data") data = v;
    else if (a == "--runs") runs = std::max(1, std::atoi(v.c_str()));
  }
  // Without files of its own: one 100 MiB game-like file, packed once into --data by 7zz (ZIP, LZMA;
  // the file alone, so that it is the first entry) and xz (LZMA2, no check), and kept there.
  if (zip.empty() && xz.empty()) {
    namespace fs = std::filesystem;
    const fs::path folder = data, source = folder / "sample";
    zip = (folder / "sample.zip").native();
    xz = (folder / "sample.xz").native();
    if (!fs::exists(source / "done")) {
      fs::remove_all(source);
      bench::write_file(source / "done", std::to_string(bench::generate_game(source, std::uint64_t{100} << 20, 1)));
    }
    const auto pack = [&](const std::string& target, const std::string& command) {
      if (fs::exists(target)) return true;
      std::fprintf(stderr, "packing %s (a minute or two)\n", target.c_str());
      return std::system((command + " && mv '" + target + ".part' '" + target + "'").c_str()) == 0;
    };
    if (!pack(zip, "cd '" + (source / "Game").native() + "' && 7zz a -bd -tzip -mm=LZMA -mmt=1 '" + zip +
                       ".part' '*' >/dev/null") ||
        !pack(xz, "cd '" + source.native() + "' && find Game -type f | sort | xargs cat | xz -T1 --check=none -c > '" +
                      xz + ".part'")) {
      std::fprintf(stderr, "the sample could not be packed (7zz and xz are needed)\n");
      return 1;
    }
  }
  std::vector<Sample> samples;
  if (!zip.empty()) {
    if (auto s = zip_sample(zip)) samples.push_back(std::move(*s));
    else std::fprintf(stderr, "%s: no LZMA first entry\n", zip.c_str());
  }
  if (!xz.empty()) {
    if (auto s = xz_sample(xz)) samples.push_back(std::move(*s));
    else std::fprintf(stderr, "%s: no LZMA2 first block\n", xz.c_str());
  }
  for (const Sample& s : samples) {
    auto a = ours(s, true), b = theirs(s, true);
    if (!a || !b || *a != *b) {
      std::printf("%-9s outputs differ or fail (ours %s, liblzma %s)\n", s.name.c_str(), a ? "ok" : "failed",
                  b ? "ok" : "failed");
      continue;
    }
    std::vector<double> to, tl, t7, r7, rl, c7, cl;
    for (int round = 0; round <= runs; ++round) {
      double t0 = now(), u0 = cpu();
      ours(s, false);
      double t1 = now(), u1 = cpu();
      theirs(s, false);
      double t2 = now(), u2 = cpu();
      seven(s);
      double t3 = now(), u3 = cpu();
      if (round == 0) continue;
      to.push_back(t1 - t0);
      tl.push_back(t2 - t1);
      t7.push_back(t3 - t2);
      r7.push_back((t1 - t0) / (t3 - t2));
      rl.push_back((t1 - t0) / (t2 - t1));
      c7.push_back((u1 - u0) / (u3 - u2));
      cl.push_back((u1 - u0) / (u2 - u1));
    }
    std::printf(
        "%-9s ours %.3f s  liblzma %.3f s  7zz -mmt=1 %.3f s  ratio ours/7zz %.3f (cpu %.3f)  ours/liblzma %.3f (cpu "
        "%.3f)\n",
        s.name.c_str(), median(to), median(tl), median(t7), median(r7), median(c7), median(rl), median(cl));
  }
}
