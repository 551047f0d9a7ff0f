// Every ZIP method a player meets, plain, under ZipCrypto and under AES-128/192/256: archives that
// 7zz, Python's zipfile and the test itself (Zstandard, through libzstd) wrote, extracted by the
// engine and compared with what `7zz x` extracts. Passwords: the right one always extracts, a
// wrong one is badPassword, none is passwordRequired. A method nobody reads is named before
// anything is written; damaged data answers a plain text.
#include <zlib.h>
#include <zstd.h>

#include <random>
#include <regex>

#include "archive_fixtures.hpp"
#include "zip_writer.hpp"

namespace zip_methods_test {

using namespace zova_test;
using namespace zova_test::archives;

const std::string damaged = "The archive is damaged or incomplete.";

bool have_7zz() { return std::system("command -v 7zz >/dev/null 2>&1") == 0; }

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string text(std::size_t n) {
  std::mt19937 gen(9);
  const std::string words[] = {"the ", "level ", "sprite ", "texture ", "42 ", "\n", "shader ", "map "};
  std::string s;
  while (s.size() < n) s += words[gen() % 8];
  s.resize(n);
  return s;
}

// The files a game brings: a real program, random data, text, an empty file and a few MiB.
void make_game(const fs::path& src) {
  fs::create_directories(src / "Game/data");
  fs::copy_file("/usr/bin/ls", src / "Game/game", fs::copy_options::overwrite_existing);
  fs::permissions(src / "Game/game", fs::perms(0755));
  write_text(src / "Game/data/random.bin", random_bytes(200000, 1));
  write_text(src / "Game/data/text.txt", text(500000));
  write_text(src / "Game/data/empty.txt", "");
  write_text(src / "Game/data/big.pak", read_text("/proc/self/exe").substr(0, 2 << 20) + text(1 << 20));
}

// Relative path -> content ("/" for folders) below `root`.
std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).native();
    out[rel] = it->is_directory() ? "/" : read_text(it->path());
  }
  return out;
}

// What `7zz x` extracts of the archive.
std::map<std::string, std::string> oracle(const fs::path& archive, const fs::path& into,
                                          const std::optional<std::string>& password) {
  fs::remove_all(into);
  fs::create_directories(into);
  sh(into,
     "7zz x -bd -y " + (password ? "'-p" + *password + "' " : std::string("-p- ")) + "'" + archive.native() + "'");
  return contents(into);
}

std::string ours(const fs::path& archive, const std::optional<std::string>& password,
                 std::map<std::string, std::string>* tree = nullptr, unsigned threads = 0) {
  Staging s;
  auto r = ax::extract(archive, s.root, password, ax::Limits{.threads = threads}, playable);
  if (tree) *tree = contents(s.root);
  if (!r)
    return r.error().password
               ? (*r.error().password == ax::PasswordIssue::PasswordRequired ? "passwordRequired" : "badPassword")
               : r.error().text;
  return "ok";
}

TEST(ZipMethods, SevenZipArchivesOfEveryMethodAndEncryption) {
  ZOVA_NEED(have_7zz(), "7zz not found");
  Work w;
  make_game(w.dir / "src");
  struct Method {
    std::string name, option, listed;  // the archive's name, the -mm value, and how `7zz l -slt` names it
  };
  const Method methods[] = {{"Copy", "Copy", "Store"},
                            {"Deflate", "Deflate", "Deflate"},
                            {"Deflate64", "Deflate64", "Deflate64"},
                            {"BZip2", "BZip2", "BZip2"},
                            {"LZMA", "LZMA", "LZMA"},
                            {"LZMA-no-end-mark", "LZMA:eos=off", "LZMA"},
                            {"PPMd", "PPMd", "PPMd"},
                            {"XZ", "XZ", "xz"}};
  const std::string encryptions[] = {"", "ZipCrypto", "AES128", "AES192", "AES256"};
  for (const auto& m : methods)
    for (const auto& e : encryptions) {
      std::string name = m.name + (e.empty() ? "" : "-" + e) + ".zip";
      SCOPED_TRACE(name);
      fs::path archive = w.out(name);
      std::optional<std::string> password;
      if (!e.empty()) password = "pass word";
      w.make("7zz a -bd -tzip -mx=1 -mm=" + m.option + (e.empty() ? "" : " -mem=" + e + " '-ppass word'") + " '" +
             archive.native() + "' Game");
      w.make("7zz l -slt '" + archive.native() + "' > ../listing.txt");
      const std::string listing = read_text(w.dir / "listing.txt");
      EXPECT_TRUE(std::regex_search(listing, std::regex("\nMethod = [^\n]*\\b" + m.listed + "\\b"))) << listing;
      auto expected = oracle(archive, w.dir / "oracle", password);
      std::map<std::string, std::string> got;
      ASSERT_EQ(ours(archive, password, &got), "ok");
      EXPECT_EQ(got.size(), expected.size());
      EXPECT_TRUE(got == expected);
      if (!password) {  // plain entries go to the workers unless on one thread
        ASSERT_EQ(ours(archive, password, &got, 1), "ok");
        EXPECT_TRUE(got == expected);
        continue;
      }
      EXPECT_EQ(ours(archive, std::nullopt), "passwordRequired");
      for (int i = 0; i < 5; ++i) EXPECT_EQ(ours(archive, "wrong " + std::to_string(i)), "badPassword") << i;
    }
}

// Python's zipfile: LZMA with its end mark, an empty LZMA entry alone and beside others, BZip2.
TEST(ZipMethods, PythonZipfileArchives) {
  ZOVA_NEED(have_7zz(), "7zz not found");
  Work w;
  make_game(w.dir / "src");
  w.python(R"(
import os, zipfile
def pack(path, method, files):
    with zipfile.ZipFile(path, "w", method) as z:
        for f in files:
            z.write(f)
everything = [os.path.join(d, f) for d, _, fs in os.walk("Game") for f in fs]
pack("../out/lzma.zip", zipfile.ZIP_LZMA, everything)
pack("../out/lzma-empty.zip", zipfile.ZIP_LZMA, ["Game/data/empty.txt"])
pack("../out/bzip2.zip", zipfile.ZIP_BZIP2, everything)
)");
  for (std::string name : {"lzma.zip", "lzma-empty.zip", "bzip2.zip"}) {
    SCOPED_TRACE(name);
    auto expected = oracle(w.out(name), w.dir / "oracle", std::nullopt);
    std::map<std::string, std::string> got;
    EXPECT_EQ(ours(w.out(name), std::nullopt, &got), "ok");
    EXPECT_TRUE(got == expected);
  }
}

std::string zstd(const std::string& plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

TEST(ZipMethods, ZstandardEntries) {
  const std::map<std::string, std::string> files = {{"Game/data/text.txt", text(500000)},
                                                    {"Game/data/random.bin", random_bytes(200000, 2)},
                                                    {"Game/data/empty.txt", ""},
                                                    {"Game/game", read_text("/usr/bin/ls")}};
  TempDir temp;
  for (auto cipher :
       {ZipWriter::Cipher::none, ZipWriter::Cipher::zip_crypto, ZipWriter::Cipher::ae1, ZipWriter::Cipher::ae2}) {
    ZipWriter z;
    for (const auto& [name, plain] : files) z.add(name, plain, 93, zstd(plain), cipher, "pass");
    fs::path archive = temp.path() / ("zstd" + std::to_string(static_cast<int>(cipher)) + ".zip");
    write_text(archive, z.finish());
    std::optional<std::string> password;
    if (cipher != ZipWriter::Cipher::none) password = "pass";
    std::map<std::string, std::string> got;
    ASSERT_EQ(ours(archive, password, &got), "ok") << static_cast<int>(cipher);
    std::map<std::string, std::string> expected = files;
    expected["Game"] = expected["Game/data"] = "/";
    EXPECT_TRUE(got == expected) << static_cast<int>(cipher);
    // 7zz reads Zstandard in ZIP too: it agrees.
    if (have_7zz() || under_ci()) {
      EXPECT_TRUE(oracle(archive, temp.path() / "oracle", password) == expected);
    }
    if (!password) continue;
    EXPECT_EQ(ours(archive, std::nullopt), "passwordRequired");
    EXPECT_EQ(ours(archive, "wrong"), "badPassword");
  }
}

// Methods nobody here reads are named, before anything of the archive is written.
TEST(ZipMethods, UnreadableMethodsAreNamedBeforeAnythingIsWritten) {
  struct Case {
    unsigned method;
    ZipWriter::Cipher cipher;
    std::string label;
  };
  const Case cases[] = {{97, ZipWriter::Cipher::none, "ZIP method 97 (WavPack)"},
                        {6, ZipWriter::Cipher::none, "ZIP method 6 (Implode)"},
                        {1, ZipWriter::Cipher::none, "ZIP method 1 (Shrink)"},
                        {10, ZipWriter::Cipher::none, "ZIP method 10 (PKWARE Implode)"},
                        {96, ZipWriter::Cipher::ae2, "ZIP method 96 (JPEG)"},
                        {250, ZipWriter::Cipher::none, "ZIP method 250"}};
  for (const auto& c : cases) {
    ZipWriter z;
    z.add("Game/first.txt", "plain text first\n", 0, "plain text first\n");
    z.add("Game/second.bin", "data", c.method, "data", c.cipher, "pass");
    Staging s;
    fs::path archive = s.temp.path() / "m.zip";
    write_text(archive, z.finish());
    auto r = ax::extract(archive, s.root, std::string("pass"), {}, playable);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text,
              "This archive uses a compression method that ZOVA Launcher cannot read: " + c.label + ".");
    EXPECT_FALSE(r.error().password);
    EXPECT_TRUE(fs::is_empty(s.root)) << c.label;
  }
}

// Damaged data answers a plain text; under ZipCrypto (no authentication code) and AES (whose
// code fails) the password answer, whose text names damage too. Wrong ZipCrypto passwords that
// pass its check byte still answer badPassword.
TEST(ZipMethods, DamagedDataAndWrongPasswords) {
  ZOVA_NEED(have_7zz(), "7zz not found");
  Work w;
  write_text(w.dir / "src/text.txt", text(400000));
  for (std::string method : {"Deflate64", "BZip2", "LZMA", "PPMd", "XZ"})
    for (std::string enc : {"", "ZipCrypto", "AES256"}) {
      SCOPED_TRACE(method + " " + enc);
      fs::path archive = w.out(method + enc + ".zip");
      w.make("7zz a -bd -tzip -mx=1 -mm=" + method + (enc.empty() ? "" : " -mem=" + enc + " -psecret") + " '" +
             archive.native() + "' text.txt");
      std::optional<std::string> password;
      if (!enc.empty()) password = "secret";
      ASSERT_EQ(ours(archive, password), "ok");
      if (enc == "ZipCrypto") {
        std::map<std::string, int> seen;
        for (int i = 0; i < 300; ++i) seen[ours(archive, "wrong" + std::to_string(i))]++;
        EXPECT_EQ(seen, (std::map<std::string, int>{{"badPassword", 300}}));
      }
      std::string bytes = read_text(archive);
      std::size_t at = 30 + 8 + (enc == "AES256" ? 11 + 18 : 0);  // into the data, past its headers
      for (std::size_t k = 0; k < 4; ++k) bytes[at + 40 + k * 997] ^= 0x55;
      bytes[bytes.size() / 2] ^= 0x55;
      write_text(archive, bytes);
      std::string answer = ours(archive, password);
      if (enc.empty()) {
        EXPECT_NE(answer, "ok");
        EXPECT_NE(answer, "badPassword");
        EXPECT_NE(answer, "passwordRequired");
      } else {
        EXPECT_EQ(answer, "badPassword");
      }
    }
}

}  // namespace zip_methods_test
