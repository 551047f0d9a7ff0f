// Our LZMA and LZMA2 decoder on streams that xz and 7zz write: every literal/position setting,
// with and without the end mark, empty and one-byte streams, matches across the dictionary's
// wrap, LZMA2 with stored chunks, state and dictionary resets, fed in pieces of many sizes and
// compared byte for byte with the data packed; damaged and cut streams fail, never hang. Also 7z
// and ZIP archives of such settings, extracted as `7zz x` extracts them.
#include <random>

#include "archive/lzma_decoder.hpp"
#include "archive_fixtures.hpp"

namespace {

using namespace zova_test;
using namespace zova_test::archives;
namespace fm = launcher_lib::archive::formats;

std::string file_bytes(const fs::path& p) { return read_text(p); }

// Program code, text and random bytes, `size` bytes in all, in runs of each kind.
std::string mixed(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string program = file_bytes("/usr/bin/7zz");
  std::string out;
  while (out.size() < size) {
    std::size_t run = 1000 + random() % 150000;
    switch (random() % 3) {
      case 0: {
        std::size_t at = random() % (program.size() - run);
        out += program.substr(at, run);
        break;
      }
      case 1:
        for (std::size_t i = 0; i < run; i += 60)
          out += "line " + std::to_string(random() % 5000) + ": the quick brown fox jumps over the lazy dog\n";
        break;
      default:
        for (std::size_t i = 0; i < run; ++i) out += static_cast<char>(random());
    }
  }
  out.resize(size);
  return out;
}

struct Decoded {
  std::optional<std::string> out;  // none: failed
  bool failed_damaged = false;
};

// Decodes `stream` giving it `piece` bytes at a time and asking for `room` bytes at a time.
// LZMA2 streams are decoded when `lzma2` is set (dictionary byte first), else `props` (5 bytes)
// start an LZMA stream of `size`. Fails the test if a call neither consumes nor produces.
Decoded decode(const std::string& stream, bool lzma2, const std::string& props, std::optional<std::uint64_t> size,
               std::size_t piece, std::size_t room) {
  fm::LzmaDecoder d;
  Decoded r;
  const auto* p = reinterpret_cast<const unsigned char*>(props.data());
  auto started =
      lzma2 ? d.start_lzma2(*fm::lzma2_dictionary_size(p[0]), size) : d.start_lzma(*fm::lzma_properties(p), size);
  if (!started) return r;
  std::string out;
  std::size_t at = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(stream.data());
  for (int idle = 0;;) {
    std::size_t n = std::min(piece, stream.size() - at);
    auto step = d.decode(in + at, n, at + n == stream.size(), room);
    if (!step) {
      r.failed_damaged = step.error() == fm::LzmaFailure::damaged;
      return r;
    }
    EXPECT_LE(step->used, n);
    EXPECT_LE(step->out.size(), room);
    at += step->used;
    out.append(reinterpret_cast<const char*>(step->out.data()), step->out.size());
    if (step->ended) break;
    if (step->used == 0 && step->out.empty()) {
      // Only when it has nothing to work on: no input left, and the input not at its end.
      EXPECT_LT(++idle, 2) << "the decoder made no progress";
      if (idle >= 2) return r;
    } else {
      idle = 0;
    }
  }
  r.out = std::move(out);
  return r;
}

// Piece and room sizes: a byte at a time, odd sizes around the decoder's margins, large.
const std::vector<std::pair<std::size_t, std::size_t>> feeds = {
    {1, 1}, {7, 33}, {31, 100000}, {65536, 262144}, {1 << 30, 1 << 30}};

// An .lzma file's header: the properties, then the size (all ones: unknown, an end mark ends it).
struct Alone {
  std::string props, data;
  std::optional<std::uint64_t> size;
};
Alone split_alone(const std::string& file) {
  Alone a;
  a.props = file.substr(0, 5);
  std::uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(file[5 + i]);
  if (size != UINT64_MAX) a.size = size;
  a.data = file.substr(13);
  return a;
}

// The first entry of a ZIP archive, LZMA: its properties after ZIP's own four bytes, its size.
Alone zip_entry(const std::string& zip) {
  auto le = [&](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(zip[at + i]);
    return v;
  };
  Alone a;
  EXPECT_EQ(le(8, 2), 14u);
  std::size_t start = 30 + le(26, 2) + le(28, 2), packed = le(18, 4);
  a.props = zip.substr(start + 4, 5);
  a.data = zip.substr(start + 9, packed - 9);
  a.size = le(22, 4);
  return a;
}

TEST(LzmaDecoder, StreamsOfEveryKindDecodeInAnyPieces) {
  ZOVA_NEED(fs::exists("/usr/bin/xz") && fs::exists("/usr/bin/7zz"), "needs xz and 7zz");
  Work w;
  const std::string data = mixed(3 << 20, 7);
  write_text(w.dir / "data", data);
  write_text(w.dir / "one", "x");
  write_text(w.dir / "empty", "");
  struct Case {
    std::string name, command, source;
    bool lzma2 = false;
  };
  const std::vector<Case> cases = {
      // .lzma by xz: unknown size, end mark.
      {"xz-lc3-lp0-pb2", "xz --format=lzma -6 -c data", "data"},
      {"xz-lc0-lp0-pb0", "xz --format=lzma --lzma1=preset=1,lc=0,lp=0,pb=0 -c data", "data"},
      {"xz-lc4-lp0-pb4", "xz --format=lzma --lzma1=preset=1,lc=4,lp=0,pb=4 -c data", "data"},
      {"xz-lc0-lp4-pb1", "xz --format=lzma --lzma1=preset=1,lc=0,lp=4,pb=1 -c data", "data"},
      {"xz-lc1-lp3-pb3", "xz --format=lzma --lzma1=preset=1,lc=1,lp=3,pb=3 -c data", "data"},
      // A dictionary far smaller than the data: matches reach across the circle's wrap.
      {"xz-dict64k", "xz --format=lzma --lzma1=preset=6,dict=64KiB -c data", "data"},
      {"xz-empty", "xz --format=lzma -c empty", "empty"},
      {"xz-one", "xz --format=lzma -c one", "one"},
      // ZIP entries by 7zz (their first): literal settings liblzma cannot take (lc + lp > 4).
      {"7zz-lc3-lp0-pb2", "7zz a -bd -tzip -mm=LZMA data.zip data >/dev/null && cat data.zip", "data"},
      {"7zz-lc8-lp0-pb0", "7zz a -bd -tzip -mm=LZMA:lc=8:pb=0 data.zip data >/dev/null && cat data.zip", "data"},
      {"7zz-lc4-lp4-pb4", "7zz a -bd -tzip -mm=LZMA:lc=4:lp=4:pb=4 data.zip data >/dev/null && cat data.zip", "data"},
      {"7zz-dict64k", "7zz a -bd -tzip -mm=LZMA:d=64k data.zip data >/dev/null && cat data.zip", "data"},
      // Raw LZMA2 by xz (the random runs make stored chunks), with its dictionary byte in front.
      {"lzma2", "printf '\\026'; xz --format=raw --lzma2=preset=6 -c data", "data", true},
      {"lzma2-dict64k-lc0-lp4", "printf '\\010'; xz --format=raw --lzma2=preset=1,dict=64KiB,lc=0,lp=4,pb=0 -c data",
       "data", true},
      {"lzma2-empty", "printf '\\026'; xz --format=raw --lzma2=preset=6 -c empty", "empty", true},
      {"lzma2-one", "printf '\\026'; xz --format=raw --lzma2=preset=6 -c one", "one", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sh(w.dir, "( " + c.command + " ) > " + c.name + ".s");
    std::string stream = file_bytes(w.dir / (c.name + ".s"));
    std::string expected = file_bytes(w.dir / c.source);
    std::string props, body;
    std::optional<std::uint64_t> size;
    if (c.lzma2) {
      props = stream.substr(0, 1);
      body = stream.substr(1);
    } else if (c.name.starts_with("7zz")) {
      Alone a = zip_entry(stream);
      props = a.props;
      body = a.data;
      size = a.size;
    } else {
      Alone a = split_alone(stream);
      props = a.props;
      body = a.data;
      size = a.size;
    }
    for (auto [piece, room] : feeds) {
      if (piece == 1 && body.size() > (1 << 20) && room == 1) continue;  // a byte at a time: the small ones
      SCOPED_TRACE(std::to_string(piece) + "/" + std::to_string(room));
      auto r = decode(body, c.lzma2, props, size, piece, room);
      ASSERT_TRUE(r.out.has_value());
      EXPECT_TRUE(*r.out == expected) << r.out->size() << " bytes against " << expected.size();
    }
    // The size known too: the stream ends there (an LZMA end mark after it is left unread).
    if (!size) {
      auto r = decode(body, c.lzma2, props, expected.size(), 4096, 65536);
      ASSERT_TRUE(r.out.has_value());
      EXPECT_TRUE(*r.out == expected);
    }
  }
}

// LZMA2 streams one after the other (each opens with a dictionary reset, the random data's with
// a stored chunk), and one chunk's state reset: one stream, decoded as the data joined.
TEST(LzmaDecoder, Lzma2DictionaryResetsMidStream) {
  ZOVA_NEED(fs::exists("/usr/bin/xz"), "needs xz");
  Work w;
  std::string a = mixed(1 << 20, 11), b;
  std::mt19937_64 random(3);
  for (int i = 0; i < 300000; ++i) b += static_cast<char>(random());
  b += mixed(700000, 12);
  write_text(w.dir / "a", a);
  write_text(w.dir / "b", b);
  sh(w.dir,
     "xz --format=raw --lzma2=preset=6,dict=256KiB -c a > a.s && xz --format=raw --lzma2=preset=6,dict=256KiB "
     "-c b > b.s");
  std::string sa = file_bytes(w.dir / "a.s"), sb = file_bytes(w.dir / "b.s");
  ASSERT_EQ(sa.back(), '\0');
  ASSERT_EQ(static_cast<unsigned char>(sb[0]), 1u);  // random data first: a stored chunk
  // Each stream's end byte but the last's left out.
  std::string joined = sa.substr(0, sa.size() - 1) + sb.substr(0, sb.size() - 1) + sa;
  std::string expected = a + b + a;
  for (auto [piece, room] : feeds) {
    if (piece == 1) continue;
    for (auto size : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(expected.size())}) {
      auto r = decode(joined, true, std::string(1, '\022'), size, piece, room);
      ASSERT_TRUE(r.out.has_value()) << piece << " " << size.has_value();
      EXPECT_TRUE(*r.out == expected) << piece << " " << size.has_value();
    }
  }
}

// Streams cut anywhere fail as damaged; streams with a byte changed end (failing or not), never
// reading or writing out of bounds (the sanitizer build) and never spinning.
TEST(LzmaDecoder, CutAndDamagedStreamsFail) {
  ZOVA_NEED(fs::exists("/usr/bin/xz"), "needs xz");
  Work w;
  write_text(w.dir / "data", mixed(400000, 5));
  sh(w.dir,
     "xz --format=lzma -6 -c data > a.s && { printf '\\026'; xz --format=raw --lzma2=preset=6 -c data; } > b.s && "
     "7zz a -bd -tzip -mm=LZMA:lc=8 c.zip data >/dev/null");
  for (std::string name : {"a.s", "b.s", "c.zip"}) {
    SCOPED_TRACE(name);
    std::string stream = file_bytes(w.dir / name);
    bool lzma2 = name == "b.s";
    std::string props = lzma2 ? stream.substr(0, 1) : stream.substr(0, 5);
    std::string body = lzma2 ? stream.substr(1) : stream.substr(13);
    std::optional<std::uint64_t> size;
    if (name == "c.zip") {
      Alone a = zip_entry(stream);
      props = a.props;
      body = a.data;
      size = a.size;
    }
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{5}, std::size_t{6}, body.size() / 3,
                            body.size() - 20, body.size() - 1}) {
      SCOPED_TRACE(cut);
      for (std::size_t piece : {std::size_t{5}, std::size_t{4096}}) {
        auto r = decode(body.substr(0, cut), lzma2, props, size, piece, 65536);
        // With its size known the stream ends there: only its end mark may be cut.
        if (size && r.out) {
          EXPECT_GT(cut, body.size() - 8);
          EXPECT_EQ(r.out->size(), *size);
          continue;
        }
        EXPECT_FALSE(r.out.has_value());
        EXPECT_TRUE(r.failed_damaged);
      }
    }
    std::mt19937_64 random(17);
    for (int i = 0; i < 200; ++i) {
      std::string bad = body;
      std::size_t at = random() % bad.size();
      bad[at] = static_cast<char>(bad[at] ^ (1 + random() % 255));
      auto r = decode(bad, lzma2, props, size, 1000, 65536);
      if (r.out) {
        EXPECT_LE(r.out->size(), 400000u + (1u << 24));
      }
    }
  }
  // Bad properties: lc above 8, an LZMA2 dictionary byte above 40, LZMA2 without its first reset.
  fm::LzmaDecoder d;
  const unsigned char bad_props[5] = {225, 0, 0, 1, 0};
  EXPECT_FALSE(fm::lzma_properties(bad_props));
  EXPECT_FALSE(fm::lzma2_dictionary_size(41));
  ASSERT_TRUE(d.start_lzma2(1 << 16, std::nullopt));
  const unsigned char no_reset[] = {0x80, 0, 0, 0, 4, 0, 0, 0, 0, 0};
  auto r = d.decode(no_reset, sizeof no_reset, true, 100);
  EXPECT_FALSE(r);
}

// 7z and ZIP archives whose LZMA streams take the literal settings and dictionaries above (and
// LZMA2 on many threads, whose streams reset the dictionary between blocks): what 7zz extracts.
TEST(LzmaDecoder, ArchivesOfLiteralSettingsAsSevenZipExtracts) {
  ZOVA_NEED(fs::exists("/usr/bin/7zz"), "needs 7zz (the 7zip package)");
  Work w;
  write_text(w.dir / "src/Game/data.bin", mixed(5 << 20, 23));
  struct Case {
    std::string name, switches;
  };
  const std::vector<Case> cases = {
      {"lzma-lc0-lp4-pb4.7z", "-t7z -m0=LZMA:lc=0:lp=4:pb=4:d=64k -mmt=1"},
      {"arm64-lzma-lc8.7z", "-t7z -m0=ARM64 -m1=LZMA:lc=8:lp=0:pb=0 -mmt=1"},
      {"lzma-eos.7z", "-t7z -m0=LZMA:eos -mmt=1"},
      {"lzma2-d256k-blocks.7z", "-t7z -m0=LZMA2:d=256k:c=1m -mmt=4"},
      {"lzma-lc1-lp3.zip", "-tzip -mm=LZMA:lc=1:lp=3:pb=0 -mmt=1"},
      {"lzma-eos.zip", "-tzip -mm=LZMA:eos -mmt=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.make("7zz a -bd " + c.switches + " ../out/" + c.name + " Game");
    sh(w.dir, "7zz x -bd -y -o'oracle-" + c.name + "' out/" + c.name);
    std::string expected = file_bytes(w.dir / ("oracle-" + c.name) / "Game/data.bin");
    ASSERT_EQ(expected.size(), 5u << 20);
    for (unsigned threads : {1u, 0u}) {
      Staging s;
      auto r = s.unpack(w.out(c.name), std::nullopt, ax::Limits{.threads = threads});
      EXPECT_TRUE(r) << outcome(r);
      EXPECT_TRUE(file_bytes(s.root / "Game/data.bin") == expected) << threads;
    }
  }
}

}  // namespace
