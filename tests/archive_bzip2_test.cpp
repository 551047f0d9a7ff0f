// BZip2 streams decoded block by block: streams the real bzip2 tool and 7-Zip wrote (many blocks,
// levels 1 and 9, incompressible and repetitive data, concatenated streams) come out byte for byte
// on one thread, two and many; a mark inside a block (a false cut) still decodes exactly; a cut or
// flipped stream answers what the sequential decoder answers, never other bytes.
#include <random>

#include "archive_fixtures.hpp"
#include "bzip2_decode.hpp"

namespace bzip2_test {

using namespace zova_test;
using namespace zova_test::archives;
namespace fm = launcher_lib::archive::formats;

bool have(const char* tool) {
  return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Text-like data with runs: repetitive, so a block holds far more than its packed size.
std::string repetitive(std::size_t n) {
  std::mt19937 gen(5);
  const std::string words[] = {"sprite ", "texture ", "level ", "\n", "0000000000000000", "map "};
  std::string s;
  while (s.size() < n) s += words[gen() % 6];
  s.resize(n);
  return s;
}

std::string bzip2(const std::string& data, int level) {
  TempDir t;
  write_text(t.path() / "in", data);
  sh(t.path(), "bzip2 -k -" + std::to_string(level) + " in");
  return read_text(t.path() / "in.bz2");
}

// The decoded stream, or "failed: <kind>".
std::string decode(const std::string& packed, unsigned threads, const std::vector<std::uint64_t>& false_marks = {}) {
  auto r = decode_bzip2(packed, threads, 100000, false_marks);
  return r ? *r : "failed: " + std::to_string(static_cast<int>(r.error()));
}

TEST(Bzip2Blocks, StreamsOfTheBzip2ToolOnAnyThreads) {
  ZOVA_NEED(have("bzip2"), "bzip2 not found");
  const std::pair<const char*, std::string> data[] = {{"random", random_bytes(3 << 20, 1)},
                                                      {"repetitive", repetitive(7 << 20)},
                                                      {"zeros", std::string(24 << 20, '\0')}};
  for (const auto& [name, plain] : data)
    for (int level : {1, 9}) {
      SCOPED_TRACE(std::string(name) + " -" + std::to_string(level));
      std::string packed = bzip2(plain, level);
      auto marks = fm::bzip2_marks(packed);
      ASSERT_GE(marks.size(), 2u);
      EXPECT_EQ(marks.front().bit, 32u);
      EXPECT_TRUE(marks.back().end);
      for (unsigned threads : {1u, 2u, 8u}) EXPECT_TRUE(decode(packed, threads) == plain) << threads;
    }
}

TEST(Bzip2Blocks, ConcatenatedStreamsAndTrailingBytes) {
  ZOVA_NEED(have("bzip2"), "bzip2 not found");
  std::string a = random_bytes(1 << 20, 2), b = repetitive(3 << 20);
  std::string packed = bzip2(a, 1) + bzip2(b, 9) + bzip2("", 5);
  for (unsigned threads : {1u, 2u, 4u}) {
    EXPECT_TRUE(decode(packed, threads) == a + b) << threads;
    // Bytes after a stream that start no other are left unread.
    EXPECT_TRUE(decode(packed + "garbage", threads) == a + b) << threads;
  }
}

TEST(Bzip2Blocks, MarksInsideABlockAreJoinedAway) {
  ZOVA_NEED(have("bzip2"), "bzip2 not found");
  std::string plain = random_bytes(2 << 20, 3) + repetitive(2 << 20);
  std::string packed = bzip2(plain, 3);
  auto marks = fm::bzip2_marks(packed);
  ASSERT_GE(marks.size(), 6u);
  // One false mark in the second block, three in the fourth (one right after its start, one just
  // before its end), one inside the first stretch of the next block's header.
  std::vector<std::uint64_t> fake = {marks[1].bit + 7777, marks[3].bit + 1, marks[3].bit + 99999, marks[4].bit - 3,
                                     marks[4].bit + 60};
  for (unsigned threads : {1u, 2u, 4u}) {
    if (threads == 1) continue;  // the sequential decoder does not scan
    EXPECT_TRUE(decode(packed, threads, fake) == plain) << threads;
  }
}

TEST(Bzip2Blocks, CutOrFlippedStreamsFailAsTheSequentialDecoderDoes) {
  ZOVA_NEED(have("bzip2"), "bzip2 not found");
  std::string plain = random_bytes(600000, 4) + repetitive(600000);
  std::string packed = bzip2(plain, 2);
  const std::string damaged = "failed: 0";
  std::mt19937 gen(11);
  for (int i = 0; i < 12; ++i) {
    std::size_t cut = i == 0 ? packed.size() - 1 : gen() % packed.size();
    std::string cut_stream = packed.substr(0, cut);
    EXPECT_EQ(decode(cut_stream, 1), damaged) << cut;
    EXPECT_EQ(decode(cut_stream, 3), damaged) << cut;
  }
  for (int i = 0; i < 24; ++i) {
    std::string flipped = packed;
    std::size_t bit = i == 0 ? 8 * 4 + 3 : gen() % (8 * (packed.size() - 1));  // the padding may stay unread
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (0x80 >> (bit % 8)));
    std::string one = decode(flipped, 1), many = decode(flipped, 3);
    EXPECT_EQ(many == plain, one == plain) << bit;
    if (one != plain) {
      EXPECT_EQ(many, damaged) << bit;
    }
  }
  EXPECT_EQ(decode("", 2), damaged);
  EXPECT_EQ(decode("BZh9", 2), damaged);
}

// Archives of one large entry that 7-Zip wrote with its threads, extracted on one thread, two and
// the default.
TEST(Bzip2Blocks, SevenZipArchivesOfOneLargeEntry) {
  ZOVA_NEED(have("7zz"), "7zz not found");
  Work w;
  fs::create_directories(w.dir / "big");
  std::string plain = random_bytes(3 << 20, 6) + repetitive(6 << 20) + random_bytes(1 << 20, 7);
  write_text(w.dir / "big/game.pak", plain);
  const std::pair<std::string, std::string> kinds[] = {
      {"plain.zip", "-tzip -mm=BZip2 -mmt=on"},
      {"zipcrypto.zip", "-tzip -mm=BZip2 -mmt=on -mem=ZipCrypto -ppw"},
      {"aes.zip", "-tzip -mm=BZip2 -mmt=on -mem=AES256 -ppw"},
      {"solid.7z", "-t7z -m0=BZip2 -mmt=on"},
  };
  for (const auto& [name, options] : kinds) {
    SCOPED_TRACE(name);
    sh(w.dir / "big", "7zz a -bd " + options + " '" + w.out(name).native() + "' game.pak");
    std::optional<std::string> password;
    if (options.find("-ppw") != std::string::npos) password = "pw";
    for (unsigned threads : {1u, 2u, 0u}) {
      Staging s;
      auto r = ax::extract(w.out(name), s.root, password, ax::Limits{.threads = threads}, playable);
      ASSERT_TRUE(r) << threads << ": " << r.error().text;
      EXPECT_TRUE(read_text(s.root / "game.pak") == plain) << threads;
    }
  }
}

}  // namespace bzip2_test
