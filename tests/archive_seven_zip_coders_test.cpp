// Every 7z coder and chain 7-Zip writes, packed by 7zz from real files (a program, random bytes,
// text, an empty file) and extracted by us on one thread and on the machine's, compared with what
// `7zz x` makes of the same archive. Also the coder we cannot read, and the password answers.
#include <random>

#include "archive/bytes.hpp"
#include "archive_fixtures.hpp"
#include "seven_zip_craft.hpp"

namespace {

using namespace zova_test;
using namespace zova_test::archives;

// name -> contents of every file below `root` (folders as "name/").
std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).native();
    out[it->is_directory() ? rel + "/" : rel] = it->is_directory() ? "" : read_text(it->path());
  }
  return out;
}

// The files the table packs: a real program, random bytes, text and an empty file, a few MiB in all.
struct Payload : Work {
  Payload() {
    make("cp /usr/bin/7zz Game/game.bin && chmod 755 Game/game.bin && mkdir -p Game/data");
    std::mt19937_64 random(43);
    std::string noise(1 << 19, '\0');
    for (auto& c : noise) c = static_cast<char>(random());
    write_text(dir / "src/Game/data/noise.pak", noise);
    std::string text;
    for (int i = 0; text.size() < (1u << 20); ++i)
      text += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog " +
              std::to_string(random() % 1000) + "\n";
    write_text(dir / "src/Game/data/script.txt", text);
    write_text(dir / "src/Game/data/empty.dat", "");
  }
};

std::string oracle_tree(const Work& w, const std::string& archive, const std::string& password) {
  fs::path into = w.dir / ("oracle-" + archive);
  sh(w.dir, "7zz x -bd -y " + (password.empty() ? std::string() : "-p" + password) + " -o'" + into.native() + "' out/" +
                archive);
  return into.native();
}

TEST(SevenZipCoders, EveryCoderAndChainAsSevenZipExtracts) {
  ZOVA_NEED(fs::exists("/usr/bin/7zz"), "needs 7zz (the 7zip package)");
  Payload w;
  struct Case {
    std::string name, switches;
    std::string password = "";
  };
  const std::vector<Case> cases = {
      {"copy", "-m0=Copy"},
      {"lzma", "-m0=LZMA -mx=1"},
      {"lzma2-solid-mt1", "-m0=LZMA2 -mx=1 -ms=on -mmt=1"},
      {"bzip2", "-m0=BZip2 -mx=1"},
      {"deflate", "-m0=Deflate -mx=1"},
      {"deflate64-nonsolid", "-m0=Deflate64 -mx=1 -ms=off"},
      {"bcj", "-mf=BCJ -mx=1"},
      {"bcj2", "-mf=BCJ2 -mx=1"},
      {"bcj2-bzip2", "-mf=BCJ2 -m0=BZip2 -mx=1"},
      {"arm", "-m0=ARM -m1=LZMA2 -mx=1"},
      {"armt", "-m0=ARMT -m1=LZMA2 -mx=1"},
      {"arm64", "-m0=ARM64 -m1=LZMA2 -mx=1"},
      {"arm64-nonsolid-mt1", "-m0=ARM64 -m1=LZMA2 -mx=1 -ms=off -mmt=1"},
      {"riscv", "-m0=RISCV -m1=LZMA2 -mx=1"},
      {"ppc", "-m0=PPC -m1=LZMA -mx=1"},
      {"ia64", "-m0=IA64 -m1=LZMA2 -mx=1"},
      {"sparc", "-m0=SPARC -m1=LZMA2 -mx=1"},
      {"delta", "-m0=Delta:4 -m1=LZMA2 -mx=1"},
      {"swap2", "-m0=Swap2 -m1=LZMA2 -mx=1"},
      {"swap4", "-m0=Swap4 -m1=Deflate -mx=1"},
      {"delta-bcj-lzma2", "-m0=Delta:4 -m1=BCJ -m2=LZMA2 -mx=1"},
      {"arm64-ppmd", "-m0=ARM64 -m1=PPMd -mx=1"},
      {"four-coders", "-m0=Swap4 -m1=RISCV -m2=ARMT -m3=BZip2 -mx=1"},
      {"riscv-deflate64", "-m0=RISCV -m1=Deflate64 -mx=1"},
      {"aes-arm64-headers", "-m0=ARM64 -m1=LZMA2 -mx=1 -mhe=on", "PASS"},
      {"aes-deflate64-nonsolid", "-m0=Deflate64 -mx=1 -ms=off -mhe=on", "PASS"},
      {"aes-bcj2-ppmd", "-mf=BCJ2 -m0=PPMd -mx=1", "PASS"},
      {"aes-delta-bcj-lzma2-mt1", "-m0=Delta:4 -m1=BCJ -m2=LZMA2 -mx=1 -mmt=1", "PASS"},
  };
  for (const auto& c : cases)
    w.make("7zz a -bd -t7z " + c.switches + (c.password.empty() ? "" : " -p" + c.password) + " ../out/" + c.name +
           ".7z Game");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto expected = contents(oracle_tree(w, c.name + ".7z", c.password));
    ASSERT_GT(expected.size(), 4u);
    for (unsigned threads : {1u, 0u}) {
      SCOPED_TRACE(threads);
      Staging s;
      auto password = c.password.empty() ? std::nullopt : std::optional<std::string>(c.password);
      auto r = s.unpack(w.out(c.name + ".7z"), password, ax::Limits{.threads = threads});
      EXPECT_TRUE(r) << outcome(r);
      if (r) {
        EXPECT_TRUE(contents(s.root) == expected);
      }
    }
    if (c.password.empty()) continue;
    Staging none, wrong;
    EXPECT_EQ(outcome(none.unpack(w.out(c.name + ".7z"))), "passwordRequired");
    EXPECT_EQ(outcome(wrong.unpack(w.out(c.name + ".7z"), "wrong")), "badPassword");
  }
}

// A coder id no decoder has: named in plain words before anything is written, on one thread and
// on many.
TEST(SevenZipCoders, UnknownCoderIsNamedAndNothingIsWritten) {
  ZOVA_NEED(fs::exists("/usr/bin/7zz"), "needs 7zz (the 7zip package)");
  Payload w;
  w.make("7zz a -bd -t7z -m0=LZMA2 -mx=1 -mhc=off -ms=off ../out/plain.7z Game");
  std::string bytes = read_text(w.out("plain.7z"));
  // The header's folders, each one LZMA2 coder: flags 0x21 (a one-byte id, properties), id 0x21.
  namespace craft = seven_zip_craft;
  std::uint64_t next = ax::le64(reinterpret_cast<const unsigned char*>(bytes.data()) + 12);
  std::size_t header = 32 + static_cast<std::size_t>(next);
  std::size_t patched = 0;
  for (std::size_t at = bytes.find("\x01\x21\x21\x01", header); at != std::string::npos;
       at = bytes.find("\x01\x21\x21\x01", at + 1), ++patched)
    bytes[at + 2] = '\x31';
  ASSERT_GT(patched, 0u);
  std::string tail = bytes.substr(header);
  std::string start = bytes.substr(12, 16) + craft::le(craft::crc(tail), 4);
  bytes.replace(12, 20, start);
  bytes.replace(8, 4, craft::le(craft::crc(start), 4));
  write_text(w.out("unknown.7z"), bytes);
  for (unsigned threads : {1u, 0u}) {
    Staging s;
    auto r = s.unpack(w.out("unknown.7z"), std::nullopt, ax::Limits{.threads = threads});
    EXPECT_EQ(outcome(r), "This archive uses a compression method that ZOVA Launcher cannot read: 7z coder 0x31.");
    EXPECT_TRUE(fs::is_empty(s.root));
  }
}

}  // namespace
