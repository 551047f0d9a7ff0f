// Settings and folder commands through the dispatcher, against real folders and store files.
#include <sys/file.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "compatibility.hpp"
#include "core_fixture.hpp"
#include "settings.hpp"

namespace {

namespace fs = std::filesystem;
using launcher_lib::PickerRequest;
using launcher_lib::settings::Settings;
using zova_core_test::read_text;
using zova_core_test::stat_of;
using zova_core_test::TestApp;
using zova_core_test::write_text;

// The answer body get_settings gives when no settings file exists. Answers are compared as whole
// texts, so the key order here must match the order the dispatcher writes.
const std::string defaults =
    R"({"installDirectory":null,"gameDirectories":[],"runtimeId":null,"discordPresenceEnabled":false})";

// Builds the exact text of a successful settings answer. `install` and `runtime` are raw JSON, so
// pass "null" or an already quoted string; for example settings_answer("null", {"/b"}) gives
// {"ok":{"installDirectory":null,"gameDirectories":["/b"],"runtimeId":null,"discordPresenceEnabled":false}}.
std::string settings_answer(const std::string& install, const std::vector<std::string>& games,
                            const std::string& runtime = "null", bool presence = false) {
  std::string out = R"({"ok":{"installDirectory":)" + install + R"(,"gameDirectories":[)";
  // The first folder opens with a bare quote and each later one with a comma and quote. Folder
  // texts are inserted as they are, without JSON escaping.
  for (std::size_t i = 0; i < games.size(); ++i) out += (i ? ",\"" : "\"") + games[i] + "\"";
  return out + R"(],"runtimeId":)" + runtime + R"(,"discordPresenceEnabled":)" + (presence ? "true" : "false") + "}}";
}

// Stores the given settings file text.
void store(TestApp& t, const std::string& text) { write_text(t.file("settings.json"), text); }

// Tells whether another open of settings.lock holds it. A flock belongs to an open file
// description, so this fresh open conflicts even with a lock held elsewhere in this same process.
// A missing lock file counts as not free.
bool settings_lock_is_free(TestApp& t) {
  int fd = ::open(t.file("settings.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // Closing the descriptor drops any lock taken here, so the probe leaves the lock as it found it.
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Reading without a settings file answers the defaults, but it still creates the lock file, so the
// lock is taken even for a read.
TEST(Settings, GetWithoutAFileAnswersTheDefaultsAndWritesNothing) {
  TestApp t;
  EXPECT_EQ(t.call_text("get_settings"), R"({"ok":)" + defaults + "}");
  EXPECT_FALSE(fs::exists(t.file("settings.json")));
  EXPECT_TRUE(fs::exists(t.file("settings.lock")));
}

// The unknown key "x" is skipped even though its value nests. The three keys the file leaves out
// take their defaults.
TEST(Settings, UnknownKeysAreSkippedAndMissingOnesDefault) {
  TestApp t;
  store(t, R"({"discordPresenceEnabled":true,"x":[1,{"y":null}]})");
  EXPECT_EQ(t.call_text("get_settings"), settings_answer("null", {}, "null", true));
}

// The reader's positioned texts come with the JSON layer's own reader; until it is in place these
// cases are skipped.
bool reader_has_positions() {
  // Probes whether decode reports positions. In "{} x" the x is the fourth character, so the
  // expected text names column 4.
  auto r = launcher_lib::json::decode<Settings>("{} x");
  return !r && r.error() == "trailing characters at line 1 column 4";
}

TEST(Settings, FileReadingTexts) {
  if (!reader_has_positions()) GTEST_SKIP() << "awaits the JSON reader's positioned texts";
  TestApp t;
  struct Row {
    std::string file, answer;
  };
  auto err = [](const std::string& text) {
    return *launcher_lib::json::dump(launcher_lib::json::Value{{"err", text}});
  };
  // Each file text must produce this answer byte for byte. The array form maps four elements to
  // the keys in order, so "[null,[],null,true]" only turns presence on. A duplicate unknown key
  // such as "x" is accepted, while a duplicate known key fails.
  for (const Row& r : std::vector<Row>{
           {"", err("EOF while parsing a value at line 1 column 0")},
           {"{} x", err("trailing characters at line 1 column 4")},
           {"null", err("invalid type: null, expected struct Settings at line 1 column 4")},
           {R"("x")", err("invalid type: string \"x\", expected struct Settings at line 1 column 3")},
           {"[]", err("invalid length 0, expected struct Settings with 4 elements at line 1 column 2")},
           {"[null,[],null]", err("invalid length 3, expected struct Settings with 4 elements at line 1 column 14")},
           {"[null,[],null,true]", settings_answer("null", {}, "null", true)},
           {"[null,[],null,true,5]", err("trailing characters at line 1 column 20")},
           {R"({"runtimeId":"a","runtimeId":"b"})", err("duplicate field `runtimeId` at line 1 column 28")},
           {R"({"installDirectory":null,"installDirectory":null})",
            err("duplicate field `installDirectory` at line 1 column 43")},
           {R"({"x":1,"x":2})", R"({"ok":)" + defaults + "}"},
           {R"({"discordPresenceEnabled":1})",
            err("invalid type: integer `1`, expected a boolean at line 1 column 27")},
           {R"({"gameDirectories":null})", err("invalid type: null, expected a sequence at line 1 column 23")},
           {R"({"gameDirectories":[1]})", err("invalid type: integer `1`, expected path string at line 1 column 21")},
           {"  {\n  \"runtimeId\": 5\n}", err("invalid type: integer `5`, expected a string at line 2 column 16")},
       }) {
    // The same TestApp is reused for every row, and each store replaces the previous file text.
    store(t, r.file);
    EXPECT_EQ(t.call_text("get_settings"), r.answer) << r.file;
  }
}

// The picked path goes through a symlink and holds "." and a trailing slash. What gets stored is
// games/install with all of these resolved.
TEST(Settings, ChooseInstallFolderStoresTheCanonicalPath) {
  TestApp t;
  fs::create_directories(t.root() / "games/install");
  fs::create_symlink(t.root() / "games", t.root() / "link");
  t.host.pick_path(t.root() / "link/./install/");
  std::string canonical = (t.root() / "games/install").native();
  EXPECT_EQ(t.call_text("choose_game_folder", R"({"kind":"install"})"), settings_answer('"' + canonical + '"', {}));
  ASSERT_EQ(t.host.pickers.size(), 1u);
  const PickerRequest& p = t.host.pickers[0];
  EXPECT_EQ(p.kind, PickerRequest::Kind::folder);
  EXPECT_EQ(p.title, "Choose the default game install folder");
  EXPECT_FALSE(p.start_directory);
  EXPECT_TRUE(p.filters.empty());

  // A second choice replaces the first.
  fs::create_directories(t.root() / "other");
  // For kind install, a second pick replaces the stored folder instead of adding one.
  t.host.pick_path(t.root() / "other");
  EXPECT_EQ(t.call_text("choose_game_folder", R"({"kind":"install"})"),
            settings_answer('"' + (t.root() / "other").native() + '"', {}));
}

// Each kind existing pick appends its folder, so a and then b end up in that order.
TEST(Settings, ChooseExistingFolderAppendsOnlyNewFolders) {
  TestApp t;
  fs::path a = t.root() / "a", b = t.root() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_symlink(a, t.root() / "to-a");
  t.host.pick_path(a);
  t.host.pick_path(b);
  t.call("choose_game_folder", {{"kind", "existing"}});
  t.call("choose_game_folder", {{"kind", "existing"}});
  EXPECT_EQ(t.host.pickers.back().title, "Choose a folder containing installed games");

  // The same folder again, through a link and written differently: unchanged list, file rewritten.
  for (fs::path again : {t.root() / "to-a", fs::path(a.native() + "//")}) {
    // The inode is compared before and after to show that the settings file is replaced by a new
    // one. This happens even when the list does not change.
    ino_t before = stat_of(t.file("settings.json")).st_ino;
    t.host.pick_path(again);
    // Both the path through "to-a" and the path with a doubled slash resolve to a. The list stays
    // {a, b} with no duplicate.
    EXPECT_EQ(t.call_text("choose_game_folder", R"({"kind":"existing"})"), settings_answer("null", {a, b}));
    EXPECT_NE(stat_of(t.file("settings.json")).st_ino, before);
  }
}

TEST(Settings, ChooseGameFolderFailures) {
  struct Case {
    std::function<launcher_lib::PickResult(const fs::path& root)> pick;
    std::string expected;
  };
  // Each case makes the picker return one bad result: the not-a-local-path failure, a relative or
  // empty path, a missing folder, a path through a regular file, a regular file, or a folder whose
  // name holds a raw byte.
  std::vector<Case> cases{
      {[](const fs::path&) { return std::unexpected(std::string(launcher_lib::not_a_local_path)); },
       R"({"err":"URL is not a valid path"})"},
      {[](const fs::path&) { return std::optional<fs::path>("relative/games"); },
       R"({"err":"Choose an absolute folder path."})"},
      {[](const fs::path&) { return std::optional<fs::path>(""); }, R"({"err":"Choose an absolute folder path."})"},
      {[](const fs::path& root) { return std::optional<fs::path>(root / "missing"); },
       R"x({"err":"Could not access the folder: No such file or directory (os error 2)"})x"},
      {[](const fs::path& root) {
         // "file/sub" fails with ENOTDIR because "file" is a regular file. The OS text is passed
         // through with its error number.
         write_text(root / "file", "x");
         return std::optional<fs::path>(root / "file/sub");
       },
       R"x({"err":"Could not access the folder: Not a directory (os error 20)"})x"},
      {[](const fs::path& root) {
         write_text(root / "plain", "x");
         return std::optional<fs::path>(root / "plain");
       },
       R"({"err":"Choose a folder with a valid path."})"},
      {[](const fs::path& root) {
         fs::create_directories(root / "bad\xff");
         return std::optional<fs::path>(root / "bad\xff");
       },
       R"({"err":"Choose a folder with a valid path."})"},
  };
  // Each case gets a fresh TestApp, so the check that no settings file was written is not affected
  // by earlier cases.
  for (const auto& c : cases) {
    TestApp t;
    // The picker callback captures `c` and `t` by reference. It runs inside call_text, while both
    // are still alive.
    t.host.pick_with([&](const PickerRequest&) { return c.pick(t.root()); });
    EXPECT_EQ(t.call_text("choose_game_folder", R"({"kind":"existing"})"), c.expected);
    EXPECT_FALSE(fs::exists(t.file("settings.json")));
  }
}

// No path is queued, so the picker is treated as cancelled. The answer is ok null, and the data
// folder is not even created, so nothing is locked or written before the picker returns.
TEST(Settings, CancelledPickerAnswersNullAndTouchesNothing) {
  TestApp t;
  EXPECT_EQ(t.call_text("choose_game_folder", R"({"kind":"install"})"), R"({"ok":null})");
  EXPECT_FALSE(fs::exists(t.data_dir()));
}

TEST(Settings, NoLockIsHeldWhileThePickerIsOpen) {
  TestApp t;
  fs::create_directories(t.root() / "games");
  // This callback runs while choose_game_folder waits on the picker. If the command held the
  // settings lock here, the nested command would block on it, and settings_lock_is_free would
  // return false.
  t.host.pick_with([&](const PickerRequest&) -> launcher_lib::PickResult {
    // Another settings command completes while the picker is open...
    EXPECT_EQ(t.call_text("set_discord_presence", R"({"enabled":true})"), settings_answer("null", {}, "null", true));
    EXPECT_TRUE(settings_lock_is_free(t));
    return std::optional<fs::path>(t.root() / "games");
  });
  // ...and the choice is applied to the settings as they are when it closes.
  EXPECT_EQ(t.call_text("choose_game_folder", R"({"kind":"existing"})"),
            settings_answer("null", {(t.root() / "games").native()}, "null", true));
}

TEST(Settings, RemoveGameFolder) {
  TestApp t;
  fs::create_directories(t.root() / "real");
  fs::create_symlink(t.root() / "real", t.root() / "link");
  const std::string real = (t.root() / "real").native();
  // Stores settings in which `real` appears twice. This shows that a removal drops every matching
  // entry.
  auto stored = [&] {
    store(t, R"({"installDirectory":"/inst","gameDirectories":[")" + real + R"(","/b",")" + real +
                 R"(","/c"],"runtimeId":"w","discordPresenceEnabled":true})");
  };
  struct Case {
    std::string args, expected;
  };
  // Kind install clears installDirectory whatever the path says. Kind existing with no path or a
  // null path changes nothing. Matching normalizes slashes and "." segments, so "real/" removes
  // both copies and "//b/./" removes "/b". Matching does not follow links and is case sensitive,
  // so the link path and "/B" match nothing.
  std::vector<Case> cases{
      {R"({"kind":"install","path":"/b"})", settings_answer("null", {real, "/b", real, "/c"}, "\"w\"", true)},
      {R"({"kind":"existing"})", settings_answer("\"/inst\"", {real, "/b", real, "/c"}, "\"w\"", true)},
      {R"({"kind":"existing","path":null})", settings_answer("\"/inst\"", {real, "/b", real, "/c"}, "\"w\"", true)},
      {R"({"kind":"existing","path":")" + real + R"(/"})", settings_answer("\"/inst\"", {"/b", "/c"}, "\"w\"", true)},
      {R"({"kind":"existing","path":"//b/./"})", settings_answer("\"/inst\"", {real, real, "/c"}, "\"w\"", true)},
      {R"({"kind":"existing","path":")" + (t.root() / "link").native() + R"("})",
       settings_answer("\"/inst\"", {real, "/b", real, "/c"}, "\"w\"", true)},
      {R"({"kind":"existing","path":"/B"})", settings_answer("\"/inst\"", {real, "/b", real, "/c"}, "\"w\"", true)},
  };
  for (const auto& c : cases) {
    stored();
    ino_t before = stat_of(t.file("settings.json")).st_ino;
    EXPECT_EQ(t.call_text("remove_game_folder", c.args), c.expected) << c.args;
    // The settings file is written again on every call, including the calls that change nothing.
    EXPECT_NE(stat_of(t.file("settings.json")).st_ino, before) << c.args;  // always rewritten
  }
}

TEST(Settings, RemoveWithoutAFileCreatesIt) {
  TestApp t;
  // With no file, the defaults are written out. The file text is indented by two spaces and has no
  // trailing newline.
  EXPECT_EQ(t.call_text("remove_game_folder", R"({"kind":"existing"})"), R"({"ok":)" + defaults + "}");
  EXPECT_EQ(read_text(t.file("settings.json")),
            "{\n  \"installDirectory\": null,\n  \"gameDirectories\": [],\n  \"runtimeId\": null,\n"
            "  \"discordPresenceEnabled\": false\n}");
}

TEST(Settings, CompatibilityRuntimeMustBeDetectedAndAvailable) {
  TestApp t;
  // Each id is refused, and no settings file gets created.
  for (const char* id : {R"("")", R"("wine-system")", R"("no such runtime")"}) {
    EXPECT_EQ(t.call_text("set_compatibility_runtime", std::string(R"({"runtimeId":)") + id + "}"),
              R"({"err":"Choose an available compatibility runtime."})");
    EXPECT_FALSE(fs::exists(t.file("settings.json")));
  }
  store(t, R"({"runtimeId":"old"})");
  EXPECT_EQ(t.call_text("set_compatibility_runtime", R"({"runtimeId":"gone"})"),
            R"({"err":"Choose an available compatibility runtime."})");
  // A refused id leaves the existing file exactly as it was, including its short form.
  EXPECT_EQ(read_text(t.file("settings.json")), R"({"runtimeId":"old"})");
  // A null runtimeId and a missing runtimeId both clear the runtime. The file only held runtimeId,
  // so the answer is the defaults.
  for (const char* args : {R"({"runtimeId":null})", "{}"}) {
    store(t, R"({"runtimeId":"old"})");
    EXPECT_EQ(t.call_text("set_compatibility_runtime", args), R"({"ok":)" + defaults + "}");
  }
}

TEST(Settings, CompatibilityRuntimeWithDetectedRuntimes) {
  TestApp t;
  auto script = [](const fs::path& p) {
    write_text(p, "#!/bin/sh\n");
    fs::permissions(p, fs::perms::owner_all);
  };
  fs::path bin = t.root() / "bin";
  script(bin / "wine");
  // A Proton build is detected from Steam's compatibilitytools.d folder beside the data folder.
  // wine is found through PATH, which is set to `bin` alone.
  script(t.data_dir().parent_path() / "Steam/compatibilitytools.d/GE-Proton9/proton");
  t.app.env.set("PATH", bin.native());
  auto ids = [&](const std::string& kind) {
    std::vector<launcher_lib::compatibility::Runtime> found;
    for (auto& r : launcher_lib::compatibility::detect_compatibility(t.app.env).items)
      if (r.kind == kind) found.push_back(r);
    return found;
  };
  auto wine = ids("wine"), proton = ids("proton");
  ASSERT_EQ(wine.size(), 1u);
  ASSERT_EQ(proton.size(), 1u);
  auto set = [&](const std::string& id) {
    return t.call_text("set_compatibility_runtime", launcher_lib::json::Value{{"runtimeId", id}}.dump());
  };
  EXPECT_EQ(set(wine[0].id), settings_answer("null", {}, launcher_lib::json::Value(wine[0].id).dump()));
  if (!proton[0].available) {  // no umu-run on this machine: a Proton build is not available
    EXPECT_EQ(set(proton[0].id), R"({"err":"Choose an available compatibility runtime."})");
    EXPECT_NE(read_text(t.file("settings.json")).find(wine[0].id), std::string::npos) << "unchanged";
  }
  // Once umu-run exists, setting the Proton id succeeds. This holds even though `proton` was found
  // unavailable before, because availability is checked again when the command runs.
  script(bin / "umu-run");
  EXPECT_EQ(set(proton[0].id), settings_answer("null", {}, launcher_lib::json::Value(proton[0].id).dump()));
  // Ids are compared exactly, so a trailing space is refused.
  EXPECT_EQ(set(proton[0].id + " "), R"({"err":"Choose an available compatibility runtime."})") << "byte for byte";
}

TEST(Settings, PresenceIsConfiguredOnlyAfterTheLockIsReleased) {
  TestApp t;
  // Holding the presence mutex makes set_discord_presence block when it configures presence. This
  // shows what it has already done by that point.
  std::unique_lock presence(t.app.discord.state_mutex);  // the spy: configure waits for it
  std::string answer;
  std::thread command([&] { answer = t.call_text("set_discord_presence", R"({"enabled":true})"); });
  // The settings are saved and the lock is free while configure still waits on the presence state.
  bool saved_and_free = false;
  // Polls for up to about five seconds. It waits until the saved file shows presence on and the
  // settings lock is free, both while configure is still blocked.
  for (int i = 0; i < 500 && !saved_and_free; ++i) {
    saved_and_free = read_text(t.file("settings.json")).find("\"discordPresenceEnabled\": true") != std::string::npos &&
                     settings_lock_is_free(t);
    if (!saved_and_free) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(saved_and_free);
  // Presence has not been configured yet, so the save and the lock release both came first.
  EXPECT_FALSE(t.app.discord.state.enabled);
  presence.unlock();
  command.join();
  EXPECT_EQ(answer, settings_answer("null", {}, "null", true));
  std::lock_guard check(t.app.discord.state_mutex);
  EXPECT_TRUE(t.app.discord.state.enabled);
}

TEST(Settings, ADamagedFileFailsEveryCommandAndIsKept) {
  TestApp t;
  // An unterminated array makes a file that cannot be read.
  const std::string damaged = R"({"runtimeId":"a","gameDirectories":[)";
  store(t, damaged);
  ino_t inode = stat_of(t.file("settings.json")).st_ino;
  // The expected failure text comes from the same decoder. This way the test does not depend on
  // the reader's exact wording.
  auto reader_text = launcher_lib::json::decode<Settings>(damaged);
  ASSERT_FALSE(reader_text);
  const std::string expected = *launcher_lib::json::dump(launcher_lib::json::Value{{"err", reader_text.error()}});
  {
    std::lock_guard lock(t.app.discord.state_mutex);
    // Presence is set on beforehand, so the test can detect whether set_discord_presence changed
    // it despite failing.
    t.app.discord.state.enabled = true;
  }
  fs::create_directories(t.root() / "games");
  t.host.pick_path(t.root() / "games");
  for (auto [cmd, args] : std::vector<std::pair<std::string, std::string>>{
           {"get_settings", "{}"},
           {"choose_game_folder", R"({"kind":"existing"})"},
           {"remove_game_folder", R"({"kind":"install"})"},
           {"set_compatibility_runtime", R"({"runtimeId":null})"},
           {"set_discord_presence", R"({"enabled":false})"},
       })
    EXPECT_EQ(t.call_text(cmd, args), expected) << cmd;
  // choose_game_folder opens its picker before reading the file, so the picker opened exactly
  // once. The other commands never reached the point of using it.
  EXPECT_EQ(t.host.pickers.size(), 1u);  // the picker opened first
  EXPECT_EQ(read_text(t.file("settings.json")), damaged);
  // The damaged file keeps both its text and its inode, so no command replaced it.
  EXPECT_EQ(stat_of(t.file("settings.json")).st_ino, inode);
  std::lock_guard lock(t.app.discord.state_mutex);
  EXPECT_TRUE(t.app.discord.state.enabled);
}

}  // namespace
