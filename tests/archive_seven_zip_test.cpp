// 7z archives made by 7zz: every coder and encryption layout, and the entry facts our own header
// reader supplies (anti-items, attributes, reparse points, names).
#include <random>

#include "archive/bytes.hpp"
#include "archive_fixtures.hpp"
#include "seven_zip_craft.hpp"

namespace {

using namespace zova_test;
using namespace zova_test::archives;

void expect_payload(const Staging& s) {
  auto tree = s.tree();
  EXPECT_EQ(tree["Game/SuperGame"], 0755u);
  EXPECT_EQ(tree["Game/bin/start.sh"], 0755u);
  EXPECT_EQ(read_text(s.root / "Game/data.txt"), "level data\n");
  EXPECT_EQ(read_text(s.root / "Game/SuperGame"), read_text("/bin/true"));
}

TEST(SevenZip, CodersAndEncryptionLayouts) {
  Work w;
  // A second, larger file so that solid blocks and BCJ2 carry several streams.
  w.make("head -c 300000 /bin/sh > Game/bin/shell && chmod 644 Game/bin/shell");
  struct Case {
    std::string file, switches;
    bool encrypted;
  };
  const std::vector<Case> cases = {
      {"aes.7z", "-psecret", true},
      {"aes-headers.7z", "-psecret -mhe=on", true},
      {"aes-bcj2.7z", "-psecret -mx=9 -mf=BCJ2", true},
      {"aes-nonsolid.7z", "-psecret -ms=off", true},
      {"aes-copy.7z", "-psecret -m0=Copy", true},
      {"aes-bzip2.7z", "-psecret -m0=BZip2", true},
      {"aes-ppmd.7z", "-psecret -m0=PPMd -mf=off", true},
      {"aes-deflate.7z", "-psecret -mhe=on -m0=Deflate", true},
      {"bcj2.7z", "-mx=9 -mf=BCJ2", false},
      {"copy.7z", "-m0=Copy", false},
      {"plain-header.7z", "-mhc=off -ms=off", false},
  };
  for (const auto& c : cases) w.make("7zz a -bd -t7z " + c.switches + " ../out/" + c.file + " Game");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    {
      Staging s;
      auto r = s.unpack(w.out(c.file), c.encrypted ? std::optional<std::string>("secret") : std::nullopt);
      ASSERT_TRUE(r) << outcome(r);
      EXPECT_EQ(as_set(*r), (std::set<std::string>{"Game/SuperGame", "Game/bin/start.sh"}));
      expect_payload(s);
      EXPECT_EQ(read_text(s.root / "Game/bin/shell"), read_text("/bin/sh").substr(0, 300000));
    }
    if (!c.encrypted) continue;
    Staging none, wrong;
    EXPECT_EQ(outcome(none.unpack(w.out(c.file))), "passwordRequired");
    EXPECT_EQ(outcome(wrong.unpack(w.out(c.file), "wrong")), "badPassword");
  }
}

// 7zz derives its keys over 2^19 rounds: above the cap, no password is asked for (none could help).
TEST(SevenZip, KeyDerivationCap) {
  Work w;
  w.make("7zz a -bd -t7z -psecret ../out/data.7z Game && 7zz a -bd -t7z -psecret -mhe=on ../out/headers.7z Game");
  const ax::Limits capped{.max_kdf_log2 = 18};
  struct Case {
    std::string file;
    std::optional<std::string> password;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"data.7z", "secret", "The file content is encrypted, but currently not supported"},
      {"data.7z", std::nullopt, "The file content is encrypted, but currently not supported"},
      {"headers.7z", "secret", "The archive header is encrypted, but currently not supported"},
      {"headers.7z", std::nullopt, "The archive header is encrypted, but currently not supported"},
  };
  for (const auto& c : cases) {
    Staging s;
    EXPECT_EQ(outcome(s.unpack(w.out(c.file), c.password, capped)), c.expect) << c.file;
  }
}

// Plain entries in folders of their own come before the encrypted ones and are written first.
TEST(SevenZip, PlainEntriesBeforeAnEncryptedOne) {
  Work w;
  w.make("7zz a -bd -t7z ../out/mixed.7z Game/data.txt && 7zz a -bd -t7z -psecret ../out/mixed.7z Game/SuperGame");
  Staging s;
  EXPECT_EQ(outcome(s.unpack(w.out("mixed.7z"))), "passwordRequired");
  EXPECT_EQ(read_text(s.root / "Game/data.txt"), "level data\n");
}

// Header patches on a plain-header archive: WinAttributes values and a name, CRCs recomputed.
const char* patch_script = R"(
import struct, sys, zlib
path, old, new = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
data = bytearray(open(path, 'rb').read())
off, size = struct.unpack('<QQ', data[12:28])
h = bytes(data[32 + off:32 + off + size])
assert old in h, 'pattern not found'
h = h.replace(old, new)
data[32 + off:32 + off + size] = h
data[28:32] = struct.pack('<I', zlib.crc32(h))
data[8:12] = struct.pack('<I', zlib.crc32(bytes(data[12:32])))
open(path, 'wb').write(data)
)";

TEST(SevenZip, EntryFactsFromOurHeaderReader) {
  Work w;
  w.make("mkdir -p Game/empty && touch Game/none.txt");
  write_text(w.dir / "patch.py", patch_script);
  auto patched = [&](const std::string& name, const std::string& old_hex, const std::string& new_hex) {
    w.make("7zz a -bd -t7z -mhc=off ../out/" + name + " Game && " + python + " ../patch.py ../out/" + name + " " +
           old_hex + " " + new_hex);
  };
  // 0100755 file with the Unix extension bit: 0x81ED8020, little-endian.
  patched("reparse.7z", "2080ed81", "2084ed81");
  patched("fifo-mode.7z", "2080ed81", "2080ed11");
  patched("no-mode.7z", "2080ed81", "20000000");
  // "data.txt" in UTF-16LE with a lone high surrogate in place of its "d".
  patched("surrogate.7z", "64006100740061002e00740078007400", "00d86100740061002e00740078007400");
  // An update archive that deletes a file: an anti-item.
  w.make(
      "7zz a -bd -t7z ../base.7z Game && rm Game/data.txt && "
      "7zz u -bd ../base.7z -u- '-up0q3r2x2y2z0w2!../out/anti.7z' Game");
  struct Case {
    std::string file, expect;
  };
  const std::vector<Case> cases = {
      {"reparse.7z", links_text},    {"fifo-mode.7z", links_text},
      {"no-mode.7z", no_executable}, {"surrogate.7z", "An archive filename is invalid."},
      {"anti.7z", links_text},
  };
  for (const auto& c : cases) {
    Staging s;
    EXPECT_EQ(outcome(s.unpack(w.out(c.file))), c.expect) << c.file;
    if (c.file == "no-mode.7z") {
      auto tree = s.tree();
      EXPECT_EQ(tree["Game/SuperGame"], 0600u);  // no mode stored: the writer's default
      EXPECT_EQ(tree["Game/empty/"], 0755u);     // empty folder and empty file, written last
      EXPECT_EQ(tree["Game/none.txt"], 0644u);
      EXPECT_EQ(fs::file_size(s.root / "Game/none.txt"), 0u);
    }
  }
}

// The one CRC-32 of every reader (folded 64 bytes at a time where the processor can) against the
// bit-by-bit definition: every length up to a few blocks, every alignment, a megabyte, and a sum
// carried from one call to the next.
// Headers that declare more than the limits (a few kilobytes of LZMA for tens of millions of
// entries) are refused before any record is built, and nothing is written.
TEST(SevenZip, DeclaredCountsAboveTheLimits) {
  namespace craft = zova_test::seven_zip_craft;
  const std::string limits = "The archive exceeds the extraction limits.";
  // A streams record that declares `count` of something after `prefix`, padded a byte apiece.
  auto streams = [](const std::string& prefix, std::uint64_t count) {
    return craft::with_encoded_header("\x01\x04" + prefix + craft::number(count) + std::string(count + 8, '\0'));
  };
  struct Case {
    std::string name, bytes, expect;
  };
  const std::vector<Case> cases = {
      {"entries-with-data.7z", craft::many_entries(33'500'000, false), limits},
      {"empty-entries.7z", craft::many_entries(29'000'000, true), limits},
      {"one-over.7z", craft::many_entries(100'001, true), limits},
      // Exactly at the limit: read, and written as the empty root it names.
      {"at-limit.7z", craft::many_entries(100'000, true), no_executable},
      {"folders.7z", streams("\x07\x0B", 100'001), limits},
      {"pack-streams.7z", streams("\x06" + craft::number(0), 400'001), limits},
      {"substreams.7z",
       craft::with_encoded_header(std::string("\x01\x04\x07\x0B\x01\x00\x01\x01\x00\x0C\x01\x00\x08\x0D", 14) +
                                  craft::number(100'001) + std::string(100'010, '\0')),
       limits},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir.path() / c.name, c.bytes);
    Staging s;
    EXPECT_EQ(outcome(s.unpack(dir.path() / c.name)), c.expect);
    EXPECT_TRUE(fs::is_empty(s.root));
  }
}

TEST(ArchiveChecksum, Crc32MatchesTheDefinition) {
  auto plain = [](const unsigned char* p, std::size_t n, std::uint32_t crc) {
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) {
      crc ^= p[i];
      for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  };
  std::mt19937 rng(3);
  std::vector<unsigned char> data((1 << 20) + 64);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  for (std::size_t offset = 0; offset < 16; ++offset)
    for (std::size_t n = 0; n <= 300; ++n)
      ASSERT_EQ(ax::crc32(data.data() + offset, n), plain(data.data() + offset, n, 0)) << offset << " " << n;
  const std::uint32_t whole = plain(data.data() + 3, 1 << 20, 0);
  EXPECT_EQ(ax::crc32(data.data() + 3, 1 << 20), whole);
  EXPECT_EQ(ax::crc32(data.data() + 3 + 1000, (1 << 20) - 1000, ax::crc32(data.data() + 3, 1000)), whole);
  EXPECT_EQ(ax::crc32(data.data(), 0, 0x12345678u), 0x12345678u);
  EXPECT_EQ(ax::crc32("123456789", 9), 0xCBF43926u);
}

}  // namespace
