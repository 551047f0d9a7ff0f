/*
 * Tests the scanner's file rules, the titles it proposes, its folder walk, its sorting and its two
 * budgets by calling suitable_file, candidate and scan_directories on small trees built in a
 * temporary folder. The helpers create real ELF copies of /bin/true, shell scripts and minimal
 * Windows programs with chosen permission bits, and titles() joins the resulting titles with "|"
 * so whole outcomes compare as one string. The second part runs the scan and import commands
 * through a headless process whose settings.json lists the saved folders, checking exact answers,
 * refusals, and that a refused import adds nothing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "headless_driver.hpp"
#include "lib.hpp"
#include "scanner.hpp"
#include "support/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace sc = launcher_lib::scanner;

// ---- fixture files -------------------------------------------------------------------------------

void write(const fs::path& p, const std::string& bytes, fs::perms mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, mode);
}
void elf(const fs::path& p, fs::perms mode = fs::perms(0755)) {
  fs::create_directories(p.parent_path());
  // Copying /bin/true gives a real ELF file; overwrite_existing lets a test remake a path that
  // already exists.
  fs::copy_file("/bin/true", p, fs::copy_options::overwrite_existing);
  fs::permissions(p, mode);
}
void script(const fs::path& p, fs::perms mode = fs::perms(0755)) { write(p, "#!/bin/sh\nexit 0\n", mode); }
// A 68-byte Windows program: "MZ", the PE header offset 64 at 0x3C, "PE\0\0" at 64.
void pe(const fs::path& p, fs::perms mode = fs::perms(0644)) {
  // The string starts as 68 zero bytes, so the two zero bytes after "PE" at offsets 66 and 67 are
  // already in place.
  std::string b(68, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  b[0x3C] = 64;
  b[64] = 'P';
  b[65] = 'E';
  write(p, b, mode);
}
std::string titles(const sc::ScanResult& r) {
  std::string out;
  for (const auto& g : r.games) out += (out.empty() ? "" : "|") + g.title;
  return out;
}

// Each test gets a fresh temporary folder; root() is "games" inside it and only exists once a
// helper creates a file below it.
class ScanFiles : public ::testing::Test {
 protected:
  fs::path root() const { return dir.path() / "games"; }
  zova_test::TempDir dir;
};

// ---- the playable-file test ---------------------------------------------------------------------

TEST_F(ScanFiles, SuitableFileRules) {
  // Every case is created in the same root and then judged by suitable_file, so the case names
  // must all differ.
  const fs::path r = root();
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
    bool suitable;
  };
  const Case cases[] = {
      {"game.x86_64", [](const fs::path& p) { elf(p); }, true},
      {"Game.EXE", [](const fs::path& p) { pe(p); }, true},  // no execute bit needed
      {"x.so.exe", [](const fs::path& p) { pe(p); }, true},  // the Windows test comes first
      {"run.sh", [](const fs::path& p) { script(p); }, true},
      {"RUN.SH", [](const fs::path& p) { script(p); }, true},
      {"tool", [](const fs::path& p) { script(p); }, false},  // "#!" only with .sh
      {"noexec.sh", [](const fs::path& p) { script(p, fs::perms(0644)); }, false},
      {"plain.sh", [](const fs::path& p) { write(p, "echo hi\n", fs::perms(0755)); }, false},
      {"short",
       [](const fs::path& p) {
         // The magic is split into two literals so that 'E' is not read as part of the \x7f
         // escape; the three bytes are fewer than a full ELF signature.
         write(p,
               "\x7f"
               "EL",
               fs::perms(0755));
       },
       false},
      {"noexec-elf", [](const fs::path& p) { elf(p, fs::perms(0644)); }, false},
      {"libfoo.so.1", [](const fs::path& p) { elf(p); }, false},
      {"libbar.so", [](const fs::path& p) { elf(p); }, false},
      {"LIBBAZ.SO", [](const fs::path& p) { elf(p); }, false},
      {"x.dylib", [](const fs::path& p) { elf(p); }, false},
      {"setup.exe", [](const fs::path& p) { pe(p); }, false},
      {"Setup-x64.exe", [](const fs::path& p) { pe(p); }, false},
      {"installer.sh", [](const fs::path& p) { script(p); }, false},
      {"unins000.exe", [](const fs::path& p) { pe(p); }, false},
      {"UnityCrashHandler64.exe", [](const fs::path& p) { pe(p); }, false},
      {"vcredist_x64.exe", [](const fs::path& p) { pe(p); }, false},
      {"DXSETUP.exe", [](const fs::path& p) { pe(p); }, false},
      {"crashpad", [](const fs::path& p) { elf(p); }, false},
      {"Installer", [](const fs::path& p) { elf(p); }, false},
      {"instal", [](const fs::path& p) { elf(p); }, true},           // shorter than the prefix
      {"game\xff.sh", [](const fs::path& p) { script(p); }, false},  // stem not UTF-8
  };
  for (const auto& c : cases) {
    fs::path p = r / c.name;
    c.make(p);
    EXPECT_EQ(sc::suitable_file(p), c.suitable) << c.name;
  }
  // Links are followed; folders, FIFOs and missing files are not playable (and never hang).
  fs::create_symlink(r / "game.x86_64", r / "link");
  EXPECT_TRUE(sc::suitable_file(r / "link"));
  fs::create_directories(r / "folder.sh");
  EXPECT_FALSE(sc::suitable_file(r / "folder.sh"));
  // A FIFO with execute bits and a .sh name would block any reader that waits for a writer; the
  // test expects false without hanging.
  ASSERT_EQ(::mkfifo((r / "fifo.sh").c_str(), 0755), 0);
  EXPECT_FALSE(sc::suitable_file(r / "fifo.sh"));
  EXPECT_FALSE(sc::suitable_file(r / "missing"));
}

// Underscores and hyphens become spaces, a ".app" suffix on a folder is dropped, and a generic
// stem such as "start" or "GAME" is replaced by the top folder below the root ("Some_Game", not
// "bin"). A stem at the root keeps its own name, a stem made only of separators stays as it is,
// whitespace including U+3000 is collapsed and trimmed, and titles are cut to 100 characters.
TEST_F(ScanFiles, CandidateTitles) {
  const fs::path r = root();
  const std::string long_stem(150, 'a');
  std::string wide_stem;
  // 120 copies of a two-byte character make 240 bytes; cutting at 100 characters must keep 200
  // bytes, never 199 or 201.
  for (int i = 0; i < 120; ++i) wide_stem += "\xc3\xa9";  // é, two bytes each
  struct Case {
    std::string relative;
    std::string title;
  };
  const Case cases[] = {
      {"Some_Game/bin/start.sh", "Some Game"},
      {"start.sh", "start"},
      {"Cool-Game.app/Contents/launch.sh", "Cool Game"},
      {"my_game-deluxe.sh", "my game deluxe"},
      {"__--__.sh", "__--__"},
      {"Foo.v2/GAME.sh", "Foo.v2"},  // generic stem below a subfolder: the folder name whole
      {"Tools/Real Name.sh", "Real Name"},
      {"  spaced\t\u3000 out  .sh", "spaced out"},
      {long_stem + ".sh", std::string(100, 'a')},
  };
  for (const auto& c : cases) {
    script(r / c.relative);
    auto got = sc::candidate(r, r / c.relative);
    ASSERT_TRUE(got) << c.relative;
    EXPECT_EQ(got->title, c.title) << c.relative;
    EXPECT_EQ(got->executable, r / c.relative);
  }
  script(r / (wide_stem + ".sh"));
  auto wide = sc::candidate(r, r / (wide_stem + ".sh"));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->title, wide_stem.substr(0, 200));  // 100 characters, never a split sequence

  // No proposal outside the root, for the root itself, or for a file that is not playable.
  EXPECT_FALSE(sc::candidate(r / "Some_Game", r / "start.sh"));
  EXPECT_FALSE(sc::candidate(r, r));
  script(r / "setup.sh");
  EXPECT_FALSE(sc::candidate(r, r / "setup.sh"));
}

// ---- the walk ------------------------------------------------------------------------------------

TEST_F(ScanFiles, WalkRules) {
  const fs::path r = root();
  script(r / "a/b/c/d/deep4.sh");    // four subfolders below: found
  script(r / "a/b/c/d/e/deep5.sh");  // five: not
  script(r / "Redist/redist.sh");
  script(r / "_CommonRedist/common.sh");
  script(r / "NODE_MODULES/node.sh");
  script(r / "resources/res.sh");
  script(r / "Redist2/near-miss.sh");
  script(r / ".hidden/inside.sh");
  script(r / ".dotfile.sh");
  script(dir.path() / "elsewhere/Linked/linked.sh");
  fs::create_directory_symlink(dir.path() / "elsewhere/Linked", r / "LinkedFolder");
  fs::create_symlink(dir.path() / "elsewhere/Linked/linked.sh", r / "linked-file.sh");
  script(r / "Known/known.sh");
  pe(r / "Win/Game.exe");

  // The known path is written with "//" and "/./", so it must be normalised before it matches the
  // scanned path.
  auto result = sc::scan_directories({r}, {dir.path() / "games//Known/./known.sh"});
  EXPECT_EQ(titles(result), "deep4|near miss|Win");
  EXPECT_TRUE(result.skipped.empty());
  EXPECT_FALSE(result.limited);
}

// Saved folders that are missing, relative or plain files are listed in skipped exactly as stored,
// doubled slash and trailing slash included, while the real folder is still walked.
TEST_F(ScanFiles, SkippedFoldersAreReportedAsStored) {
  const fs::path r = root();
  script(r / "ok.sh");
  write(dir.path() / "file", "x", fs::perms(0644));
  std::vector<fs::path> saved{dir.path() / "missing//x/", "relative/games", dir.path() / "file", r};
  auto result = sc::scan_directories(saved, {});
  EXPECT_EQ(result.skipped, (std::vector<std::string>{(dir.path() / "missing//x/").native(), "relative/games",
                                                      (dir.path() / "file").native()}));
  EXPECT_EQ(titles(result), "ok");

  auto none = sc::scan_directories({}, {});
  EXPECT_TRUE(none.games.empty());
  EXPECT_TRUE(none.skipped.empty());
  EXPECT_FALSE(none.limited);
}

// The file lies below both saved folders but is proposed once, titled relative to whichever folder
// is walked first: "Inner" from the outer root, "bin" from Inner itself; a folder saved twice also
// yields one proposal.
TEST_F(ScanFiles, NestedSavedFoldersProposeAFileOnceFromTheFirstWalked) {
  const fs::path r = root();
  script(r / "Inner/bin/game.sh");
  EXPECT_EQ(titles(sc::scan_directories({r, r / "Inner"}, {})), "Inner");
  EXPECT_EQ(titles(sc::scan_directories({r / "Inner", r}, {})), "bin");
  EXPECT_EQ(titles(sc::scan_directories({r, r}, {})), "Inner");
}

// Titles compare as lower-cased bytes, so "Ä" (0xC3 0x84) sorts after "zeta". Equal titles fall
// back to path components: "bin" before "bin-x", whereas whole path strings would put "bin-x/"
// first because '-' (0x2D) is below '/' (0x2F).
TEST_F(ScanFiles, SortsByLowerCasedTitleBytesThenByPathComponents) {
  const fs::path r = root();
  for (const char* name : {"zeta.sh", "Beta.sh", "\xc3\x84rger.sh", "alpha.sh"}) script(r / name);
  script(r / "Same/bin-x/start.sh");
  script(r / "Same/bin/start.sh");
  auto result = sc::scan_directories({r}, {});
  EXPECT_EQ(titles(result), "alpha|Beta|Same|Same|zeta|\xc3\x84rger");
  EXPECT_EQ(result.games[2].executable, r / "Same/bin/start.sh");
  EXPECT_EQ(result.games[3].executable, r / "Same/bin-x/start.sh");
}

// The budget allows exactly 12000 entries: at that count the walk finishes and the missing folder
// after the root is still reported as skipped.
TEST_F(ScanFiles, EntryBudget) {
  const fs::path r = root();
  fs::create_directories(r / "sub");
  // The files are empty and not executable, so they count against the entry budget without
  // producing any proposal.
  for (int i = 1; i < 12000; ++i) std::ofstream(r / ("f" + std::to_string(i)));
  // 11999 files and the folder "sub": exactly 12000 entries.
  auto whole = sc::scan_directories({r, dir.path() / "missing"}, {});
  EXPECT_FALSE(whole.limited);
  EXPECT_EQ(whole.skipped.size(), 1u);
  // One more entry, read after the root's listing: the walk stops, and the folders after it are
  // neither walked nor reported.
  std::ofstream(r / "sub/one-more");
  auto cut = sc::scan_directories({r, dir.path() / "missing"}, {});
  EXPECT_TRUE(cut.limited);
  EXPECT_TRUE(cut.skipped.empty());
}

// 200 proposals with nothing left to read give a complete result; adding a folder and a
// non-playable file after them marks the result as limited while still holding 200, so the flag
// rises when entries remain after the proposal cap is reached.
TEST_F(ScanFiles, ProposalBudget) {
  const fs::path r = root();
  for (int i = 0; i < 200; ++i) script(r / "a" / ("g" + std::to_string(i) + ".sh"));
  auto exact = sc::scan_directories({r}, {});
  EXPECT_EQ(exact.games.size(), 200u);
  EXPECT_FALSE(exact.limited);
  fs::create_directories(r / "a/b");
  std::ofstream(r / "a/b/anything");
  auto more = sc::scan_directories({r}, {});
  EXPECT_EQ(more.games.size(), 200u);
  EXPECT_TRUE(more.limited);
}

// ---- commands through zova-headless ----------------------------------------------------------------

class ScanCommands : public ::testing::Test {
 protected:
  void save_settings(const std::vector<fs::path>& folders) {
    launcher_lib::json::Value v = launcher_lib::json::Value::object();
    v["gameDirectories"] = launcher_lib::json::Value::array();
    for (const auto& f : folders) v["gameDirectories"].push_back(f.native());
    fs::create_directories(h.data_dir());
    std::ofstream(h.data_dir() / "settings.json") << v.dump();
  }
  std::string call(const std::string& cmd, const launcher_lib::json::Value& args) {
    launcher_lib::json::Value req{{"id", 1}, {"cmd", cmd}, {"args", args}};
    return h.call_raw(req.dump());
  }
  std::string import(const std::vector<fs::path>& paths) {
    launcher_lib::json::Value list = launcher_lib::json::Value::array();
    for (const auto& p : paths) list.push_back(p.native());
    return call("import_scanned_games", {{"paths", list}});
  }
  zova_test::TempDir dir;
  zova_test::Headless h;
};

TEST_F(ScanCommands, ScanThenImportThenScanAgain) {
  const fs::path r = dir.path() / "games";
  script(r / "Some_Game/bin/start.sh");
  save_settings({r, dir.path() / "gone"});
  EXPECT_EQ(call("scan_game_folders", launcher_lib::json::Value::object()),
            R"({"id":1,"ok":{"games":[{"title":"Some Game","executable":")" + (r / "Some_Game/bin/start.sh").native() +
                R"("}],"skipped":[")" + (dir.path() / "gone").native() + R"("],"limited":false}})");
  auto imported = launcher_lib::json::parse(import({r / "Some_Game/bin/start.sh"}));
  ASSERT_TRUE(imported);
  ASSERT_TRUE((*imported).contains("ok")) << (*imported).dump();
  EXPECT_EQ((*imported)["ok"][0]["title"], "Some Game");
  // A freshly imported game has never been played, so lastPlayedAt is null.
  EXPECT_EQ((*imported)["ok"][0]["lastPlayedAt"], nullptr);
  // Known now: the next scan leaves it out, and importing it again adds nothing.
  EXPECT_EQ(call("scan_game_folders", launcher_lib::json::Value::object()),
            R"({"id":1,"ok":{"games":[],"skipped":[")" + (dir.path() / "gone").native() + R"("],"limited":false}})");
  auto again = launcher_lib::json::parse(import({r / "Some_Game/bin/start.sh"}));
  // Importing the known path again still answers with one game, so no duplicate was added.
  EXPECT_EQ((*again)["ok"].size(), 1u);
}

// An empty list and a list of 201 paths both get the same refusal; a linked path, a file outside
// the saved folders, an unsuitable file and a relative path each have their own message, and one
// missing path refuses the whole request, good path included.
TEST_F(ScanCommands, ImportRefusals) {
  const fs::path r = dir.path() / "games";
  script(r / "Good/good.sh");
  script(r / "setup.sh");
  script(dir.path() / "games2/x/other.sh");
  fs::create_symlink(r / "Good/good.sh", r / "alias.sh");
  save_settings({r});
  auto err = [](const std::string& text) { return R"({"id":1,"err":")" + text + R"("})"; };
  EXPECT_EQ(import({}), err("Select games from the scan results."));
  EXPECT_EQ(import(std::vector<fs::path>(201, r / "Good/good.sh")), err("Select games from the scan results."));
  EXPECT_EQ(import({r / "alias.sh"}), err("A game path changed. Scan the folders again before importing."));
  EXPECT_EQ(import({dir.path() / "games2/x/other.sh"}), err("This game is outside your saved folders."));
  EXPECT_EQ(import({r / "setup.sh"}), err("A game file changed. Scan the folders again."));
  EXPECT_EQ(import({r / "Good/good.sh", r / "missing.sh"}),
            err("Could not access the executable: No such file or directory (os error 2)"));
  EXPECT_EQ(import({"relative.sh"}), err("Choose a local executable."));
  // Nothing of a refused import was added.
  EXPECT_EQ(call("list_games", launcher_lib::json::Value::object()), R"({"id":1,"ok":[]})");
}

// Inner is saved before its parent, yet the title "bin" comes from Inner because it is the deepest
// saved folder containing the file.
TEST_F(ScanCommands, ImportTitlesFromTheDeepestSavedFolder) {
  const fs::path r = dir.path() / "games";
  script(r / "Inner/bin/game.sh");
  save_settings({r / "Inner", r});
  auto imported = launcher_lib::json::parse(import({r / "Inner/bin/game.sh"}));
  ASSERT_TRUE(imported);
  EXPECT_EQ((*imported)["ok"][0]["title"], "bin");
}

}  // namespace
