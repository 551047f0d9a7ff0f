// Decoding on several threads (7z folders and LZMA2 pieces, ZIP entries, RAR 4 keys): the same
// bytes, answers and failures as on one thread, with archives made by 7zz and zip.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "archive/seven_zip.hpp"
#include "archive_fixtures.hpp"

namespace {

using namespace zova_test;
using namespace zova_test::archives;
using namespace std::chrono_literals;
namespace formats = launcher_lib::archive::formats;

const ax::Limits one{.threads = 1};
const ax::Limits many{.threads = 4};
// Room for the reader's piece and a little ahead: decoders wait for the writer.
const ax::Limits tight{.threads = 4, .max_decode_memory = 16 << 20};

// Relative path -> contents of every file below `dir`.
std::map<std::string, std::string> files_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).native()] = read_text(e.path());
  return out;
}

// A game folder of about 13 MB: text that LZMA has work with (three files, so that a folder per
// file still makes several pieces of a size), noise it stores, the payload.
void make_game(const Work& w) {
  w.python(R"(
import random
r = random.Random(7)
for n in range(3):
    with open('Game/level%d.txt' % n, 'w') as f:
        for i in range(300000):
            f.write('%d %s\n' % (i, r.choice(['tile', 'level', 'sprite', 'sound'])))
with open('Game/noise.bin', 'wb') as f:
    f.write(r.randbytes(2000000))
)");
}

std::expected<formats::SevenZipPlan, ax::Failure> plan_of(const fs::path& archive,
                                                          const std::optional<std::string>& password,
                                                          const ax::Limits& limits) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  auto plan = formats::seven_zip_read(formats::fd_source(fd, fs::file_size(archive)), password, limits);
  ::close(fd);
  return plan;
}

// Pieces the folder writer takes and pieces decoded ahead of the reader.
std::size_t pieces_of(const fs::path& archive, const std::optional<std::string>& password,
                      const ax::Limits& limits = many) {
  auto plan = plan_of(archive, password, limits);
  if (!plan) return 0;
  return (plan->writer ? plan->writer->pieces() : 0) + (plan->decoder ? plan->decoder->pieces() : 0);
}

// One case per way of packing (a test entry each: decoders handing pieces to the writer take
// many turns of a loaded machine's scheduler).
struct PackedGame {
  std::string file, switches;
  std::optional<std::string> password;
};

void PrintTo(const PackedGame& packed, std::ostream* out) { *out << packed.file; }

class ParallelSevenZipPacking : public ::testing::TestWithParam<PackedGame> {};

INSTANTIATE_TEST_SUITE_P(
    Each, ParallelSevenZipPacking,
    ::testing::Values(PackedGame{"solid.7z", "-mx=1 -mmt=4", std::nullopt},     // LZMA2 chunks resetting every 1 MiB
                      PackedGame{"folders.7z", "-mx=1 -ms=off", std::nullopt},  // a folder per file
                      PackedGame{"lzma.7z", "-m0=LZMA -mx=1 -ms=off", std::nullopt},  // LZMA folders
                      PackedGame{"bcj.7z", "-mx=1 -mmt=4 -m0=BCJ -m1=LZMA2",
                                 std::nullopt},  // decoded ahead of the reader
                      PackedGame{"aes.7z", "-mx=1 -mmt=4 -psecret", "secret"},
                      PackedGame{"aes-headers.7z", "-mx=1 -mmt=4 -psecret -mhe=on", "secret"}),
    [](const auto& info) {
      std::string name = info.param.file.substr(0, info.param.file.find('.'));
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST_P(ParallelSevenZipPacking, ManyThreadsWriteWhatOneWrites) {
  Work w;
  make_game(w);
  const PackedGame& c = GetParam();
  w.make("7zz a -bd -t7z " + c.switches + " ../out/" + c.file + " Game");
  const auto source = files_of(w.dir / "src");
  EXPECT_GE(pieces_of(w.out(c.file), c.password), 2u);
  EXPECT_GE(pieces_of(w.out(c.file), c.password, tight), 2u);
  for (const ax::Limits& limits : {one, many, tight}) {
    Staging s;
    auto r = s.unpack(w.out(c.file), c.password, limits);
    ASSERT_TRUE(r) << outcome(r);
    EXPECT_EQ(as_set(*r), (std::set<std::string>{"Game/SuperGame", "Game/bin/start.sh"}));
    EXPECT_TRUE(files_of(s.root) == source);
    EXPECT_EQ(s.tree()["Game/SuperGame"], 0755u);
  }
  if (!c.password) return;
  Staging wrong;
  EXPECT_EQ(outcome(wrong.unpack(w.out(c.file), "wrong", many)), "badPassword");
}

// Files of 1 to 40 KiB (text and noise) in folders of about 6 MiB, each of several LZMA2 pieces
// of 1 MiB or more (so files straddle pieces), and an empty file.
void make_many_files(const Work& w) {
  w.python(R"(
import os, random
r = random.Random(5)
words = ['tile', 'level', 'sprite', 'sound', 'mesh']
os.makedirs('Game/assets', exist_ok=True)
for i in range(1000):
    with open('Game/assets/a%03d.bin' % i, 'wb') as f:
        n = r.randrange(1024, 40 * 1024)
        if i % 3 == 0:
            f.write(r.randbytes(n))
        else:
            f.write(' '.join(r.choice(words) for _ in range(n // 5)).encode()[:n])
open('Game/assets/empty.txt', 'w').close()
)");
  w.make("7zz a -bd -t7z -mx=1 -mmt=4 -md=256k -ms=6m ../out/many.7z Game");
}

// Several folders written at once by the folder writer, each piece at its place: what 7zz
// extracts, with the modes and candidates (in archive order) of one thread.
TEST(ParallelSevenZip, FolderWriterWritesWhat7zzExtracts) {
  Work w;
  make_many_files(w);
  const fs::path archive = w.out("many.7z");
  auto plan = plan_of(archive, std::nullopt, many);
  ASSERT_TRUE(plan && plan->writer);
  EXPECT_GE(plan->writer->pieces(), 6u);
  EXPECT_EQ(plan->writer->workers(), 4u);
  std::size_t folders = 0;
  for (const auto& e : plan->entries)
    if (e.stream) folders = std::max(folders, *e.stream + 1);
  EXPECT_GE(folders, 2u);
  w.make("mkdir ../by7zz && cd ../by7zz && 7zz x -bd -y ../out/many.7z >/dev/null");
  const auto expected = files_of(w.dir / "by7zz");
  ASSERT_EQ(expected.size(), 1004u);
  Staging a;
  auto ra = a.unpack(archive, std::nullopt, one);
  ASSERT_TRUE(ra) << outcome(ra);
  for (const ax::Limits& limits : {many, ax::Limits{.threads = 2}, tight}) {
    Staging b;
    auto rb = b.unpack(archive, std::nullopt, limits);
    ASSERT_TRUE(rb) << outcome(rb);
    EXPECT_EQ(*rb, *ra);
    EXPECT_TRUE(files_of(b.root) == expected);
    EXPECT_EQ(b.tree(), a.tree());
  }
}

// A checksum failure in the second of several folders: the answer and the files written are one
// thread's: the entries before it whole, nothing of the entries after it (which workers may have
// begun).
TEST(ParallelSevenZip, AFailingFolderStopsTheOthers) {
  Work w;
  make_many_files(w);
  // A byte in the middle of the second folder's stored chunks (noise): it decodes, and the
  // checksum of its entry fails.
  w.python(R"(
import struct
data = bytearray(open('../out/many.7z', 'rb').read())
pos, folder, stored = 32, 0, []
while folder < 2:
    c = data[pos]
    if c == 0:
        folder += 1
        pos += 1
    elif c in (1, 2):
        size = (data[pos + 1] << 8 | data[pos + 2]) + 1
        if folder == 1:
            stored.append(pos + 3 + size // 2)
        pos += 3 + size
    else:
        pos += (6 if c >= 0xC0 else 5) + (data[pos + 3] << 8 | data[pos + 4]) + 1
data[stored[len(stored) // 2]] ^= 0x55
open('../out/bad-crc.7z', 'wb').write(data)
)");
  const fs::path archive = w.out("bad-crc.7z");
  auto plan = plan_of(archive, std::nullopt, many);
  ASSERT_TRUE(plan && plan->writer);
  Staging a;
  auto ra = a.unpack(archive, std::nullopt, one);
  EXPECT_TRUE(outcome(ra).starts_with("7-Zip bad CRC: ")) << outcome(ra);
  for (const ax::Limits& limits : {many, tight}) {
    Staging b;
    auto rb = b.unpack(archive, std::nullopt, limits);
    EXPECT_EQ(outcome(rb), outcome(ra));
    // The same files; all but the failing entry's (written as far as each reader got) whole.
    const auto written = files_of(b.root), single = files_of(a.root), source = files_of(w.dir / "src");
    std::set<std::string> names, single_names, damaged;
    for (const auto& [name, data] : written) {
      names.insert(name);
      if (data != source.at(name)) damaged.insert(name);
    }
    for (const auto& [name, data] : single) single_names.insert(name);
    EXPECT_EQ(names, single_names);
    EXPECT_EQ(damaged.size(), 1u);
    // The first folder whole, the third not begun.
    for (const auto& e : plan->entries) {
      if (e.stream == 0u) {
        EXPECT_TRUE(written.contains(e.name)) << e.name;
      }
      if (e.stream == 2u) {
        EXPECT_FALSE(written.contains(e.name)) << e.name;
      }
    }
  }
}

// A file system that fills while the workers write (its free space misreported, so that the
// check before writing passes): the OS text, and every file but the failing one whole.
TEST(ParallelSevenZip, AFullDiskStopsTheWorkers) {
  Work w;
  fs::path small = w.dir / "small";
  fs::create_directories(small);
  SmallFileSystem mounted(small, "4m");
  ZOVA_NEED_ROOT("to mount a small file system");
  if (!mounted.why_not.empty()) GTEST_SKIP() << mounted.why_not;
  make_many_files(w);
  ax::Limits limits = many;
  limits.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t{1} << 30); };
  fs::path root = small / ".zova-archive-test/files";
  fs::create_directories(root);
  auto r = unpack(w.out("many.7z"), root, std::nullopt, limits);
  EXPECT_EQ(outcome(r), "No space left on device (os error 28)");
  const auto source = files_of(w.dir / "src");
  std::size_t short_files = 0;
  for (const auto& [name, data] : files_of(root)) short_files += data != source.at(name);
  EXPECT_LE(short_files, 1u);
}

// Folders with the x86 filter after LZMA2 are decoded ahead of the reader. The decoder's memory
// (decoders and decoded chunks) stays within its budget however far the reader lags behind: a
// reader that lingers at the first byte until the workers wait for room, then takes every byte.
// Pieces were decoded side by side.
TEST(ParallelSevenZip, DecodersStayWithinTheirBudget) {
  Work w;
  w.python(R"(
import random
r = random.Random(11)
words = ['tile', 'level', 'sprite', 'sound', 'mesh', 'shader']
for n in range(4):
    with open('Game/map%d.txt' % n, 'w') as f:
        for i in range(400000):
            f.write('%d %s %s\n' % (r.randrange(1 << 20), r.choice(words), r.choice(words)))
)");
  w.make("7zz a -bd -t7z -mx=1 -mmt=4 -m0=BCJ -m1=LZMA2 ../out/big.7z Game");
  const fs::path archive = w.out("big.7z");
  // Room for the reader's piece and less than two pieces ahead (4 MiB pieces, 256 KiB dictionaries).
  const ax::Limits limits{.threads = 4, .max_decode_memory = 14 << 20};
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  auto plan = formats::seven_zip_read(formats::fd_source(fd, fs::file_size(archive)), std::nullopt, limits);
  ASSERT_TRUE(plan && plan->decoder);
  EXPECT_FALSE(plan->writer);
  formats::StreamDecoder& decoder = *plan->decoder;
  ASSERT_GE(decoder.pieces(), 6u);
  EXPECT_EQ(decoder.budget(), 14u << 20);
  std::uint64_t at = 0, taken = 0;
  bool lingered = false;
  for (const auto& seg : plan->view) {
    if (seg.kind == formats::ViewSegment::Kind::decoded) {
      for (std::uint64_t within = 0; within < seg.length;) {
        decoder.reached(at + within);
        if (!lingered) {
          for (int i = 0; i < 30000 && decoder.counts().waits == 0; ++i) std::this_thread::sleep_for(1ms);
          lingered = true;
        }
        auto got = decoder.read(seg.stream, within);
        ASSERT_TRUE(got) << got.error();
        within += got->size();
        taken += got->size();
      }
    }
    at += seg.length;
  }
  ::close(fd);
  EXPECT_GT(taken, std::uint64_t{24} << 20);
  const auto counts = decoder.counts();
  EXPECT_LE(counts.peak_held, decoder.budget());
  EXPECT_GT(counts.waits, 0u);
  EXPECT_GE(counts.most_running, 2u);
}

// Damage inside a later piece, and a writer that stops half way while pieces are decoded ahead:
// the answer and what was written are those of one thread.
TEST(ParallelSevenZip, FailuresAndStopsAsOnOneThread) {
  Work w;
  make_game(w);
  w.make(
      "7zz a -bd -t7z -mx=1 -mmt=4 ../out/solid.7z Game && cp ../out/solid.7z ../out/damaged.7z && "
      "cp ../out/solid.7z ../out/bad-crc.7z");
  // A byte in the middle of the text's LZMA chunks, well after the first piece; and one inside
  // the noise's uncompressed chunks (it decodes, its checksum fails).
  w.python(R"(
import struct
def patch(path, at):
    data = bytearray(open(path, 'rb').read())
    data[at] ^= 0x55
    open(path, 'wb').write(data)
data = open('../out/solid.7z', 'rb').read()
packed = struct.unpack('<Q', data[12:20])[0]
patch('../out/damaged.7z', 32 + packed * 7 // 10)
pos, stored = 32, []
while data[pos] != 0:
    c = data[pos]
    if c in (1, 2):
        size = (data[pos + 1] << 8 | data[pos + 2]) + 1
        stored.append(pos + 3 + size // 2)
        pos += 3 + size
    else:
        pos += (6 if c >= 0xC0 else 5) + (data[pos + 3] << 8 | data[pos + 4]) + 1
patch('../out/bad-crc.7z', stored[len(stored) // 2])
)");
  ASSERT_GE(pieces_of(w.out("damaged.7z"), std::nullopt), 2u);
  ax::Limits stop_one = one, stop_many = many;
  stop_one.max_bytes = stop_many.max_bytes = 5 << 20;
  struct Case {
    std::string file;
    ax::Limits single, parallel;
  };
  const std::vector<Case> cases = {{"damaged.7z", one, many},
                                   {"damaged.7z", one, tight},
                                   {"bad-crc.7z", one, many},
                                   {"solid.7z", stop_one, stop_many}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Staging a, b;
    auto ra = a.unpack(w.out(c.file), std::nullopt, c.single);
    auto rb = b.unpack(w.out(c.file), std::nullopt, c.parallel);
    EXPECT_NE(outcome(ra), "ok");
    EXPECT_EQ(outcome(ra), outcome(rb));
    if (c.file == "bad-crc.7z") {
      EXPECT_TRUE(outcome(rb).starts_with("7-Zip bad CRC: ")) << outcome(rb);
    }
    if (c.file == "solid.7z") {
      EXPECT_EQ(outcome(rb), "The archive exceeds the extraction limits.");
      EXPECT_TRUE(files_of(a.root) == files_of(b.root));
    }
  }
}

// ZIP entries written by workers: contents, candidates in archive order, and every failure as
// on one thread (the first failing entry in archive order wins).
TEST(ParallelZip, ManyThreadsWriteWhatOneWrites) {
  Work w;
  make_game(w);
  // More small entries than the workers hold at a time, big ones among them, and an encrypted
  // pair.
  w.python(R"(
import os
for i in range(12):
    with open('Game/big%02d.dat' % i, 'w') as f:
        f.write(('big data %d\n' % i) * (20000 + 1000 * i))
for i in range(120):
    os.makedirs('Game/small/%d' % (i % 7), exist_ok=True)
    with open('Game/small/%d/f%03d.txt' % (i % 7, i), 'w') as f:
        f.write('entry %d\n' % i * (i % 13 + 1))
)");
  w.make(
      "zip -qr ../out/deflated.zip Game && zip -qr0 ../out/stored.zip Game && cp ../out/deflated.zip ../out/mixed.zip "
      "&& "
      "mkdir -p ../locked/Locked && echo one > ../locked/Locked/a.txt && echo two > ../locked/Locked/b.txt && "
      "(cd ../locked && zip -q -P secret ../out/mixed.zip Locked/a.txt Locked/b.txt) && "
      "zip -qr ../out/mixed.zip Game/bin");
  const auto source = files_of(w.dir / "src");
  struct Case {
    std::string file;
    std::optional<std::string> password;
  };
  for (const Case& c : std::vector<Case>{{"deflated.zip", {}}, {"stored.zip", {}}, {"mixed.zip", "secret"}}) {
    SCOPED_TRACE(c.file);
    Staging a, b, t;
    auto ra = a.unpack(w.out(c.file), c.password, one);
    auto rb = b.unpack(w.out(c.file), c.password, many);
    auto rt = t.unpack(w.out(c.file), c.password, ax::Limits{.threads = 2});
    ASSERT_TRUE(ra && rb && rt) << outcome(ra) << outcome(rb) << outcome(rt);
    EXPECT_EQ(*ra, *rb);
    EXPECT_EQ(*ra, *rt);
    EXPECT_TRUE(files_of(b.root) == files_of(a.root));
    EXPECT_EQ(b.tree(), a.tree());
    if (c.file != "mixed.zip") {
      EXPECT_TRUE(files_of(b.root) == source);
    }
  }
  Staging none, wrong;
  EXPECT_EQ(outcome(none.unpack(w.out("mixed.zip"), std::nullopt, many)), "passwordRequired");
  EXPECT_EQ(outcome(wrong.unpack(w.out("mixed.zip"), "wrong", many)), "badPassword");
}

TEST(ParallelZip, FailuresAsOnOneThread) {
  Work w;
  // Entries made by Python's zipfile: damage in stored and deflated data, an unsafe name late in
  // the archive, and many entries before each.
  w.python(R"(
import zipfile, zlib
def make(name, bad=None, evil=False):
    with zipfile.ZipFile('../out/' + name, 'w') as z:
        for i in range(60):
            method = zipfile.ZIP_STORED if i % 2 else zipfile.ZIP_DEFLATED
            # every third entry big enough for a worker, the others written by the reader
            text = ''.join('line %d %d\n' % (i, j) for j in range(9000 if i % 3 == 0 else 3000))
            z.writestr(zipfile.ZipInfo('Game/f%02d.txt' % i), text, compress_type=method)
            if evil and i == 40:
                z.writestr('../evil.txt', 'x')
    if bad is not None:
        data = bytearray(open('../out/' + name, 'rb').read())
        with zipfile.ZipFile('../out/' + name) as z:
            info = z.getinfo('Game/f%02d.txt' % bad)
        start = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
        data[start + 200] ^= 0xFF
        open('../out/' + name, 'wb').write(data)
make('crc-stored.zip', bad=31)
make('bad-deflate.zip', bad=30)
make('unsafe.zip', evil=True)
make('plain.zip')
)");
  ax::Limits limit_one = one, limit_many = many;
  limit_one.max_entries = limit_many.max_entries = 45;
  struct Case {
    std::string file;
    ax::Limits single, parallel;
  };
  for (const Case& c : std::vector<Case>{{"crc-stored.zip", one, many},
                                         {"bad-deflate.zip", one, many},
                                         {"unsafe.zip", one, many},
                                         {"plain.zip", limit_one, limit_many}}) {
    SCOPED_TRACE(c.file);
    Staging a, b;
    auto ra = a.unpack(w.out(c.file), std::nullopt, c.single);
    auto rb = b.unpack(w.out(c.file), std::nullopt, c.parallel);
    EXPECT_NE(outcome(ra), "ok");
    EXPECT_NE(outcome(ra), no_executable);
    EXPECT_EQ(outcome(ra), outcome(rb));
    EXPECT_TRUE(files_of(a.root) == files_of(b.root));
  }
}

// RAR 4 members with a salt each: keys derived ahead once the first member proved the password.
TEST(ParallelRar, EncryptedMembersAsOnOneThread) {
  ZOVA_NEED_RAR_FIXTURES();
  struct Case {
    std::string file, password;
  };
  for (const Case& c : std::vector<Case>{{"rar4_solid_encrypted.rar", "password"},
                                         {"rar4_encrypted_filenames.rar", "password"},
                                         {"rar_encryption_data.rar", "12345678"},
                                         {"rar_encryption_partially.rar", "12345678"},
                                         {"more/rar3-comment-psw.rar", "password"}}) {
    SCOPED_TRACE(c.file);
    for (const std::optional<std::string>& password :
         {std::optional<std::string>(c.password), std::optional<std::string>("wrong")}) {
      Staging a, b;
      auto ra = a.unpack(rar_fixtures / c.file, password, one);
      auto rb = b.unpack(rar_fixtures / c.file, password, many);
      if (password == c.password) {
        EXPECT_EQ(outcome(ra), no_executable);
      }
      EXPECT_EQ(outcome(rb), outcome(ra));
      EXPECT_TRUE(files_of(a.root) == files_of(b.root));
      if (password == c.password) {
        EXPECT_FALSE(files_of(b.root).empty());
      }
    }
  }
}

}  // namespace
