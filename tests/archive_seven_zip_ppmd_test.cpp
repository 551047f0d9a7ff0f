// The 7z PPMd decoder on its own: raw streams that 7zz wrote (one file, no filter, plain header),
// decoded and compared with the files they came from.
#include <cstring>
#include <random>
#include <regex>

#include "archive/seven_zip_ppmd.hpp"
#include "archive_fixtures.hpp"

namespace {

using namespace zova_test;
using namespace zova_test::archives;
namespace f = launcher_lib::archive::formats;

struct RawStream {
  std::string packed;
  std::string props;  // the coder's five property bytes
};

// Packs `file` alone with `method` and takes its stream and properties back out of the archive
// (the stream follows the signature header; 7zz lists the size and the properties).
RawStream ppmd_stream(const Work& w, const fs::path& file, const std::string& method) {
  const fs::path archive = w.dir / "out/raw.7z";
  fs::remove(archive);
  w.make("7zz a -bd -t7z -mf=off -mhc=off -m0=" + method + " '" + archive.native() + "' '" + file.native() + "'");
  w.make("7zz l -slt '" + archive.native() + "' > ../listing.txt");
  const std::string listing = read_text(w.dir / "listing.txt");
  std::smatch m;
  RawStream out;
  if (!std::regex_search(listing, m, std::regex("Packed Size = (\\d+)"))) {
    ADD_FAILURE() << listing;
    return out;
  }
  const std::size_t packed = std::stoull(m[1]);
  if (!std::regex_search(listing, m, std::regex("Method = PPMD:o(\\d+):mem(\\d+)([kmg]?)"))) {
    ADD_FAILURE() << listing;
    return out;
  }
  const std::uint64_t order = std::stoull(m[1]), n = std::stoull(m[2]);
  const std::string unit = m[3];
  const std::uint64_t memory = unit.empty() ? std::uint64_t{1} << n : n << (unit == "k" ? 10 : unit == "m" ? 20 : 30);
  out.packed = read_text(archive).substr(32, packed);
  out.props = std::string(1, static_cast<char>(order));
  for (int i = 0; i < 4; ++i) out.props += static_cast<char>((memory >> (8 * i)) & 0xFF);
  return out;
}

// Decodes `size` bytes in steps of `step`; none when the decoder refuses.
std::optional<std::string> decode(const RawStream& s, std::size_t size, std::size_t step = 100003,
                                  f::SevenZipPpmd* reused = nullptr) {
  auto props = f::seven_zip_ppmd_props(s.props, std::uint64_t{1} << 31);
  if (!props) return std::nullopt;
  std::size_t at = 0;
  auto input = [&](unsigned char* out, std::size_t n) -> std::ptrdiff_t {
    n = std::min(n, s.packed.size() - at);
    std::memcpy(out, s.packed.data() + at, n);
    at += n;
    return static_cast<std::ptrdiff_t>(n);
  };
  f::SevenZipPpmd own;
  f::SevenZipPpmd& d = reused ? *reused : own;
  if (!d.start(*props, input)) return std::nullopt;
  std::string out(size, '\0');
  for (std::size_t done = 0; done < size; done += step)
    if (!d.decode(reinterpret_cast<unsigned char*>(out.data() + done), std::min(step, size - done)))
      return std::nullopt;
  return out;
}

TEST(SevenZipPpmd, DecodesWhat7zzWrote) {
  Work w;
  // Text with long repeats and noise, and bytes no model predicts.
  std::mt19937 rng(7);
  std::string text, noise(200000, '\0');
  const std::vector<std::string> words = {"level ", "data ", "player ", "score\n", "map_", "0x1F ", "texture "};
  while (text.size() < 1500000) text += words[rng() % words.size()] + (rng() % 5 == 0 ? std::to_string(rng()) : "");
  for (auto& c : noise) c = static_cast<char>(rng());
  write_text(w.dir / "text.txt", text);
  write_text(w.dir / "noise.bin", noise);
  write_text(w.dir / "one.txt", "x");
  // Program code, text and noise in one stream of about 3 MiB, for the largest order and heap.
  write_text(w.dir / "mixed.bin", read_text("/usr/bin/bash") + text + noise);
  struct Case {
    fs::path file;
    std::string method;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/cat", "PPMd"},
      {"/usr/bin/bash", "PPMd"},
      {"/usr/bin/ls", "PPMd:o=2"},
      {"/usr/bin/tar", "PPMd:o=32:mem=16m"},
      // A heap far smaller than the data: the model starts over many times.
      {"/usr/bin/bash", "PPMd:o=32:mem=64k"},
      {w.dir / "text.txt", "PPMd:o=16:mem=1m"},
      {w.dir / "text.txt", "PPMd:mem=256m"},
      {w.dir / "mixed.bin", "PPMd:o=32:mem=256m"},
      {w.dir / "noise.bin", "PPMd:o=8"},
      {w.dir / "one.txt", "PPMd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.native() + " " + c.method);
    const std::string original = read_text(c.file);
    RawStream s = ppmd_stream(w, c.file, c.method);
    auto got = decode(s, original.size());
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == original);
    // Byte by byte, the same.
    if (original.size() < 100000) {
      EXPECT_EQ(decode(s, original.size(), 1), original);
    }
  }
}

// One decoder for stream after stream, with heaps of the same size and of others.
TEST(SevenZipPpmd, DecoderServesSeveralStreams) {
  Work w;
  f::SevenZipPpmd d;
  for (const char* method : {"PPMd:mem=1m", "PPMd:mem=1m:o=3", "PPMd:mem=4m", "PPMd:mem=1m"})
    for (const char* file : {"/usr/bin/cat", "/usr/bin/ls"}) {
      SCOPED_TRACE(std::string(file) + " " + method);
      const std::string original = read_text(file);
      auto got = decode(ppmd_stream(w, file, method), original.size(), 65536, &d);
      ASSERT_TRUE(got);
      EXPECT_TRUE(*got == original);
    }
}

TEST(SevenZipPpmd, DamagedStreamsEndInARefusal) {
  Work w;
  const std::string original = read_text("/usr/bin/cat");
  const RawStream good = ppmd_stream(w, "/usr/bin/cat", "PPMd:o=8:mem=1m");
  // Cut short: the decoder would have to read past the end.
  RawStream cut = good;
  cut.packed.resize(cut.packed.size() / 2);
  EXPECT_FALSE(decode(cut, original.size()));
  RawStream nothing = good;
  nothing.packed.clear();
  EXPECT_FALSE(decode(nothing, original.size()));
  // The first byte is the encoder's carry slot and always 0.
  RawStream bad_start = good;
  bad_start.packed[0] = 1;
  EXPECT_FALSE(decode(bad_start, original.size()));
  // Properties outside 7-Zip's bounds.
  for (std::string props : {std::string("\x01\x00\x00\x10\x00", 5), std::string("\x41\x00\x00\x10\x00", 5),
                            std::string("\x06\xFF\x07\x00\x00", 5), std::string("\x06\x00\x00\x10", 4)}) {
    RawStream p = good;
    p.props = props;
    EXPECT_FALSE(decode(p, original.size()));
  }
  EXPECT_FALSE(f::seven_zip_ppmd_props(good.props, 1 << 19));
  // Changed bytes: a refusal or other bytes, never a fault (the fuzz target goes further).
  std::mt19937 rng(3);
  for (int i = 0; i < 40; ++i) {
    RawStream changed = good;
    for (int k = 0; k < 1 + i % 4; ++k) changed.packed[1 + rng() % (changed.packed.size() - 1)] ^= 1 << (rng() % 8);
    auto got = decode(changed, original.size());
    if (got) {
      EXPECT_EQ(got->size(), original.size());
    }
  }
}

// Every regular file below `dir`, by relative path.
std::map<std::string, std::string> extracted_files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).native()] = read_text(e.path());
  return out;
}

// Archives of real programs whose folders are PPMd, behind the x86 filters or alone, extract to
// what 7zz extracts from them, on one thread and on the machine's.
TEST(SevenZipPpmd, ArchivesExtractAs7zzExtractsThem) {
  Work w;
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += "entity " + std::to_string(i * 7919 % 1000) + " spawn\n";
  write_text(w.dir / "src/Game/levels.txt", text);
  w.make("mkdir -p Game/tools && cp /usr/bin/cat /usr/bin/ls /usr/bin/tar /usr/bin/gzip /usr/bin/find Game/tools/");
  struct Case {
    std::string file, switches;
    std::optional<std::string> password;
  };
  const std::vector<Case> cases = {
      {"x86.7z", "-m0=PPMd", std::nullopt},  // 7zz puts the x86 filter before the programs itself
      {"plain.7z", "-m0=PPMd -mf=off", std::nullopt},
      {"bcj2.7z", "-m0=PPMd -mf=BCJ2", std::nullopt},
      {"nonsolid.7z", "-m0=PPMd -ms=off", std::nullopt},
      {"small-model.7z", "-m0=PPMd:mem=64k:o=16", std::nullopt},
      {"order32.7z", "-m0=PPMd:o=32:mem=32m -mf=off", std::nullopt},
      {"aes.7z", "-m0=PPMd -psecret -mhe=on", "secret"},
  };
  for (const auto& c : cases) {
    w.make("7zz a -bd -t7z " + c.switches + " ../out/" + c.file + " Game");
    w.make("7zz x -bd " + std::string(c.password ? "-p" + *c.password : "") + " -o../ref/" + c.file + " ../out/" +
           c.file);
  }
  for (const auto& c : cases) {
    const auto expected = extracted_files(w.dir / "ref" / c.file);
    ASSERT_EQ(expected.size(), 9u) << c.file;
    for (unsigned threads : {1u, 0u}) {
      SCOPED_TRACE(c.file + " on " + std::to_string(threads) + " thread(s)");
      Staging s;
      auto r = s.unpack(w.out(c.file), c.password, ax::Limits{.threads = threads});
      ASSERT_TRUE(r) << outcome(r);
      auto got = extracted_files(s.root);
      EXPECT_EQ(got.size(), expected.size());
      for (const auto& [path, bytes] : expected) EXPECT_TRUE(got[path] == bytes) << path;
    }
  }
}

}  // namespace
