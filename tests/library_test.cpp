// Library records, checks, edits and the picker import, against real files.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "library.hpp"
#include "storage.hpp"

namespace {

namespace fs = std::filesystem;
using launcher_lib::PickerRequest;
using launcher_lib::library::Games;
using zova_core_test::read_text;
using zova_core_test::stat_of;
using zova_core_test::TestApp;
using zova_core_test::write_text;

// Writes a shell script that exits 0 and sets its mode bits. The default makes it
// owner-executable; passing only read and write gives a script that exists but has no execute bit,
// as plain.sh below.
fs::path make_script(const fs::path& p, fs::perms perms = fs::perms::owner_all) {
  write_text(p, "#!/bin/sh\nexit 0\n");
  fs::permissions(p, perms);
  return p;
}

// A 68-byte Windows program: "MZ", the PE header offset at 0x3C, "PE\0\0" where it points.
fs::path make_pe(const fs::path& p, std::uint32_t offset = 64, std::uint32_t pe_at = 64) {
  std::string bytes(68, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  // Stores the header offset little-endian in bytes 60 to 63. With the default 64, those bytes are
  // 0x40, 0, 0, 0, and the signature then fills bytes 64 to 67, the exact end of the buffer.
  for (int i = 0; i < 4; ++i) bytes[60 + i] = static_cast<char>((offset >> (8 * i)) & 0xff);
  // Writes the signature only where it fits. far.exe passes 4096, and 4100 is more than 68, so its
  // offset points past the end of the file. low.exe puts the signature at 0x20, inside the first
  // 64 bytes.
  if (pe_at + 4 <= bytes.size()) bytes.replace(pe_at, 4, std::string("PE\0\0", 4));
  write_text(p, bytes);
  // Leaves every execute bit off, so the rows below that accept .exe names pass on name and
  // contents alone, while plain.sh fails for its missing bit.
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
  return p;
}

// A failed answer records a test failure with its error JSON and returns an empty list, so a size
// assertion fails instead of reading the error as games.
Games games_of(const launcher_lib::Answer& a) {
  EXPECT_TRUE(a) << (a ? "" : a.error().dump());
  if (!a) return {};
  return *launcher_lib::json::from_value<Games>(*a);
}

TEST(Library, ExecutableChecks) {
  zova_test::TempDir d;
  const fs::path r = d.path();
  fs::create_directories(r / "folder");
  make_script(r / "run.sh");
  // A symlink is expected to resolve to its target, so the link row gets run.sh's canonical path.
  fs::create_symlink(r / "run.sh", r / "link");
  make_script(r / "plain.sh", fs::perms::owner_read | fs::perms::owner_write);
  make_pe(r / "GAME.EXE");
  make_pe(r / "low.exe", 0x20, 0x20);
  make_pe(r / "far.exe", 4096, 4096);
  // By the rows below, ".exe" and "game.ex" are rejected, while "..exe" and the upper-case
  // GAME.EXE pass, and so does the stretched extension check.
  make_pe(r / ".exe");
  make_pe(r / "game.exe.bak");
  make_pe(r / "game.ex");
  make_pe(r / "..exe");
  struct Row {
    fs::path path;
    std::string expected;  // "=" + canonical path, or the failure text
  };
  for (const Row& row : std::vector<Row>{
           {r / "run.sh", "=" + (r / "run.sh").native()},
           {r / "link", "=" + (r / "run.sh").native()},
           {r / "folder/../run.sh", "=" + (r / "run.sh").native()},
           {r / "GAME.EXE", "=" + (r / "GAME.EXE").native()},
           {r / "..exe", "=" + (r / "..exe").native()},
           {"relative/run.sh", "Choose a local executable."},
           {r / "missing", "Could not access the executable: No such file or directory (os error 2)"},
           {r / "folder", "Choose an executable file with a valid path."},
           {r / "plain.sh", "The selected file is not executable."},
           {r / "low.exe", "The selected file is not executable."},
           {r / "far.exe", "The selected file is not executable."},
           {r / ".exe", "The selected file is not executable."},
           {r / "game.exe.bak", "The selected file is not executable."},
           {r / "game.ex", "The selected file is not executable."},
       }) {
    auto e = launcher_lib::library::executable_path(row.path);
    // Successes are prefixed with "=", so a returned path can never compare equal to a failure
    // message.
    EXPECT_EQ(e ? "=" + e->native() : e.error(), row.expected) << row.path;
  }
}

// Title length is counted in characters, not bytes: 100 four-byte characters (400 bytes) pass, and
// 101 fail.
TEST(Library, TitleAndCatalogChecks) {
  const std::string four_bytes = "\xF0\x9F\x8E\xAE";  // one character
  std::string hundred, hundred_one;
  for (int i = 0; i < 100; ++i) hundred += four_bytes;
  hundred_one = hundred + four_bytes;
  const std::string title_text = "Enter a game title between 1 and 100 characters.";
  const std::string catalog_text = "Invalid catalog game ID.";
  struct Row {
    std::string title;
    std::optional<std::string> catalog;
    std::string expected;  // "=" + trimmed title, or the failure text
  };
  // White space is trimmed only at the ends and the inner spaces survive. When both the title and
  // the catalog id are bad, as in the empty-title row, the title error is reported. A catalog id
  // may be 500 characters but not 501. A control character fails even at the end, while a leading
  // space passes.
  for (const Row& row : std::vector<Row>{
           {"  My  Game  ", std::nullopt, "=My  Game"},
           {"\xE3\x80\x80\tGame\xC2\x85", std::nullopt, "=Game"},    // U+3000, tab, U+0085
           {"\xE2\x80\x8BGame", std::nullopt, "=\xE2\x80\x8BGame"},  // U+200B is not white space
           {hundred, std::nullopt, "=" + hundred},
           {hundred_one, std::nullopt, title_text},
           {"   ", std::nullopt, title_text},
           {"", std::string(""), title_text},
           {"Game", std::string(""), catalog_text},
           {"Game", std::string(500, 'x'), "=Game"},
           {"Game", std::string(501, 'x'), catalog_text},
           {"Game", std::string("steam:1\t"), catalog_text},
           {"Game", std::string("a\xC2\x85"), catalog_text},
           {"Game", std::string(" steam:1"), "=Game"},
       }) {
    auto t = launcher_lib::library::validated_title(row.title, row.catalog);
    // Only the title comes back. The row with " steam:1" shows the catalog id is accepted without
    // this call reporting whether it is trimmed.
    EXPECT_EQ(t ? "=" + *t : t.error(), row.expected) << row.title;
  }
}

TEST(Library, ImportThroughThePickerAndTheWrittenForm) {
  TestApp t;
  // The picker hands back a symlink, and the stored executable is the resolved games/run.sh path.
  fs::path exe = make_script(t.root() / "games/run.sh");
  fs::create_symlink(exe, t.root() / "alias");
  t.host.pick_path(t.root() / "alias");
  auto added = games_of(t.call("import_game", {{"title", "  Quest  "}, {"catalogId", "steam:42"}}));
  ASSERT_EQ(added.size(), 1u);
  // The id must be a lower-case version-4 UUID: a 4 opens the third group and 8, 9, a or b opens
  // the fourth.
  EXPECT_TRUE(
      std::regex_match(added[0].id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  ASSERT_EQ(t.host.pickers.size(), 1u);
  EXPECT_EQ(t.host.pickers[0].kind, PickerRequest::Kind::file);
  EXPECT_EQ(t.host.pickers[0].title, "Choose the installed game executable");
  EXPECT_TRUE(t.host.pickers[0].filters.empty());
  // The whole file is compared, so key order, two-space indent, null lastPlayedAt, false favorite,
  // empty collections and the missing final newline are all fixed.
  EXPECT_EQ(read_text(t.file("library.json")),
            "[\n  {\n    \"id\": \"" + added[0].id + "\",\n    \"title\": \"Quest\",\n    \"executable\": \"" +
                exe.native() +
                "\",\n    \"catalogId\": \"steam:42\",\n    \"lastPlayedAt\": null,\n    \"favorite\": false,\n"
                "    \"collections\": []\n  }\n]");

  // The same file again under another spelling.
  t.host.pick_path(t.root() / "games/../games/./run.sh");
  // This spelling resolves to the path already stored, so it is refused as a duplicate.
  EXPECT_EQ(t.call_text("import_game", R"({"title":"Again"})"),
            R"({"err":"That executable is already in your library."})");
  // Cancelled: null, nothing written.
  ino_t inode = stat_of(t.file("library.json")).st_ino;
  EXPECT_EQ(t.call_text("import_game", R"({"title":"Again"})"), R"({"ok":null})");
  EXPECT_EQ(stat_of(t.file("library.json")).st_ino, inode);
  // A game without a catalog id is written without the key.
  t.host.pick_path(make_script(t.root() / "games/other.sh"));
  t.call("import_game", {{"title", "Other"}});
  // The search starts at "Other" because Quest's earlier entry still holds a catalogId.
  EXPECT_EQ(read_text(t.file("library.json")).find("\"catalogId\"", read_text(t.file("library.json")).find("Other")),
            std::string::npos);
}

TEST(Library, ImportStartFolderIsOnlyEverASavedFolder) {
  TestApp t;
  fs::path a = t.root() / "a", b = t.root() / "b", inst = t.root() / "inst";
  fs::create_directories(b);
  fs::create_directories(inst);
  // a is listed first but never created, b exists, and inst is only the install directory.
  write_text(t.file("settings.json"), R"({"installDirectory":")" + inst.native() + R"(","gameDirectories":[")" +
                                          a.native() + R"(",")" + b.native() + R"("]})");
  struct Row {
    std::optional<std::string> start;
    std::optional<fs::path> expected;
  };
  for (const Row& row : std::vector<Row>{
           {std::nullopt, b},                       // the first saved folder that exists
           {inst.native() + "/", inst},             // given, saved (compared as paths) and existing
           {a.native(), b},                         // saved but missing
           {(t.root() / "elsewhere").native(), b},  // never a folder that is not saved
       }) {
    launcher_lib::json::Value args{{"title", "T"}};
    if (row.start) args["startDirectory"] = *row.start;
    // No path is queued, so each picker is cancelled and answers null. Only the start folder each
    // request carried is checked.
    EXPECT_EQ(t.call_text("import_game", args.dump()), R"({"ok":null})");
    EXPECT_EQ(t.host.pickers.back().start_directory, row.expected) << row.start.value_or("(none)");
  }
  // Once b and inst are gone, no saved folder exists, and the picker gets no start folder at all.
  fs::remove(b);
  fs::remove(inst);
  t.call("import_game", {{"title", "T"}});
  EXPECT_FALSE(t.host.pickers.back().start_directory);
}

TEST(Library, NoLockIsHeldWhileTheImportPickerIsOpen) {
  TestApp t;
  fs::path exe = make_script(t.root() / "run.sh");
  write_text(t.file("library.json"), R"([{"id":"a","title":"A","executable":"/a"}])");
  // The callback runs while import_game waits on the picker. A nested remove_game must still
  // answer, so the import holds no library lock until the picker returns.
  t.host.pick_with([&](const PickerRequest&) -> launcher_lib::PickResult {
    // Other library commands go on while the picker is open...
    EXPECT_EQ(t.call_text("remove_game", R"({"id":"a"})"), R"({"ok":[]})");
    return std::optional<fs::path>(exe);
  });
  // ...and the game is added to the library as it is when the picker closes.
  Games g = games_of(t.call("import_game", {{"title", "B"}}));
  // Only B is left, so the import read the library after the picker closed and did not write back
  // the copy that still held A.
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].title, "B");
}

TEST(Library, AddChecksComeBeforeTheDataFolder) {
  TestApp t;
  auto r = launcher_lib::library::add_game(t.app.env, "", std::nullopt, t.root() / "missing");
  EXPECT_EQ(r.error(), "Enter a game title between 1 and 100 characters.");
  r = launcher_lib::library::add_game(t.app.env, "T", std::nullopt, t.root() / "missing");
  EXPECT_EQ(r.error(), "Could not access the executable: No such file or directory (os error 2)");
  // Both checks fail before the data folder is created, so a bad add leaves no folder behind.
  EXPECT_FALSE(fs::exists(t.data_dir()));
}

TEST(Library, EditsRewriteRemovalsOfUnknownIdsDoNot) {
  TestApp t;
  write_text(t.file("library.json"),
             R"([{"id":"a","title":"A","executable":"/a","catalogId":"c","extra":1},)"
             R"({"id":"b","title":"B","executable":"/b"},{"id":"a","title":"A2","executable":"/a2"}])");
  auto inode = [&] { return stat_of(t.file("library.json")).st_ino; };

  ino_t before = inode();
  // Removing an unknown id still answers ok with the list, but the file is not rewritten.
  EXPECT_EQ(t.call_text("remove_game", R"({"id":"zzz"})").substr(0, 7), R"({"ok":[)");
  EXPECT_EQ(inode(), before) << "nothing removed, nothing written";
  EXPECT_EQ(t.call_text("edit_game", R"({"id":"zzz","title":"X"})"),
            R"({"err":"This game is no longer in your library."})");
  EXPECT_EQ(inode(), before);

  // Setting favorite to its current value still replaces the file, and the rewrite drops keys the
  // game record does not know.
  Games g = games_of(t.call("set_game_favorite", {{"id", "b"}, {"favorite", false}}));
  EXPECT_NE(inode(), before) << "an unchanged value is written too";
  EXPECT_EQ(read_text(t.file("library.json")).find("extra"), std::string::npos) << "unknown keys are dropped";
  ASSERT_EQ(g.size(), 3u);

  g = games_of(t.call("edit_game", {{"id", "a"}, {"title", "  New  "}}));
  EXPECT_EQ(g[0].title, "New");
  // An edit sets the catalog id to exactly what was sent, so leaving it out clears the stored one.
  EXPECT_FALSE(g[0].catalogId) << "an absent catalog id removes it";
  EXPECT_EQ(g[2].title, "A2") << "only the first game with the id";
  g = games_of(t.call("edit_game", {{"id", "a"}, {"title", "New"}, {"catalogId", "steam:7"}}));
  EXPECT_EQ(g[0].catalogId, "steam:7");

  g = games_of(t.call("remove_game", {{"id", "a"}}));
  ASSERT_EQ(g.size(), 1u) << "every game with the id goes";
  EXPECT_EQ(g[0].id, "b");
}

TEST(Library, Collections) {
  TestApp t;
  write_text(t.file("library.json"), R"([{"id":"a","title":"A","executable":"/a","collections":["Old"]}])");
  const std::string count_text = R"({"err":"A game can belong to up to 24 collections."})";
  const std::string name_text = R"({"err":"Use a collection name between 1 and 40 characters."})";
  struct Row {
    std::vector<std::string> sent;
    std::string expected;  // the stored list as JSON, or the failure answer
  };
  std::vector<std::string> many(25, "RPG");
  // Names are trimmed, and duplicates are dropped without regard to case, keeping the first
  // spelling; the Greek row shows final sigma folds too. Twenty-four copies of "x" collapse to one
  // entry, but 25 copies of "RPG" fail, so the count is checked before duplicates go. One blank or
  // over-long name, or a control character, fails the whole list.
  for (const Row& row : std::vector<Row>{
           {{" RPG ", "rpg", "Co-op"}, R"(["RPG","Co-op"])"},
           {{"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"}, "[\"\xCE\xA3\xCE\x91\xCE\xA3\"]"},  // ΣΑΣ, σας
           {{}, "[]"},
           {std::vector<std::string>(24, "x"), R"(["x"])"},
           {many, count_text},
           {{"Valid", "  "}, name_text},
           {{std::string(41, 'x')}, name_text},
           {{std::string(40, 'x')}, "[\"" + std::string(40, 'x') + "\"]"},
           {{"a\x7f"}, name_text},
       }) {
    std::string before = read_text(t.file("library.json"));
    std::string answer =
        t.call_text("set_game_collections", launcher_lib::json::Value{{"id", "a"}, {"collections", row.sent}}.dump());
    // A refused list must leave the file byte-for-byte as it was.
    if (row.expected.starts_with("{\"err\"")) {
      EXPECT_EQ(answer, row.expected);
      EXPECT_EQ(read_text(t.file("library.json")), before);
    } else {
      EXPECT_NE(answer.find("\"collections\":" + row.expected), std::string::npos) << answer;
    }
  }
}

TEST(Library, ScannedGamesAddOnlyNewPaths) {
  TestApp t;
  write_text(t.file("library.json"), R"([{"id":"a","title":"A","executable":"/games/a/run"}])");
  ino_t before = stat_of(t.file("library.json")).st_ino;
  // Scanned paths are compared in normal form, so the doubled slash and "./" match the stored
  // path, and nothing is written.
  auto same = launcher_lib::library::add_scanned_games(t.app.env, {{"A again", "/games//a/./run"}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->size(), 1u);
  EXPECT_EQ(stat_of(t.file("library.json")).st_ino, before) << "nothing new, nothing written";
  auto added = launcher_lib::library::add_scanned_games(
      t.app.env, {{"B", "/games/b/run"}, {"B twice", "/games/b/run/"}, {"C", "/games/c/run"}});
  ASSERT_TRUE(added);
  ASSERT_EQ(added->size(), 3u);
  EXPECT_EQ((*added)[1].title, "B");
  EXPECT_EQ((*added)[2].title, "C");
  EXPECT_FALSE((*added)[1].favorite);
}

TEST(Library, AFailedWriteKeepsTheLibrary) {
  TestApp t;
  const std::string text = R"([{"id":"a","title":"A","executable":"/a"}])";
  write_text(t.file("library.json"), text);
  // The hook makes the step before the rename report ENOSPC. It is reset right after the call so
  // later tests write normally.
  launcher_lib::storage::detail::before_rename = [](const fs::path&) { return ENOSPC; };
  std::string answer = t.call_text("set_game_favorite", R"({"id":"a","favorite":true})");
  launcher_lib::storage::detail::before_rename = nullptr;
  EXPECT_EQ(answer, R"x({"err":"failed to persist temporary file: No space left on device (os error 28)"})x");
  EXPECT_EQ(read_text(t.file("library.json")), text);
  // The failed write must also remove its temporary file from the data folder.
  EXPECT_TRUE(zova_core_test::temp_files(t.data_dir()).empty());
}

// `list_games` keeps its last answer while the file is unchanged; every kind of change shows.
TEST(Library, TheListAnswerFollowsTheFile) {
  TestApp t;
  const fs::path file = t.file("library.json");
  // Every version has the same length and differs in one letter, so the size alone can never show
  // a change.
  auto library = [](char letter) {
    return std::string(R"([{"id":"a","title":")") + letter + R"(","executable":"/a"}])";
  };
  // Returns the first letter of the first title, or the whole answer when it holds no title, such
  // as an error.
  auto listed_title = [&] {
    std::string answer = t.call_text("list_games");
    auto at = answer.find("\"title\":\"");
    return at == std::string::npos ? answer : answer.substr(at + 9, 1);
  };
  // Old enough for the answer to be kept: file times only move once a clock tick.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(120)); };

  struct Outside {
    const char* name;
    std::function<void(const std::string&)> write;
  };
  for (const Outside& outside : std::vector<Outside>{
           {"rewritten in place", [&](const std::string& text) { write_text(file, text); }},
           {"rewritten in place, modification time put back",
            [&](const std::string& text) {
              // Putting back the access and modification times leaves size and modification time
              // as they were, so the change has to show some other way.
              struct stat before = stat_of(file);
              write_text(file, text);
              timespec times[2] = {before.st_atim, before.st_mtim};
              ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
            }},
           {"replaced by another file",
            [&](const std::string& text) {
              write_text(t.file("other.json"), text);
              // The rename gives the path a new inode with the same size.
              fs::rename(t.file("other.json"), file);
            }},
       }) {
    write_text(file, library('A'));
    settle();
    EXPECT_EQ(listed_title(), "A") << outside.name;
    // The second call may be served from the kept answer.
    EXPECT_EQ(listed_title(), "A") << outside.name;
    outside.write(library('B'));
    // The new content must show at once, before any settle.
    EXPECT_EQ(listed_title(), "B") << outside.name << ": same size, other content";
    settle();
    EXPECT_EQ(listed_title(), "B") << outside.name;
  }

  // Our own writes, right after a kept answer and some time after.
  settle();
  EXPECT_EQ(listed_title(), "B");
  // The command's own write must show on the next list, even straight after a kept answer.
  t.call_text("edit_game", R"({"id":"a","title":"C"})");
  EXPECT_EQ(listed_title(), "C");
  settle();
  EXPECT_EQ(listed_title(), "C");
  t.call_text("edit_game", R"({"id":"a","title":"D"})");
  EXPECT_EQ(listed_title(), "D");

  fs::remove(file);
  // A missing file lists as an empty library instead of failing.
  EXPECT_EQ(t.call_text("list_games"), R"({"ok":[]})") << "a removed file is the empty library";
  write_text(file, "[");
  // A damaged file fails again, so no earlier answer hides it.
  EXPECT_EQ(t.call_text("list_games").substr(0, 7), R"({"err":)") << "a damaged file fails again";
}

}  // namespace
