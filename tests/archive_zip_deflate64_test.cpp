// The Deflate64 decoder on its own: Deflate64 streams that 7zz wrote and plain Deflate streams of
// zlib, fed in pieces of many sizes, decoded and compared with the files they came from; cut and
// damaged streams end with the damaged text.
#include <zlib.h>

#include <cstring>
#include <random>

#include "archive/deflate64.hpp"
#include "archive_fixtures.hpp"

namespace {

using namespace zova_test;
using namespace zova_test::archives;
namespace f = launcher_lib::archive::formats;

// The exact text the decoder reports for a cut or corrupt stream; `decode` returns it after an
// "error: " prefix.
const std::string damaged = "The archive is damaged or incomplete.";

// A fixed seed gives the same bytes on every run, so a failing case repeats; the cast keeps only
// the low byte of each 32-bit `gen()` value.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Text with long repeats far apart (distances beyond 32 KiB) and short ones near.
std::string wordy(std::size_t n) {
  std::mt19937 gen(7);
  std::string s;
  const std::string words[] = {"level ", "data ", "sprite ", "0123456789", "\n", "aaaaaaaaaaaaaaaaaaaa"};
  // Each copy of this 40000-byte block starts at least 40000 bytes after the previous one. A match
  // back to it therefore reaches beyond plain Deflate's 32 KiB window but stays within Deflate64's
  // 64 KiB.
  std::string block = random_bytes(40000, 3);
  while (s.size() < n) {
    // About one pick in 50 appends the whole block; the others append one of the six words.
    if (gen() % 50 == 0) s += block;
    else s += words[gen() % 6];
  }
  // The last append can overshoot by up to a block, so the text is trimmed to exactly `n`.
  s.resize(n);
  return s;
}

// The decoded stream, or the decoder's text; `piece` bytes handed over at a time.
std::string decode(const std::string& packed, f::Deflate64Decoder::Variant variant, std::size_t piece,
                   std::size_t* trailing = nullptr) {
  f::Deflate64Decoder d(variant);
  std::size_t at = 0;
  // The reader hands over at most `piece` bytes per call and returns 0 once all of `packed` is
  // consumed.
  d.start([&](void* out, std::size_t n) -> std::expected<std::size_t, std::string> {
    // The smallest of the request, the piece size and what is left; e.g. with piece 7, 10 bytes
    // left and n 4096, it copies 7.
    n = std::min({n, piece, packed.size() - at});
    std::memcpy(out, packed.data() + at, n);
    at += n;
    return n;
  });
  std::string out;
  for (;;) {
    auto b = d.next();
    if (!b) return "error: " + b.error();
    // A value holding an empty optional marks the end of the stream.
    if (!*b) break;
    // Every chunk before the end must carry bytes; an empty one would be progress-free output that
    // is not the end.
    EXPECT_FALSE((*b)->empty());
    out += **b;
  }
  EXPECT_EQ(d.produced(), out.size());
  // Bytes after the stream's end: those the decoder read but did not use, plus those it never
  // asked for. With "tail" appended, the sum must be 4.
  if (trailing) *trailing = d.trailing() + (packed.size() - at);
  return out;
}

std::string zlib_raw(const std::string& in, int level, int strategy) {
  z_stream z{};
  // Negative window bits (-15) make zlib write raw Deflate with no zlib header or checksum, using
  // a 32 KiB window; 9 is the memory level.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 9, strategy), Z_OK);
  // deflateBound is zlib's worst-case size for this input; the extra 64 bytes are margin.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The packed data of the first entry of a ZIP archive (its local header tells where) and its method.
std::pair<std::string, unsigned> first_entry_data(const std::string& zip) {
  auto le16 = [&](std::size_t at) {
    return static_cast<unsigned char>(zip[at]) | static_cast<unsigned char>(zip[at + 1]) << 8;
  };
  auto le32 = [&](std::size_t at) { return static_cast<std::uint32_t>(le16(at) | le16(at + 2) << 16); };
  // The fixed part of a local file header is 30 bytes. The file name (its length at offset 26) and
  // the extra field (its length at offset 28) follow it, so the data starts after all three.
  std::size_t start = 30 + le16(26) + le16(28);
  // Offset 18 holds the compressed size and offset 8 the method number.
  return {zip.substr(start, le32(18)), static_cast<unsigned>(le16(8))};
}

TEST(Deflate64Decoder, ZlibStreamsDecodeAsPlainDeflate) {
  const std::string inputs[] = {"",
                                "x",
                                random_bytes(300000, 1),
                                wordy(700000),
                                std::string(200000, 'z'),
                                read_text("/proc/self/exe").substr(0, 3 << 20)};
  // Level 0 gives stored blocks, Z_FIXED gives fixed-Huffman blocks, Z_HUFFMAN_ONLY gives literals
  // only and Z_RLE gives distance-1 matches, so each block kind is exercised.
  for (const auto& in : inputs)
    for (auto [level, strategy] :
         {std::pair{0, Z_DEFAULT_STRATEGY}, std::pair{1, Z_DEFAULT_STRATEGY}, std::pair{6, Z_DEFAULT_STRATEGY},
          std::pair{9, Z_FIXED}, std::pair{9, Z_HUFFMAN_ONLY}, std::pair{9, Z_RLE}}) {
      std::string packed = zlib_raw(in, level, strategy);
      for (std::size_t piece : {std::size_t{1} << 20, std::size_t{4093}, std::size_t{7}}) {
        // Seven-byte pieces are used only on inputs up to 300000 bytes, which bounds the run time.
        if (piece == 7 && in.size() > 300000) continue;
        std::size_t trailing = 0;
        // The 4 bytes of "tail" after the stream check that decoding stops at the final block and
        // leaves them unread or unused.
        std::string out = decode(packed + "tail", f::Deflate64Decoder::Variant::deflate, piece, &trailing);
        ASSERT_EQ(out.size(), in.size()) << level << "/" << strategy << "/" << piece << ": " << out.substr(0, 80);
        ASSERT_TRUE(out == in) << level << "/" << strategy << "/" << piece;
        EXPECT_EQ(trailing, 4u);
      }
    }
}

TEST(Deflate64Decoder, SevenZipDeflate64StreamsDecode) {
  ZOVA_NEED(std::system("command -v 7zz >/dev/null 2>&1") == 0, "7zz not found");
  Work w;
  write_text(w.dir / "src/random.bin", random_bytes(3 << 20, 11));
  write_text(w.dir / "src/text.txt", wordy(3 << 20));
  write_text(w.dir / "src/program", read_text("/proc/self/exe").substr(0, 3 << 20));
  for (std::string name : {"random.bin", "text.txt", "program"})
    for (std::string method : {"Deflate64", "Deflate"})
      for (std::string level : {"1", "5"}) {
        fs::path archive = w.out(name + method + level + ".zip");
        w.make("7zz a -bd -tzip -mx=" + level + " -mm=" + method + " '" + archive.native() + "' " + name);
        auto [packed, stored_method] = first_entry_data(read_text(archive));
        if (stored_method == 0) continue;  // 7zz stores what does not shrink
        // ZIP method 8 is Deflate and 9 is Deflate64.
        EXPECT_EQ(stored_method, method == "Deflate" ? 8u : 9u);
        auto variant =
            method == "Deflate" ? f::Deflate64Decoder::Variant::deflate : f::Deflate64Decoder::Variant::deflate64;
        std::string source = read_text(w.dir / "src" / name);
        std::string out = decode(packed, variant, 65536);
        ASSERT_EQ(out.size(), source.size()) << name << " " << method << " " << level << ": " << out.substr(0, 80);
        EXPECT_TRUE(out == source) << name << " " << method << " " << level;
        // Cut short: damaged, never more than the source.
        EXPECT_EQ(decode(packed.substr(0, packed.size() / 2), variant, 65536), "error: " + damaged);
        // Losing only the last byte must still answer damaged, not a short success.
        EXPECT_EQ(decode(packed.substr(0, packed.size() - 1), variant, 65536), "error: " + damaged);
      }
}

// Garbage, and streams with bytes flipped, end (with data, none, or the damaged text) in a few
// calls: no input makes the decoder spin.
TEST(Deflate64Decoder, DamagedStreamsEnd) {
  std::string good = zlib_raw(wordy(200000), 6, Z_DEFAULT_STRATEGY);
  std::mt19937 gen(5);
  for (int round = 0; round < 3000; ++round) {
    // Odd rounds use up to 4999 random bytes; even rounds use the good stream with three bytes
    // XORed by a value from 1 to 255.
    std::string packed = round % 2 ? random_bytes(gen() % 5000, round) : good;
    if (round % 2 == 0)
      for (int k = 0; k < 3; ++k) packed[gen() % packed.size()] ^= static_cast<char>(1 + gen() % 255);
    for (auto variant : {f::Deflate64Decoder::Variant::deflate, f::Deflate64Decoder::Variant::deflate64}) {
      f::Deflate64Decoder d(variant);
      std::size_t at = 0;
      d.start([&](void* out, std::size_t n) -> std::expected<std::size_t, std::string> {
        n = std::min(n, packed.size() - at);
        std::memcpy(out, packed.data() + at, n);
        at += n;
        return n;
      });
      int calls = 0;
      for (;; ++calls) {
        // A loop that runs 1000 times means the decoder spins on this input.
        ASSERT_LT(calls, 1000) << round;
        auto b = d.next();
        if (!b) {
          EXPECT_EQ(b.error(), damaged);
          EXPECT_FALSE(d.next()) << "a failure stays";
          break;
        }
        if (!*b) break;
      }
    }
  }
}

TEST(Deflate64Decoder, InputFailuresAreAnswered) {
  f::Deflate64Decoder d;
  // A reader that always fails: its own text must come back from next() unchanged, not replaced by
  // the damaged text.
  d.start([](void*, std::size_t) -> std::expected<std::size_t, std::string> { return std::unexpected("read failed"); });
  auto b = d.next();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "read failed");
}

}  // namespace
