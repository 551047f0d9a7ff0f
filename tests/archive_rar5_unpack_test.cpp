// The RAR 5 LZ decoder on streams our own encoder writes (tests/rar5_writer.hpp), with Debian's
// unar as the independent reader of the same archives: literals, matches, the repeat symbols,
// several blocks, the four filters, solid members, a match reaching back past 64 MiB, and the
// failures of damaged streams and oversized dictionaries.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>

#include "archive/rar5_unpack.hpp"
#include "headless_driver.hpp"
#include "rar5_writer.hpp"
#include "test_files.hpp"

namespace rar5_unpack_test {

namespace fs = std::filesystem;
namespace f = launcher_lib::archive::formats;
namespace rar5 = zova_test::rar5;
using zova_test::TempDir;

constexpr std::uint64_t mib = 1024 * 1024;

f::PackedReader reader_of(const std::string& packed) {
  return [&packed, at = std::size_t{0}](void* out, std::size_t n) mutable -> std::expected<std::size_t, std::string> {
    n = std::min(n, packed.size() - at);
    std::memcpy(out, packed.data() + at, n);
    at += n;
    return n;
  };
}

// Decodes one member's stream with `u`; the failure text on failure.
std::expected<std::string, std::string> unpack(f::Rar5Unpacker& u, const std::string& packed, bool solid,
                                               std::uint64_t dictionary, std::uint64_t reach) {
  if (auto s = u.start(reader_of(packed), solid, dictionary, reach); !s) return std::unexpected(s.error());
  std::string out;
  for (;;) {
    auto b = u.next();
    if (!b) return std::unexpected(b.error());
    if (!*b) return out;
    out.append(**b);
  }
}

template <class T>
std::string failure_of(const std::expected<T, std::string>& r) {
  return r ? std::string("(no failure)") : r.error();
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// Text-like data with many repeats, near and far.
std::string wordy(std::size_t n, unsigned seed) {
  static const char* words[] = {"game ", "launcher ", "archive ", "window ", "dictionary ", "\n", "match ", "zova "};
  std::mt19937 gen(seed);
  std::string s;
  while (s.size() < n) s += words[gen() % 8];
  s.resize(n);
  return s;
}

// What unar extracts of an archive: name -> content; none when it fails or is absent.
std::optional<std::map<std::string, std::string>> unar(const std::string& archive_bytes) {
  if (std::system("command -v unar >/dev/null 2>&1") != 0) return std::nullopt;
  TempDir t;
  zova_test::write_text(t.path() / "a.rar", archive_bytes);
  if (const char* keep = std::getenv("ZOVA_KEEP_RAR5"))
    fs::copy_file(t.path() / "a.rar", keep, fs::copy_options::overwrite_existing);
  fs::create_directory(t.path() / "out");
  std::string cmd =
      "unar -q -f -D -o '" + (t.path() / "out").native() + "' '" + (t.path() / "a.rar").native() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::map<std::string, std::string>{};
  std::map<std::string, std::string> files;
  for (auto& e : fs::recursive_directory_iterator(t.path() / "out"))
    if (e.is_regular_file())
      files[e.path().lexically_relative(t.path() / "out").native()] = zova_test::read_text(e.path());
  return files;
}

bool unar_missing() {
  if (std::system("command -v unar >/dev/null 2>&1") == 0) return false;
  const char* ci = std::getenv("CI");
  if (ci && *ci) ADD_FAILURE() << "unar missing under CI";
  return true;
}

rar5::Member compressed(const std::string& name, const std::string& data, const std::string& packed,
                        unsigned dict_log = 5, bool solid = false) {
  rar5::Member m;
  m.name = name;
  m.data = data;
  m.packed = packed;
  m.compression = rar5::compression_info(dict_log, solid);
  return m;
}

// Runs `work` on a thread of its own and answers its result. A decoder that has not answered
// within the limit spins: the thread cannot be taken back, so the test program stops there.
template <class Work>
auto answered_within(std::chrono::seconds limit, const std::string& what, Work work) {
  auto result = std::async(std::launch::async, std::move(work));
  if (result.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s: no answer within %llds, the decoder spins\n", what.c_str(),
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  return result.get();
}

// `n` bytes of a real x86-64 executable (this test program), from `offset` on, repeated when it
// is shorter.
std::string executable_bytes(std::size_t offset, std::size_t n) {
  static const std::string self = zova_test::read_text("/proc/self/exe");
  std::string out;
  while (out.size() < n) out += self.substr((offset + out.size()) % self.size(), n - out.size());
  return out;
}

// Every stream decodes to its data, in our decoder and in unar.
TEST(Rar5Unpack, StreamsDecodeAsUnarReadsThem) {
  struct Case {
    std::string name;
    std::string data;
    std::string packed;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, std::string data, const rar5::CompressOptions& o = {}) {
    std::string packed = rar5::compress(data, 0, data.size(), o);
    cases.push_back({std::move(name), std::move(data), std::move(packed)});
  };
  add("literals", random_bytes(3000, 1));
  add("text", wordy(300000, 2));
  rar5::CompressOptions small_blocks;
  small_blocks.block_bytes = 777;
  add("blocks", wordy(50000, 3), small_blocks);
  {
    // Every repeat symbol, and a match overlapping itself.
    rar5::StreamWriter w;
    std::string data = "abcdefgh12345678ABCDEFGH";
    for (char c : data) w.literal(static_cast<std::uint8_t>(c));
    auto echo = [&](std::uint64_t dist, std::uint32_t len) {
      for (std::uint32_t i = 0; i < len; ++i) data += data[data.size() - dist];
    };
    w.match(4, 8);  // dists: 8
    echo(8, 4);
    w.match(5, 16);  // 16 8
    echo(16, 5);
    w.match(3, 24);  // 24 16 8
    echo(24, 3);
    w.match(6, 13);  // 13 24 16 8
    echo(13, 6);
    w.repeat(3, 7);  // 8 13 24 16
    echo(8, 7);
    w.repeat(2, 4);  // 24 8 13 16
    echo(24, 4);
    w.repeat(1, 9);  // 8 24 13 16
    echo(8, 9);
    w.repeat_last();
    echo(8, 9);
    w.match(40, 1);  // a run
    for (int i = 0; i < 40; ++i) data += data.back();
    w.new_block(true);
    w.match(100, 3);
    for (int i = 0; i < 100; ++i) data += data[data.size() - 3];
    cases.push_back({"repeats", data, w.finish()});
  }
  {
    std::string code = random_bytes(200000, 4);
    for (std::size_t i = 0; i < code.size(); i += 37) code[i] = static_cast<char>(i % 2 ? 0xE8 : 0xE9);
    for (std::size_t i = 3; i < code.size(); i += 16) code[i] = static_cast<char>(0xEB);
    rar5::CompressOptions o;
    o.filters = {{rar5::e8, 100, 50000}, {rar5::e8e9, 60000, 70000}, {rar5::arm, 140000, 40000}};
    add("x86 and arm", code, o);
    std::string samples;
    for (int i = 0; i < 30000; ++i) samples += static_cast<char>(i * 3 + (i % 3) * 50);
    o.filters = {{rar5::delta, 0, 30000, 3}};
    add("delta", samples, o);
  }
  std::vector<rar5::Member> members;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f::Rar5Unpacker u;
    auto got = unpack(u, c.packed, false, 4 * mib, c.data.size());
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(*got == c.data) << got->size() << " of " << c.data.size();
    members.push_back(compressed(c.name, c.data, c.packed));
  }
  if (unar_missing()) return;
  auto theirs = unar(rar5::archive(members));
  ASSERT_TRUE(theirs);
  for (const Case& c : cases) EXPECT_TRUE((*theirs)[c.name] == c.data) << c.name;
}

// A match from just behind the window's end, once the stream has wrapped around it: source and
// destination overlap in the window, and the copy takes the older bytes as the format means.
TEST(Rar5Unpack, MatchesFromTheWindowsEndAfterAWrap) {
  constexpr std::uint64_t dictionary = 128 * 1024, reach = 8 * mib;
  f::Rar5Unpacker probe;
  ASSERT_TRUE(probe.start(reader_of(""), false, dictionary, reach));
  const std::uint64_t cap = probe.window_bytes();
  ASSERT_GT(cap, 4 * mib);

  const std::string head = random_bytes(1 << 16, 9);
  rar5::StreamWriter w;
  std::string expected;
  for (char c : head) w.literal(static_cast<std::uint8_t>(c));
  expected = head;
  while (expected.size() < cap + 100) {
    auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(4000, cap + 100 - expected.size()));
    if (n < 8) n = 8;
    w.match(n, head.size());
    for (std::uint32_t i = 0; i < n; ++i) expected += expected[expected.size() - head.size()];
  }
  const std::uint64_t dist = cap - 2;  // the window slot two ahead of the one written next
  w.match(300, dist);
  for (int i = 0; i < 300; ++i) expected += expected[expected.size() - dist];
  std::string packed = w.finish();

  f::Rar5Unpacker u;
  auto got = unpack(u, packed, false, dictionary, reach);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(u.window_bytes(), cap);
  EXPECT_TRUE(*got == expected) << got->size() << " of " << expected.size();
}

// Filter blocks of every length the format allows (up to 4 MiB), far longer than the decoder's
// 1 MiB hand-out, over executable code and random data, several per member, in solid members and
// under a dictionary smaller than the block: each decodes to its source, within a minute, and unar
// reads the same archives alike.
TEST(Rar5Unpack, FiltersOfEveryLengthDecodeAsUnarReadsThem) {
  struct Case {
    std::string name;
    std::string data;
    rar5::CompressOptions options;
    unsigned dict_log = 5;  // 4 MiB
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, std::string data, std::vector<rar5::FilterSpan> filters, unsigned dict_log = 5) {
    Case c{std::move(name), std::move(data), {}, dict_log};
    c.options.filters = std::move(filters);
    c.options.block_bytes = 1 << 18;
    c.options.window = std::size_t{0x20000} << dict_log;
    cases.push_back(std::move(c));
  };
  const std::uint32_t lengths[] = {1 * mib - 1, 1 * mib, 1 * mib + 1, 2 * mib, 4 * mib};
  const unsigned types[] = {rar5::e8, rar5::e8e9, rar5::arm, rar5::delta};
  const char* type_names[] = {"delta", "e8", "e8e9", "arm"};
  unsigned seed = 100;
  for (std::uint32_t length : lengths) {
    bool boundary = length < 1 * mib + 1;  // just below and at the hand-out size: x86 code only
    for (unsigned type : types) {
      if (boundary && type != rar5::e8) continue;
      unsigned channels = type == rar5::delta ? (length > 2 * mib ? 32 : length > 1 * mib + 1 ? 7 : 1) : 1;
      for (bool code : {true, false}) {
        if (boundary && !code) continue;
        std::string name = std::string(type_names[type]) + "-" + std::to_string(length) + (code ? "-code" : "-random");
        // Some bytes before and after the block, so that it starts and ends inside the member.
        std::string data = code ? executable_bytes(seed * 4096, length + 3000) : random_bytes(length + 3000, seed);
        ++seed;
        // unar keeps no more than the dictionary for a block that waits for its filter: 8 MiB
        // for the 4 MiB blocks.
        add(name, std::move(data), {{type, 1000, length, channels}}, length > 2 * mib ? 6 : 5);
      }
    }
  }
  // Three filters in a row in one member, and a 4 MiB block under a 128 KiB dictionary.
  add("three-in-a-row", executable_bytes(0, 5 * mib),
      {{rar5::e8e9, 0, 3 * mib / 2}, {rar5::arm, 3 * mib / 2, 3 * mib / 2}, {rar5::delta, 3 * mib, 2 * mib, 4}});
  add("small-dictionary", executable_bytes(77, 4 * mib + 10), {{rar5::e8, 5, 4 * mib}}, 0);
  const std::string ours_only = "small-dictionary";  // more than unar keeps for a pending block

  std::vector<rar5::Member> members;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string packed = rar5::compress(c.data, 0, c.data.size(), c.options);
    auto got = answered_within(std::chrono::seconds(120), c.name, [&] {
      f::Rar5Unpacker u;
      return unpack(u, packed, false, std::uint64_t{0x20000} << c.dict_log, c.data.size());
    });
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(*got == c.data) << got->size() << " of " << c.data.size();
    if (c.name != ours_only) members.push_back(compressed(c.name, c.data, packed, c.dict_log));
  }

  // Solid members, each with a 2 MiB filter over code, one stream through them all. The window
  // holds what the filters made of the members before, so their matches reach into that.
  const std::string all = executable_bytes(12345, 3 * (2 * mib + 500));
  std::string stream = all;
  f::Rar5Unpacker solid;
  for (unsigned i = 0; i < 3; ++i) {
    std::size_t from = i * (2 * mib + 500), to = from + 2 * mib + 500;
    rar5::CompressOptions o;
    o.filters = {{i == 1 ? rar5::arm : rar5::e8, 250, 2 * mib}};
    std::string packed = rar5::compress(stream, from, to, o);
    std::string filtered = stream.substr(from, to - from);
    rar5::forward_filter(filtered, o.filters[0]);
    stream.replace(from, to - from, filtered);
    std::string name = "solid" + std::to_string(i);
    auto got =
        answered_within(std::chrono::seconds(120), name, [&] { return unpack(solid, packed, i > 0, 4 * mib, to); });
    ASSERT_TRUE(got) << name << ": " << got.error();
    EXPECT_TRUE(*got == all.substr(from, to - from)) << name;
    members.push_back(compressed(name, all.substr(from, to - from), packed, 5, i > 0));
  }

  if (unar_missing()) return;
  auto theirs = unar(rar5::archive(members));
  ASSERT_TRUE(theirs);
  for (const rar5::Member& m : members) EXPECT_TRUE((*theirs)[m.name] == m.data) << m.name;
}

// A filter's block that the member's data never completes, or that is longer than the format
// allows, ends in a text or is left out; none of them stops the decoder.
TEST(Rar5Unpack, FiltersPastTheDataAnswer) {
  for (std::uint32_t length : {std::uint32_t(1 * mib + 1), std::uint32_t(4 * mib), std::uint32_t(4 * mib + 1)}) {
    SCOPED_TRACE(length);
    const std::string data(2 * mib + 1, '\xE8');
    std::string packed;
    {
      rar5::StreamWriter run;
      run.filter(rar5::e8, 0, length);
      run.literal(0xE8);
      for (std::size_t made = 1; made < data.size(); made += 4000)
        run.match(static_cast<std::uint32_t>(std::min<std::size_t>(4000, data.size() - made)), 1);
      packed = run.finish();
    }
    auto got = answered_within(std::chrono::seconds(120), "past the data", [&] {
      f::Rar5Unpacker u;
      return unpack(u, packed, false, 4 * mib, 64 * mib);
    });
    if (length > 4 * mib) {
      // Longer than the format allows: no filter, the data as it stands.
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(*got == data);
    } else if (length > data.size()) {
      EXPECT_EQ(failure_of(got), f::damaged_text);
    } else {
      ASSERT_TRUE(got) << got.error();  // 1 MiB + 1 bytes filtered, then the rest
      EXPECT_EQ(got->size(), data.size());
    }
  }
}

// Solid members go on with the window, the tables and the distances of the one before; a member
// that is not solid starts afresh.
TEST(Rar5Unpack, SolidMembersShareTheirStream) {
  std::string all;
  std::vector<std::size_t> ends;
  for (unsigned i = 0; i < 3; ++i) {
    all += wordy(40000, 10) + random_bytes(1000, 20 + i);  // the same words again: far matches
    ends.push_back(all.size());
  }
  std::vector<rar5::Member> members;
  f::Rar5Unpacker u;
  std::size_t from = 0;
  for (unsigned i = 0; i < 3; ++i) {
    rar5::CompressOptions o;
    std::string packed = rar5::compress(all, from, ends[i], o);
    std::string data = all.substr(from, ends[i] - from);
    auto got = unpack(u, packed, i > 0, 1 * mib, ends[i]);
    ASSERT_TRUE(got) << i << ": " << got.error();
    EXPECT_TRUE(*got == data) << i;
    members.push_back(compressed("m" + std::to_string(i), data, packed, 3, i > 0));
    from = ends[i];
  }
  // The third member alone, without the history it refers to.
  auto alone = unpack(u, rar5::compress(all, ends[1], ends[2]), false, 1 * mib, ends[2] - ends[1]);
  EXPECT_EQ(failure_of(alone), f::damaged_text);
  if (unar_missing()) return;
  auto theirs = unar(rar5::archive(members));
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->size(), 3u);
  for (unsigned i = 0; i < 3; ++i) EXPECT_TRUE((*theirs)["m" + std::to_string(i)] == members[i].data) << i;
}

// A stream whose last match reaches back 72 MiB, under a declared 128 MiB dictionary: the
// window is what the data can reach, not the declared size.
TEST(Rar5Unpack, MatchesReachBackPast64MiB) {
  const std::string head = random_bytes(1 << 16, 7);
  constexpr std::uint64_t gap = 72 * mib;
  std::string packed = rar5::far_stream(head, gap);
  EXPECT_LT(packed.size(), 200u * 1024);

  std::string expected = head + std::string(gap, '\0') + head;
  f::Rar5Unpacker u;
  auto got = unpack(u, packed, false, 128 * mib, expected.size());
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(*got == expected);
  EXPECT_GE(u.window_bytes(), expected.size());
  EXPECT_LT(u.window_bytes(), expected.size() + 64 * 1024);

  // A 64 MiB dictionary cannot reach that far.
  f::Rar5Unpacker small;
  EXPECT_EQ(failure_of(unpack(small, packed, false, 64 * mib, expected.size())), f::damaged_text);

  if (unar_missing()) return;
  auto theirs = unar(rar5::archive({compressed("far.bin", expected, packed, 10)}));
  ASSERT_TRUE(theirs);
  EXPECT_TRUE((*theirs)["far.bin"] == expected);
}

TEST(Rar5Unpack, DamagedStreamsAndLargeDictionariesAreRefused) {
  const std::string data = wordy(20000, 5);
  const std::string packed = rar5::compress(data, 0, data.size());
  auto flip = [&](std::size_t at) {
    std::string p = packed;
    p[at] = static_cast<char>(p[at] ^ 0x10);
    return p;
  };
  rar5::StreamWriter far;
  far.literal('a');
  far.match(5, 2);  // before the start
  struct Case {
    std::string name;
    std::string packed;
    std::uint64_t dictionary;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"truncated", packed.substr(0, packed.size() / 2), 4 * mib, f::damaged_text},
      {"empty", "", 4 * mib, f::damaged_text},
      {"block checksum", flip(1), 4 * mib, f::damaged_text},
      {"distance before the start", far.finish(), 4 * mib, f::damaged_text},
      {"512 MiB dictionary", packed, 512 * mib, f::rar5_dictionary_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f::Rar5Unpacker u;
    EXPECT_EQ(failure_of(unpack(u, c.packed, false, c.dictionary, data.size())), c.expect);
  }
  // After a failure, a fresh member decodes again.
  f::Rar5Unpacker u;
  ASSERT_FALSE(unpack(u, packed.substr(0, 100), false, 4 * mib, data.size()));
  EXPECT_FALSE(unpack(u, packed, true, 4 * mib, data.size()));
  EXPECT_EQ(unpack(u, packed, false, 4 * mib, data.size()).value_or(""), data);
  EXPECT_EQ(f::rar5_method(rar5::compression_info(11)).dictionary, 256 * mib);
  EXPECT_EQ(f::rar5_method(rar5::compression_info(12)).dictionary, 512 * mib);
}

}  // namespace rar5_unpack_test
