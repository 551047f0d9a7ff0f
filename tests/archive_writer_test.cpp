/*
 * Tests the entry writer, ax::Extraction, on its own, with no archive reader in front of it. Each
 * entry is handed to it as a name, a folder flag, a declared size, a mode and a block reader from
 * feed. The tests check how names are normalised or refused, and which failure text the first
 * refused entry gives. They also check the permission bits files get under two umasks, the
 * entry-count and declared-size limits, which written files become candidates, and the staging
 * folders from make_temp_dir_in.
 */
#include <sys/stat.h>

#include "archive_fixtures.hpp"
#include "archive_install.hpp"
#include "scanner.hpp"

namespace {

namespace ai = launcher_lib::archive_install;

using namespace zova_test;
using namespace zova_test::archives;

// Feeds `data` in blocks of `chunk` bytes.
ax::BlockReader feed(std::string data, std::size_t chunk = 3) {
  // The position and text live in shared pointers, so the returned reader keeps them alive after
  // feed returns, and every copy of it advances the same position.
  auto pos = std::make_shared<std::size_t>(0);
  auto text = std::make_shared<std::string>(std::move(data));
  // Each call yields the next block of at most chunk bytes with its offset in the data, then an
  // empty optional once the data is used up. For example, "abcde" with chunk 3 gives "abc" at 0,
  // then "de" at 3, then nothing; empty data gives nothing on the first call.
  return [pos, text, chunk]() -> std::expected<std::optional<ax::Block>, ax::Failure> {
    if (*pos >= text->size()) return std::optional<ax::Block>{};
    std::size_t n = std::min(chunk, text->size() - *pos);
    ax::Block b{text->data() + *pos, n, *pos};
    *pos += n;
    return std::optional<ax::Block>(b);
  };
}

struct Entry {
  std::string name;
  bool folder = false;
  std::string data;
  std::uint32_t mode = 0644;
  // When set, this is passed to write instead of the data's length, which lets a case declare a
  // size the data does not match.
  std::optional<std::uint64_t> size = std::nullopt;  // declared; data size when none
};

struct Case {
  std::string what;
  std::vector<Entry> entries;
  std::string expect;                      // "ok" or the failure text of the last entry
  std::map<std::string, unsigned> tree{};  // when ok: everything below the root
};

// Joins n components named "d" with slashes, so 3 gives "d/d/d"; the cases use it to probe the
// 64-component limit.
std::string n_components(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? "/" : "") + std::string("d");
  return s;
}

TEST(ArchiveWriter, NamesFoldersAndRefusals) {
  const std::string unsafe = "The archive contains an unsafe path.";
  std::string long_name;  // 4096 bytes in components of 200
  while (long_name.size() + 201 <= 4096) long_name += std::string(200, 'n') + "/";
  long_name += std::string(4096 - long_name.size(), 'f');
  ASSERT_EQ(long_name.size(), 4096u);

  const std::vector<Case> cases = {
      {"backslash is a separator", {{"a\\b.exe", false, "x"}}, "ok", {{"a/", 0755}, {"a/b.exe", 0644}}},
      {"dot and empty components vanish",
       {{"./game/./bin//run.sh", false, "x", 0755}},
       "ok",
       {{"game/", 0755}, {"game/bin/", 0755}, {"game/bin/run.sh", 0755}}},
      {"parent component", {{"game/../run.sh", false, "x"}}, unsafe},
      {"absolute name", {{"/etc/x", false, "x"}}, unsafe},
      {"absolute after backslash", {{"\\etc\\x", false, "x"}}, unsafe},
      {"drive letter", {{"C:/x", false, "x"}}, unsafe},
      {"tab", {{"a\tb", false, "x"}}, unsafe},
      {"C1 control U+0085",
       {{"a\xC2\x85"
         "b",
         false, "x"}},
       unsafe},
      {"U+00A0 is allowed",
       {{"a\xC2\xA0"
         "b",
         false, "x"}},
       "ok",
       {{"a\xC2\xA0"
         "b",
         0644}}},
      {"forbidden characters", {{"a?b", false, "x"}}, unsafe},
      {"quote", {{"a\"b", false, "x"}}, unsafe},
      {"64 components", {{n_components(64), false, ""}}, "ok"},
      {"65 components", {{n_components(65), false, ""}}, unsafe},
      {"dots do not count", {{"./" + n_components(32) + "/./" + "/" + n_components(32), false, ""}}, "ok"},
      // passes the rules; the file system then refuses the full path
      {"4096-byte name", {{long_name, false, ""}}, "File name too long (os error 36)"},
      {"4097-byte name", {{long_name + "g", false, ""}}, unsafe},
      {"folder with a size", {{"d/", true, "", 0755, 1}}, "The archive contains an invalid folder."},
      {"a lone slash is absolute", {{"./", true, ""}, {"", true, ""}, {"/", true, ""}}, unsafe},
      {"root folder through dots", {{"./", true, ""}, {".//.", true, ""}}, "ok", {}},
      {"folder twice", {{"d/", true, ""}, {"d", true, ""}}, "ok", {{"d/", 0755}}},
      {"file without a name", {{"./", false, "x"}}, "The archive contains a file without a name."},
      {"same file twice", {{"a", false, "1"}, {"a", false, "2"}}, "File exists (os error 17)"},
      {"folder over a file", {{"a", false, "1"}, {"a", true, ""}}, "File exists (os error 17)"},
      {"file in a file", {{"a", false, "1"}, {"a/b", false, "2"}}, "File exists (os error 17)"},
      {"file below a file", {{"a", false, "1"}, {"a/b/c", false, "2"}}, "Not a directory (os error 20)"},
      {"data shorter than declared",
       {{"a", false, "abc", 0644, 4}},
       "An archive entry does not match its declared size."},
      {"data longer than declared",
       {{"a", false, "abcde", 0644, 4}},
       "An archive entry does not match its declared size."},
      {"empty file", {{"a", false, "", 0644, 0}}, "ok", {{"a", 0644}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Staging s;
    ax::Extraction ex(s.root);
    // The first failing entry ends the case, so its text is what gets compared and later entries
    // are never written.
    std::string got = "ok";
    for (const auto& e : c.entries) {
      auto r = ex.write(e.name, e.folder, e.size.value_or(e.data.size()), e.mode, feed(e.data));
      if (!r) {
        got = r.error().text;
        break;
      }
    }
    EXPECT_EQ(got, c.expect);
    // Cases with an empty expected tree skip this check, including "root folder through dots",
    // whose tree is given as {}.
    if (c.expect == "ok" && !c.tree.empty()) {
      EXPECT_EQ(s.tree(), c.tree);
    }
  }
}

TEST(ArchiveWriter, PermissionBitsIgnoreTheUmask) {
  const std::vector<std::pair<std::uint32_t, unsigned>> modes = {
      {0, 0600},    {0644, 0644},  {0755, 0755},  {0777, 0755}, {0700, 0700},
      {0111, 0711}, {04777, 0755}, {02755, 0755}, {0664, 0644}, {0100755, 0755},
  };
  // The same table is expected under umask 0 and 077, and the old mask is restored after each
  // pass. In the table, stored mode 0 becomes 0600, 0777 becomes 0755, and 04777 loses its setuid
  // bit to become 0755.
  for (mode_t mask : {mode_t(0), mode_t(077)}) {
    mode_t old = ::umask(mask);
    Staging s;
    ax::Extraction ex(s.root);
    for (const auto& [mode, perms] : modes) {
      std::string name = "f" + std::to_string(mode);
      ASSERT_TRUE(ex.write(name, false, 1, mode, feed("x")));
      struct stat st {};
      ASSERT_EQ(::stat((s.root / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, perms) << "mode " << std::oct << mode << " umask " << mask;
    }
    ::umask(old);
  }
}

TEST(ArchiveWriter, Limits) {
  {  // the entry count includes folders
    Staging s;
    // With a limit of 3, the fourth entry is refused even though it is a folder with no data.
    ax::Extraction ex(s.root, ax::Limits{.max_entries = 3});
    EXPECT_TRUE(ex.write("a/", true, 0, 0, feed("")));
    EXPECT_TRUE(ex.write("b", false, 1, 0, feed("x")));
    EXPECT_TRUE(ex.write("c/", true, 0, 0, feed("")));
    auto r = ex.write("d/", true, 0, 0, feed(""));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "The archive exceeds the extraction limits.");
  }
  {  // declared sizes up to exactly 256 GiB; one byte more is refused before the file exists
    Staging s;
    // (no file system here has 256 GiB free: the free-space check is told there is room)
    ax::Extraction ex(
        s.root, ax::Limits{.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(UINT64_MAX); }});
    // 274877906944 is 2^38, 256 GiB, so "big" and "last" declare exactly that total. The one-byte
    // "over" then goes above the limit and is refused without being created, while an empty file
    // and a folder still open.
    auto big = ex.open_entry("big", false, 274877906944ULL - 10, 0);
    ASSERT_TRUE(big && *big);
    auto last = ex.open_entry("last", false, 10, 0);
    ASSERT_TRUE(last && *last);
    auto over = ex.open_entry("over", false, 1, 0);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "The archive exceeds the extraction limits.");
    EXPECT_FALSE(fs::exists(s.root / "over"));
    EXPECT_TRUE(ex.open_entry("empty", false, 0, 0));
    EXPECT_TRUE(ex.open_entry("folder", true, 0, 0));
  }
  {
    Staging s;
    ax::Extraction ex(s.root);
    // Under the default limits, one entry declaring one byte over 256 GiB is refused on its own,
    // and the root stays empty.
    auto r = ex.open_entry("huge", false, 274877906945ULL, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The archive exceeds the extraction limits.");
    EXPECT_TRUE(fs::is_empty(s.root));
  }
}

TEST(ArchiveWriter, CandidatesAreThePlayableFiles) {
  Staging s;
  // With scanner::suitable_file as the filter, candidates lists "bin/game", "Game.exe" and
  // "run.sh" in the order they were written. The same ELF stored 0644 and "setup.exe" are left
  // out, yet entries still counts all five.
  ax::Extraction ex(s.root, {}, launcher_lib::scanner::suitable_file);
  std::string elf = read_text("/bin/true");
  ASSERT_TRUE(ex.write("bin/game", false, elf.size(), 0755, feed(elf, 65536)));
  ASSERT_TRUE(ex.write("bin/not-executable", false, elf.size(), 0644, feed(elf, 65536)));
  ASSERT_TRUE(ex.write("Game.exe", false, 68, 0, feed(tiny_pe())));
  ASSERT_TRUE(ex.write("setup.exe", false, 68, 0, feed(tiny_pe())));
  ASSERT_TRUE(ex.write("run.sh", false, 12, 0755, feed("#!/bin/sh\n:\n")));
  EXPECT_EQ(ex.candidates(), (std::vector<std::string>{"bin/game", "Game.exe", "run.sh"}));
  EXPECT_EQ(ex.entries(), 5u);
}

TEST(ArchiveWriter, StagingFolders) {
  TempDir t;
  auto a = ai::make_temp_dir_in(t.path(), ".zova-archive-");
  ASSERT_TRUE(a);
  std::string name = a->path().filename().native();
  // The folder name is the 14-character prefix followed by 6 further characters.
  EXPECT_EQ(name.size(), 14u + 6u);
  EXPECT_TRUE(name.starts_with(".zova-archive-"));
  write_text(a->path() / "files/x", "x");
  fs::path kept;
  {
    auto b = ai::make_temp_dir_in(t.path(), "ZOVA-x-");
    ASSERT_TRUE(b);
    // release keeps the folder after b goes out of scope, whereas remove deletes a's folder
    // together with the file written into it.
    kept = b->release();
  }
  EXPECT_TRUE(fs::is_directory(kept));
  fs::path gone = a->path();
  a->remove();
  EXPECT_FALSE(fs::exists(gone));

  // The parent path contains a quote, and the error text shows that quote escaped as \" inside the
  // quoted path.
  auto missing = ai::make_temp_dir_in(t.path() / "no\"such", ".zova-archive-");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("No such file or directory (os error 2) at path \"" + t.path().native() +
                                          "/no\\\"such/.zova-archive-"))
      << missing.error();
}

}  // namespace
