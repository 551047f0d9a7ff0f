/*
 * Runs the launcher's archive commands (prepare, install and cancel of a game archive) through a
 * headless process, then checks the disk-space and leftover-folder rules directly against the
 * install library. The Launcher fixture builds a payload, packs it into ZIP, password ZIP, TAR.GZ
 * and TAR-with-link archives, points settings.json at an install folder and sends one JSON request
 * per call with a fresh id. Each test reads the reply and then looks at the install folder:
 * staging folders start with ".zova-archive-" and finished games with "ZOVA-". The disk tests feed
 * extraction a fake free-space hook, mount a small file system, or hold a staging folder's lock
 * from a forked child.
 */
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "archive/formats.hpp"
#include "archive_fixtures.hpp"
#include "archive_install.hpp"
#include "headless_driver.hpp"
#include "rar5_writer.hpp"
#include "support/json.hpp"

namespace {

namespace ai = launcher_lib::archive_install;

using namespace zova_test;
using namespace zova_test::archives;
using launcher_lib::json::Value;

// A launcher with an install folder and a few archives.
struct Launcher {
  // Declared before install and archives because both are initialized from files.path(), and
  // members are initialized in declaration order.
  TempDir files;
  fs::path install = files.path() / "install";
  fs::path archives = files.path() / "archives";
  Headless h;
  // Increases with every call, so each request carries a different id.
  int next_id = 1;

  // with_settings = false leaves settings.json unwritten, so the "choose a default install folder"
  // check can be reached.
  explicit Launcher(std::vector<std::string> env = {}, bool with_settings = true) : h(std::move(env)) {
    fs::create_directories(install);
    fs::create_directories(archives);
    make_payload(files.path() / "src");
    // locked.zip uses the password "secret", which the password tests rely on.
    sh(files.path() / "src", "zip -qr ../archives/game.zip Game && zip -qr -P secret ../archives/locked.zip Game");
    // game.tar.gz is packed before the symlink exists, so only links.tar holds a link, which
    // prepare refuses.
    sh(files.path() / "src",
       "tar czf ../archives/game.tar.gz Game && ln -s SuperGame Game/link && tar cf ../archives/links.tar Game");
    if (with_settings) set_install(install);
  }

  void set_install(const fs::path& folder) {
    // Overwrites the whole settings file; tests change the folder between calls and the next
    // command sees the new value.
    write_text(h.data_dir() / "settings.json", R"({"installDirectory":")" + folder.native() + "\"}");
  }

  // One call; answers {"ok": ...} or {"err": ...} without the id.
  Value call(const std::string& cmd, const Value& args) {
    Value request = {{"id", next_id++}, {"cmd", cmd}, {"args", args}};
    std::string line = h.call_raw(*launcher_lib::json::dump(request));
    // Messages other than the reply are scanned for picker requests and then cleared, so each call
    // only sees its own.
    for (const auto& other : h.others()) {
      Value o = *launcher_lib::json::parse(other);
      if (o.contains("picker")) pickers.push_back(o["picker"]);
    }
    h.others().clear();
    Value v = *launcher_lib::json::parse(line);
    // The id is dropped so replies compare directly against {"ok": ...} or {"err": ...}.
    v.erase("id");
    return v;
  }
  Value prepare(const fs::path& path, const std::string& title = "Super Game", const Value& password = nullptr) {
    // A null password means none is sent; the tests show an empty string is treated the same way.
    return call("prepare_game_archive", {{"path", path.native()}, {"title", title}, {"password", password}});
  }

  std::vector<std::string> staging_folders() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(install))
      if (e.path().filename().native().starts_with(".zova-archive-")) out.push_back(e.path().filename());
    return out;
  }
  std::vector<fs::path> game_folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(install))
      if (e.path().filename().native().starts_with("ZOVA-")) out.push_back(e.path());
    return out;
  }

  // Collects pickers across all calls and is never cleared, so its size counts every picker shown
  // so far.
  std::vector<Value> pickers;
};

Value err(const std::string& text) { return {{"err", text}}; }

TEST(ArchiveCommands, PrepareChecksComeFirst) {
  Launcher l({}, false);
  EXPECT_EQ(l.prepare(l.archives / "game.zip", "   "), err("Enter a game title between 1 and 100 characters."));
  // No path would normally open a picker, but the install-folder check answers first, so no picker
  // is shown.
  EXPECT_EQ(l.call("prepare_game_archive", {{"title", "Game"}}),
            err("Choose a default install folder in Profile → Settings first."));
  // A folder that does not exist answers with the OS error text.
  l.set_install(l.install / "gone");
  EXPECT_EQ(l.call("prepare_game_archive", {{"title", "Game"}}),
            err("Could not access the folder: No such file or directory (os error 2)"));
  EXPECT_TRUE(l.pickers.empty());
  l.set_install(l.install);
  // Once the folder is valid, archive errors come back wrapped in the extraction text, and no
  // staging folder is left.
  EXPECT_EQ(l.prepare(l.archives / "links.tar"),
            err("Could not extract the archive: Archive links and special files are unsupported."));
  EXPECT_EQ(l.prepare(l.archives / "game.gz"),
            err("Could not extract the archive: Could not open the archive: No such file or directory (os error 2)"));
  EXPECT_TRUE(l.staging_folders().empty());
}

TEST(ArchiveCommands, PickerAndPasswordObjects) {
  // Three picker answers used in order by the next three path-less calls: null (cancel), a missing
  // file, and a URI object.
  Launcher l({"ZOVA_HEADLESS_PICKS=[null, \"" + (fs::path(ZOVA_SOURCE_DIR) / "none").native() +
              "\", {\"uri\": \"https://example.com/game.zip\"}]"});
  // A cancelled picker answers ok with null and stages nothing.
  EXPECT_EQ(l.call("prepare_game_archive", {{"title", "Game"}}), Value({{"ok", nullptr}}));
  ASSERT_EQ(l.pickers.size(), 1u);
  EXPECT_EQ(l.pickers[0]["title"], "Choose a game archive");
  EXPECT_EQ(l.pickers[0]["startDirectory"], nullptr);
  EXPECT_EQ(l.pickers[0]["filters"],
            Value::parse(R"([{"name":"Game archives","extensions":["rar","zip","7z","tar","gz","tgz"]}])"));
  EXPECT_EQ(l.call("prepare_game_archive", {{"title", "Game"}}),
            err("Could not extract the archive: Could not open the archive: No such file or directory (os error 2)"));
  EXPECT_EQ(l.call("prepare_game_archive", {{"title", "Game"}}), err("URL is not a valid path"));
  EXPECT_EQ(l.pickers.size(), 3u);

  // the path comes back as sent, not resolved
  fs::path link = l.files.path() / "via-link.zip";
  fs::create_symlink(l.archives / "locked.zip", link);
  // The error echoes the path as sent, the symlink, not its target.
  Value required = {{"err", {{"code", "passwordRequired"}, {"path", link.native()}}}};
  EXPECT_EQ(l.prepare(link), required);
  EXPECT_EQ(l.prepare(link, "Game", ""), required);
  EXPECT_EQ(l.prepare(link, "Game", "wrong"), Value({{"err", {{"code", "badPassword"}, {"path", link.native()}}}}));
  EXPECT_TRUE(l.staging_folders().empty());
  Value ok = l.prepare(link, "Game", "secret");
  ASSERT_TRUE(ok.contains("ok")) << ok;
  EXPECT_EQ(l.staging_folders().size(), 1u);
}

TEST(ArchiveCommands, InstallMovesTheFilesIntoANewGameFolder) {
  Launcher l;
  // The title is trimmed of its surrounding spaces before use.
  Value prepared = l.prepare(l.archives / "game.tar.gz", "  Super Game: Deluxe  ");
  ASSERT_TRUE(prepared.contains("ok")) << prepared;
  const Value& preview = prepared["ok"];
  EXPECT_EQ(preview["candidates"], Value::parse(R"(["Game/SuperGame","Game/bin/start.sh"])"));
  EXPECT_EQ(preview["destination"], fs::canonical(l.install).native());
  // The staged archive's id is 36 characters long; install and cancel address the staged files by
  // it.
  EXPECT_EQ(preview["id"].get<std::string>().size(), 36u);
  auto staging = l.staging_folders();
  ASSERT_EQ(staging.size(), 1u);

  // a different spelling of a candidate matches it, and the candidate itself is installed
  Value installed = l.call("install_game_archive", {{"id", preview["id"]},
                                                    {"executable", "Game/bin//./start.sh/"},
                                                    {"title", "Super Game: Deluxe"},
                                                    {"catalogId", "c-1"}});
  ASSERT_TRUE(installed.contains("ok")) << installed;
  auto games = l.game_folders();
  ASSERT_EQ(games.size(), 1u);
  // From "Super Game: Deluxe", each space and the colon become '-', giving "Super-Game--Deluxe",
  // followed by a six-character suffix.
  EXPECT_TRUE(games[0].filename().native().starts_with("ZOVA-Super-Game--Deluxe-"));
  EXPECT_EQ(games[0].filename().native().size(), std::string("ZOVA-Super-Game--Deluxe-").size() + 6);
  EXPECT_EQ(installed["ok"]["directory"], games[0].native());
  const Value& game = installed["ok"]["games"][0];
  EXPECT_EQ(game["title"], "Super Game: Deluxe");
  EXPECT_EQ(game["catalogId"], "c-1");
  EXPECT_EQ(game["executable"], (games[0] / "files/Game/bin/start.sh").native());
  EXPECT_TRUE(fs::exists(games[0] / "files/Game/data.txt"));
  EXPECT_TRUE(l.staging_folders().empty());
  // A successful install consumes the staged archive, so the same id cannot install again.
  EXPECT_EQ(l.call("install_game_archive", {{"id", preview["id"]}, {"executable", "Game/SuperGame"}, {"title", "X"}}),
            err("The staged archive is unavailable. Choose the archive again."));
}

TEST(ArchiveCommands, StagedArchiveLifeCycle) {
  Launcher l;
  Value a = l.prepare(l.archives / "game.zip");
  Value b = l.prepare(l.archives / "game.tar.gz");
  ASSERT_TRUE(a.contains("ok") && b.contains("ok"));
  EXPECT_EQ(l.staging_folders().size(), 1u);  // A's folder went when B was staged
  const Value a_id = a["ok"]["id"], b_id = b["ok"]["id"];
  auto install = [&](const Value& id, const std::string& exe) {
    return l.call("install_game_archive", {{"id", id}, {"executable", exe}, {"title", "Super Game"}});
  };
  // Staging B removed A's folder, so A's id no longer resolves.
  EXPECT_EQ(install(a_id, "Game/SuperGame"), err("The staged archive is unavailable. Choose the archive again."));
  // a failed prepare leaves B in place
  EXPECT_TRUE(l.prepare(l.archives / "links.tar").contains("err"));
  EXPECT_EQ(l.staging_folders().size(), 1u);
  // Only a listed candidate is accepted: a non-executable file, a directory, and leading "./", "/"
  // or ".." spellings are all refused.
  for (const char* wrong : {"Game/data.txt", "./Game/SuperGame", "/Game/SuperGame", "Game", "Game/../Game/SuperGame"})
    EXPECT_EQ(install(b_id, wrong), err("Choose an executable from this archive.")) << wrong;
  EXPECT_EQ(l.call("install_game_archive", {{"id", b_id}, {"executable", "Game/SuperGame"}, {"title", " "}}),
            err("Enter a game title between 1 and 100 characters."));
  EXPECT_TRUE(l.game_folders().empty());

  // Cancelling a stale id answers ok and leaves B's folder alone; cancelling B twice also answers
  // ok.
  EXPECT_EQ(l.call("cancel_game_archive", {{"id", a_id}}), Value({{"ok", nullptr}}));
  EXPECT_EQ(l.staging_folders().size(), 1u);
  EXPECT_EQ(l.call("cancel_game_archive", {{"id", b_id}}), Value({{"ok", nullptr}}));
  EXPECT_TRUE(l.staging_folders().empty());
  EXPECT_EQ(l.call("cancel_game_archive", {{"id", b_id}}), Value({{"ok", nullptr}}));
}

TEST(ArchiveCommands, FailedLibraryAdditionMovesTheFilesBack) {
  Launcher l;
  Value p = l.prepare(l.archives / "game.zip");
  ASSERT_TRUE(p.contains("ok"));
  Value id = p["ok"]["id"];
  // An unparsable library makes install fail after the files were moved; the error carries the
  // parser's position and the files go back to staging.
  write_text(l.h.data_dir() / "library.json", "[{]");
  Value failed = l.call("install_game_archive", {{"id", id}, {"executable", "Game/SuperGame"}, {"title", "Super"}});
  ASSERT_TRUE(failed.contains("err"));
  EXPECT_NE(failed["err"].get<std::string>().find(" at line 1 column "), std::string::npos) << failed;
  EXPECT_TRUE(l.game_folders().empty());
  ASSERT_EQ(l.staging_folders().size(), 1u);
  EXPECT_TRUE(fs::exists(l.install / l.staging_folders()[0] / "files/Game/SuperGame"));

  // the same staged archive installs once the library is readable; the install folder of the
  // prepare is used even after the setting changed
  fs::remove(l.h.data_dir() / "library.json");
  fs::create_directories(l.files.path() / "elsewhere");
  // The install folder recorded at prepare is used, so the new setting's folder stays empty.
  l.set_install(l.files.path() / "elsewhere");
  Value ok = l.call("install_game_archive", {{"id", id}, {"executable", "Game/SuperGame"}, {"title", "Super"}});
  ASSERT_TRUE(ok.contains("ok")) << ok;
  EXPECT_EQ(l.game_folders().size(), 1u);
  EXPECT_TRUE(fs::is_empty(l.files.path() / "elsewhere"));
}

TEST(ArchiveCommands, AnOrderlyExitRemovesTheStagedArchive) {
  Launcher l;
  ASSERT_TRUE(l.prepare(l.archives / "game.zip").contains("ok"));
  // another instance's staging folder is never touched
  fs::create_directories(l.install / ".zova-archive-Other1/files");
  EXPECT_EQ(l.staging_folders().size(), 2u);
  EXPECT_EQ(l.h.finish(), 0);
  EXPECT_EQ(l.staging_folders(), std::vector<std::string>{".zova-archive-Other1"});
}

}  // namespace

namespace {

// A TAR.GZ is read to the end of its gzip stream: a changed byte of stored data, a changed CRC-32
// or a changed length is refused and leaves nothing behind.
TEST(ArchiveCommands, TheGzipTrailerIsChecked) {
  Launcher l;
  fs::path src = l.files.path() / "src";
  // Noise is stored as it is, so a byte of it can be changed without touching the deflate codes.
  sh(src,
     "rm -f Game/link && head -c 200000 /dev/urandom > Game/noise.bin && tar cf - Game | gzip -1 > "
     "../archives/whole.tgz");
  const std::string whole = read_text(l.archives / "whole.tgz");
  std::string noise = read_text(src / "Game/noise.bin");
  // The offset of 64 noise bytes in the .tgz locates the stored data, so a byte there can be
  // flipped without breaking the deflate codes.
  std::size_t stored = whole.find(noise.substr(100000, 64));
  ASSERT_NE(stored, std::string::npos) << "the noise was not stored";
  struct Case {
    std::string name;
    std::size_t at;
  };
  const std::vector<Case> cases = {
      {"byte.tgz", stored + 10}, {"crc.tgz", whole.size() - 8}, {"length.tgz", whole.size() - 2}};
  for (const auto& c : cases) {
    std::string bytes = whole;
    // Flips only the lowest bit, enough to break the checksum or the length.
    bytes[c.at] = static_cast<char>(bytes[c.at] ^ 0x01);
    write_text(l.archives / c.name, bytes);
    EXPECT_EQ(l.prepare(l.archives / c.name),
              err("Could not extract the archive: " + std::string(ax::formats::checksum_text)))
        << c.name;
    EXPECT_TRUE(l.staging_folders().empty()) << c.name;
    EXPECT_TRUE(l.game_folders().empty()) << c.name;
  }
  // The unchanged archive still prepares, so the refusals come from the flipped bytes alone.
  Value intact = l.prepare(l.archives / "whole.tgz");
  EXPECT_TRUE(intact.contains("ok")) << *launcher_lib::json::dump(intact);
}

// As an unprivileged user the install folder refuses the staging folder.
TEST(ArchiveCommands, StagingFolderFailureNamesThePath) {
  // Root is needed to switch to uid/gid 65534 with setpriv.
  ZOVA_NEED_ROOT("to run as an unprivileged user");
  ZOVA_NEED(fs::exists("/usr/bin/setpriv"), "needs setpriv (util-linux)");
  PlacedTempDir t({.other_user = true});
  ZOVA_NEED_PLACE(t);
  fs::path home = t.path() / "home", install = t.path() / "install", data = home / ".local/share/com.kemro.zova";
  fs::create_directories(data);
  // Opened to everyone so the unprivileged user can write its data folder.
  for (const auto& p : {home, home / ".local", home / ".local/share", data}) fs::permissions(p, fs::perms(0777));
  fs::create_directories(install);
  // Readable but not writable, so creating the staging folder inside it fails with EACCES.
  fs::permissions(install, fs::perms(0555));
  write_text(data / "settings.json", R"({"installDirectory":")" + install.native() + "\"}");
  make_payload(t.path() / "src");
  sh(t.path() / "src", "zip -qr ../game.zip Game");
  HeadlessOptions options;
  options.home = home;
  options.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  Headless h(options);
  std::string line = h.call_raw(R"({"id":1,"cmd":"prepare_game_archive","args":{"title":"Game","path":")" +
                                (t.path() / "game.zip").native() + "\"}}");
  std::string expect =
      R"({"id":1,"err":"Could not stage files in the install folder: Permission denied (os error 13) at path \")" +
      install.native() + "/.zova-archive-";
  // The staging folder's suffix varies, so only the text up to its prefix is compared.
  EXPECT_TRUE(line.starts_with(expect)) << line;
  EXPECT_TRUE(fs::is_empty(install));
}

}  // namespace

namespace disk {

const std::string no_space = "No space left on device (os error 28)";

// An archive whose declared total does not fit on the install folder's file system is refused
// before anything is written (ZIP, 7z: from the headers; TAR: entry by entry).
TEST(ArchiveDisk, DeclaredSizesThatDoNotFitAreRefused) {
  TempDir t;
  fs::create_directories(t.path() / "src/Game");
  write_text(t.path() / "src/Game/data.bin", std::string(64 << 10, 'x'));
  fs::copy_file("/bin/true", t.path() / "src/Game/game");
  sh(t.path() / "src", "zip -qr ../g.zip Game && tar cf ../g.tar Game && 7zz a -bd -t7z ../g.7z Game >/dev/null");
  // 16 KiB free against a 64 KiB data file, so every archive's declared total is too large.
  std::uint64_t free_bytes = 16 << 10;
  ax::Limits small{.free_space = [&](const fs::path&) { return std::optional<std::uint64_t>(free_bytes); }};
  for (const char* file : {"g.zip", "g.tar", "g.7z"}) {
    Staging s;
    EXPECT_EQ(outcome(s.unpack(t.path() / file, std::nullopt, small)), no_space) << file;
    // Paths ending in "/" are directories; any other entry would be a file written before the
    // refusal.
    for (const auto& [path, bits] : s.tree()) EXPECT_TRUE(path.ends_with("/")) << file << ": " << path << " written";
  }
  // The same archives extract once 1 GiB is free, so the refusal came from the space check.
  free_bytes = 1 << 30;
  for (const char* file : {"g.zip", "g.tar", "g.7z"}) {
    Staging s;
    EXPECT_EQ(outcome(s.unpack(t.path() / file, std::nullopt, small)), "ok") << file;
  }
}

// Declared sizes past the limits answer the limits' text, whatever the disk holds.
TEST(ArchiveDisk, TheLimitsComeBeforeTheFreeSpace) {
  TempDir t;
  zova_test::rar5::Member huge;
  huge.name = "Game/huge";
  huge.data = "x";
  // One byte of data, but a declared size of 1 TiB.
  huge.declared_size = std::uint64_t{1} << 40;
  write_text(t.path() / "huge.rar", zova_test::rar5::archive({huge}));
  // Neither no free space nor 2^50 bytes free changes the answer: the limits are checked first.
  for (std::uint64_t free_bytes : {std::uint64_t{0}, std::uint64_t{1} << 50}) {
    ax::Limits limits{.free_space = [&](const fs::path&) { return std::optional<std::uint64_t>(free_bytes); }};
    Staging s;
    EXPECT_EQ(outcome(s.unpack(t.path() / "huge.rar", std::nullopt, limits)),
              "The archive exceeds the extraction limits.")
        << free_bytes;
    EXPECT_TRUE(s.tree().empty());
  }
}

// A real small file system: the staged files go, the answer is the OS text, the lock stays free.
TEST(ArchiveDisk, FullInstallFolderLeavesNothingBehind) {
  Launcher l;
  fs::path small = l.files.path() / "small";
  fs::create_directories(small);
  SmallFileSystem mounted(small, "8m");
  ZOVA_NEED_ROOT("to mount a small file system");
  if (!mounted.why_not.empty()) GTEST_SKIP() << mounted.why_not;
  // 64 MiB of zeros packs into a few KiB.
  sh(l.files.path() / "src",
     "mkdir -p Bomb && cp /bin/true Bomb/game && head -c 67108864 /dev/zero > Bomb/zeros && "
     "7zz a -bd -t7z ../archives/bomb.7z Bomb >/dev/null && rm -r Bomb");
  l.set_install(small);
  EXPECT_EQ(l.prepare(l.archives / "bomb.7z"), err("Could not extract the archive: " + no_space));
  // Everything staged on the full file system is removed.
  EXPECT_TRUE(fs::is_empty(small));
  // the next archive command runs at once
  EXPECT_TRUE(l.prepare(l.archives / "game.zip").contains("ok"));
}

// Staging folders of runs that no longer exist go at the next prepare; a live run's stays, and so
// does one that never got its lock file but holds files (it may be anybody's).
TEST(ArchiveDisk, DeadStagingFoldersAreRemovedLiveOnesKept) {
  TempDir t;
  fs::path install = t.path();
  launcher_lib::support::Environment env;
  // No owner.lock, but it holds files, so it must survive.
  fs::create_directories(install / ".zova-archive-Nolock/files/Game");
  write_text(install / ".zova-archive-Nolock/files/Game/data", "x");
  fs::create_directories(install / ".zova-archive-Dead01/files");  // lock file left, nobody holds it
  write_text(install / ".zova-archive-Dead01/owner.lock", "");
  fs::create_directories(install / ".zova-archive-Live01/files");
  write_text(install / ".zova-archive-Live01/owner.lock", "");
  fs::create_directories(install / "ZOVA-Game-abc123");  // a game folder is never touched
  // another instance holds the live folder's lock
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    int fd = ::open((install / ".zova-archive-Live01/owner.lock").c_str(), O_RDWR);
    ::flock(fd, LOCK_EX);
    ::pause();
    ::_exit(0);
  }
  // wait until the child holds the lock
  for (int i = 0; i < 500; ++i) {
    int fd = ::open((install / ".zova-archive-Live01/owner.lock").c_str(), O_RDWR);
    bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    if (taken) break;
    ::usleep(10000);
  }
  // The same sequence a prepare runs: clear dead leftovers, then make a new staging folder.
  ai::remove_leftovers(env, install);
  auto made = ai::make_staging_folder(install);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(fs::exists(install / ".zova-archive-Nolock/files/Game/data"));
  EXPECT_FALSE(fs::exists(install / ".zova-archive-Dead01"));
  EXPECT_TRUE(fs::exists(install / ".zova-archive-Live01/files"));
  EXPECT_TRUE(fs::exists(install / "ZOVA-Game-abc123"));
  // ours is live too: a second prepare keeps it
  ai::remove_leftovers(env, install);
  auto second = ai::make_staging_folder(install);
  ASSERT_TRUE(second);
  EXPECT_TRUE(fs::exists(made->first.path()));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // the holder died: its folder goes at the next prepare
  ai::remove_leftovers(env, install);
  auto third = ai::make_staging_folder(install);
  ASSERT_TRUE(third);
  EXPECT_FALSE(fs::exists(install / ".zova-archive-Live01"));
  // Both folders made in this test are kept because made and second still hold their locks.
  EXPECT_TRUE(fs::exists(made->first.path()) && fs::exists(second->first.path()));
}

}  // namespace disk
