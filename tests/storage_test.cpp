// Store files: the data folder, locking, reading, the atomic write and their failure texts.
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "settings.hpp"
#include "storage.hpp"

namespace {

namespace fs = std::filesystem;
using launcher_lib::settings::Settings;
using launcher_lib::storage::Path;
using zova_core_test::read_text;
using zova_core_test::stat_of;
using zova_core_test::TestApp;
using zova_core_test::write_text;

using Counter = std::vector<std::uint64_t>;
using Result = std::expected<Counter, std::string>;

// A read of the test store "counter".
Result read_counter(const launcher_lib::App& app) {
  // The callback hands back the decoded value unchanged, so the result is whatever the store
  // holds: an empty vector when the file is absent, or the access error text when opening, locking
  // or reading fails.
  return launcher_lib::storage::with_json<Counter>(app.env, "counter",
                                                   [](Counter c, const Path&) -> Result { return c; });
}

// Runs a program to its end; answers its standard output.
std::string run_output(std::vector<std::string> argv) {
  // Both pipe ends are close-on-exec, but the dup2 onto descriptor 1 makes a copy without that
  // flag, so only the write end reaches the child, as its standard output.
  int out[2];
  // A failed pipe answers empty text, which callers cannot tell apart from a program that printed
  // nothing.
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] must be a full path; the char pointers point into
  // the by-value argv, which stays alive past this call.
  posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return text;
}

// The files a child process inherits, one target per line.
std::string inherited_files() {
  // The glob lists the shell's descriptor table and readlink inherits it, so any store file the
  // test process opened without close-on-exec would appear by path in this output.
  return run_output({"/bin/sh", "-c", "for f in /proc/self/fd/*; do readlink \"$f\"; done"});
}

// XDG_DATA_HOME points two levels below a folder that does not exist yet, so a plain read must
// create every level and the lock file, yet still answer defaults and write no data file.
TEST(Storage, FirstAccessCreatesAPrivateFolderAndLockButNoDataFile) {
  TestApp t;
  fs::path xdg = t.root() / "deep/share";
  t.app.env.set("XDG_DATA_HOME", xdg.native());
  auto read = launcher_lib::settings::read_settings(t.app.env);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->gameDirectories.size(), 0u);
  // All three levels are checked, not only the last, so each newly made folder must get mode 0700,
  // not just the app's own.
  for (fs::path p : {t.root() / "deep", xdg, xdg / "com.kemro.zova"}) {
    EXPECT_TRUE(S_ISDIR(stat_of(p).st_mode)) << p;
    EXPECT_EQ(stat_of(p).st_mode & 07777, 0700u) << p;
  }
  // The lock file is created empty with mode 0600; a read takes the lock but never writes a data
  // file.
  auto lock = xdg / "com.kemro.zova/settings.lock";
  EXPECT_EQ(stat_of(lock).st_mode & 07777, 0600u);
  EXPECT_EQ(stat_of(lock).st_size, 0);
  EXPECT_FALSE(fs::exists(xdg / "com.kemro.zova/settings.json"));
}

// Modes the user already set on the folder and lock file survive a save, while the data file
// itself always comes out 0600.
TEST(Storage, ExistingModesAreKeptAndAWrittenFileIsPrivate) {
  TestApp t;
  fs::create_directories(t.data_dir());
  ::chmod(t.data_dir().c_str(), 0755);
  write_text(t.file("settings.lock"), "");
  ::chmod(t.file("settings.lock").c_str(), 0644);
  write_text(t.file("settings.json"), "{}");
  ::chmod(t.file("settings.json").c_str(), 0644);
  // The inode is kept to prove the save replaced the file through a new one rather than rewriting
  // it in place.
  ino_t before = stat_of(t.file("settings.json")).st_ino;

  // Even a no-op update writes the whole settings object, with two-space indentation and no final
  // line feed.
  auto saved = launcher_lib::settings::update_settings(t.app.env, [](Settings&) {});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(stat_of(t.data_dir()).st_mode & 07777, 0755u);
  EXPECT_EQ(stat_of(t.file("settings.lock")).st_mode & 07777, 0644u);
  EXPECT_EQ(stat_of(t.file("settings.json")).st_mode & 07777, 0600u);
  EXPECT_NE(stat_of(t.file("settings.json")).st_ino, before);
  EXPECT_EQ(read_text(t.file("settings.json")),
            "{\n  \"installDirectory\": null,\n  \"gameDirectories\": [],\n  \"runtimeId\": null,\n"
            "  \"discordPresenceEnabled\": false\n}");
  // A successful save leaves no .tmp file behind in the data folder.
  EXPECT_TRUE(zova_core_test::temp_files(t.data_dir()).empty());
}

// XDG_DATA_HOME is used only when it is set, non-empty and absolute; otherwise HOME/.local/share
// is used, and an empty or unset HOME falls back to the password database's home folder.
TEST(Storage, DataFolderLocation) {
  TestApp t;
  struct Case {
    std::optional<std::string> home, xdg;
    std::string expected;  // "" = the password database's home folder
  };
  // The home folder of the running user, which the last two cases expect when HOME gives nothing.
  std::string pw_home = ::getpwuid(::getuid())->pw_dir;
  for (const Case& c : std::vector<Case>{
           {"/h", "/x/share", "/x/share/com.kemro.zova"},
           {"/h", std::nullopt, "/h/.local/share/com.kemro.zova"},
           {"/h", "", "/h/.local/share/com.kemro.zova"},
           {"/h", "relative/share", "/h/.local/share/com.kemro.zova"},
           {"", std::nullopt, pw_home + "/.local/share/com.kemro.zova"},
           {std::nullopt, std::nullopt, pw_home + "/.local/share/com.kemro.zova"},
       }) {
    // Both variables are cleared each round so one case's values cannot leak into the next.
    t.app.env.remove("HOME");
    t.app.env.remove("XDG_DATA_HOME");
    if (c.home) t.app.env.set("HOME", *c.home);
    if (c.xdg) t.app.env.set("XDG_DATA_HOME", *c.xdg);
    auto path = launcher_lib::storage::app_data(t.app.env);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->native(), c.expected) << c.home.value_or("(unset)") << " " << c.xdg.value_or("(unset)");
  }
}

// Each case breaks a fresh data folder in one way; with_json must fail with the system's error
// text and errno (17 EEXIST, 21 EISDIR, 40 ELOOP) and never run the callback.
TEST(Storage, AccessFailuresGiveTheSystemsText) {
  struct Case {
    const char* what;
    std::function<void(TestApp&)> prepare;
    std::string expected;
  };
  std::vector<Case> cases{
      {"data folder below a file",
       [](TestApp& t) {
         write_text(t.root() / "file", "x");
         t.app.env.set("XDG_DATA_HOME", (t.root() / "file").native());
       },
       "File exists (os error 17)"},
      {"data folder is a file", [](TestApp& t) { write_text(t.data_dir(), "x"); }, "File exists (os error 17)"},
      {"lock file is a folder", [](TestApp& t) { fs::create_directories(t.file("counter.lock")); },
       "Is a directory (os error 21)"},
      {"data file is a link loop",
       [](TestApp& t) {
         fs::create_directories(t.data_dir());
         // A relative link named counter.json that points to counter.json resolves to itself, so
         // opening it fails with ELOOP.
         fs::create_symlink("counter.json", t.file("counter.json"));
       },
       "Too many levels of symbolic links (os error 40)"},
      {"data file is a folder (read error, no position)",
       [](TestApp& t) { fs::create_directories(t.file("counter.json")); }, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    TestApp t;
    c.prepare(t);
    // Set only inside the callback, so it stays false when the access fails before the callback.
    bool ran = false;
    auto r = launcher_lib::storage::with_json<Counter>(t.app.env, "counter", [&](Counter c, const Path&) -> Result {
      ran = true;
      return c;
    });
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.expected) << c.what;
    EXPECT_FALSE(ran) << c.what;
  }
}

// A link whose target does not exist counts as an absent file, so the read answers the default
// value instead of an error.
TEST(Storage, AbsentDataFileIsTheDefaultButADanglingLinkToo) {
  TestApp t;
  fs::create_directories(t.data_dir());
  fs::create_symlink(t.root() / "nowhere", t.file("counter.json"));
  auto r = read_counter(t.app);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
}

// The checks run in a fixed order (data folder, temporary file, encoding, rename), and no failure
// may touch the existing target or leave a temporary file.
TEST(Storage, SaveFailuresComeInOrderAndLeaveNothingBehind) {
  TestApp t;
  fs::create_directories(t.data_dir());
  const fs::path target = t.file("counter.json");
  write_text(target, "[1]");
  const ino_t inode = stat_of(target).st_ino;
  const std::string bad_path = "/games/\xff.exe";
  std::vector<Path> bad{Path(bad_path)};

  // A bare file name with no folder part gives this text before any file is touched.
  EXPECT_EQ(launcher_lib::storage::save_json(Path("counter.json"), Counter{}).error(),
            "Could not locate the data folder.");

  // The temporary file is made before the value is encoded, so a missing folder wins.
  auto missing = launcher_lib::storage::save_json(t.root() / "missing/counter.json", bad);
  ASSERT_FALSE(missing);
  // The error names the temporary file: ".tmp" plus six letters or digits inside the missing
  // folder; it is raised before the undecodable path is ever encoded.
  EXPECT_TRUE(
      std::regex_match(missing.error(), std::regex("No such file or directory \\(os error 2\\) at path \"" +
                                                   (t.root() / "missing").native() + "/\\.tmp[A-Za-z0-9]{6}\"")))
      << missing.error();

  // The byte 0xff is not valid UTF-8, so encoding the path fails after the temporary file exists
  // and before anything is renamed.
  EXPECT_EQ(launcher_lib::storage::save_json(target, bad).error(), "path contains invalid UTF-8 characters");

  // before_rename is a global hook called just before the rename; a non-zero errno from it fails
  // the save with the "failed to persist" prefix. It is reset at once so later saves in this
  // process are not affected.
  launcher_lib::storage::detail::before_rename = [](const Path&) { return EIO; };
  auto injected = launcher_lib::storage::save_json(target, Counter{7});
  launcher_lib::storage::detail::before_rename = nullptr;
  EXPECT_EQ(injected.error(), "failed to persist temporary file: Input/output error (os error 5)");

  // The target is a non-empty folder, so renaming a file over it fails with EISDIR.
  fs::create_directories(t.file("folder.json/inside"));
  EXPECT_EQ(launcher_lib::storage::save_json(t.file("folder.json"), Counter{}).error(),
            "failed to persist temporary file: Is a directory (os error 21)");

  // Content and inode are both unchanged after all five failures, so none of them replaced the
  // target.
  EXPECT_EQ(read_text(target), "[1]");
  EXPECT_EQ(stat_of(target).st_ino, inode);
  EXPECT_TRUE(zova_core_test::temp_files(t.data_dir()).empty());
}

// What a killed writer left beside the store goes with the next write; a running writer's file,
// a young empty one (a writer between making and locking it) and other names stay.
TEST(Storage, TheNextWriteRemovesOnlyTheTemporaryFilesOfWritersThatAreGone) {
  TestApp t;
  // The first read creates the data folder and the lock file.
  ASSERT_TRUE(read_counter(t.app));
  // Only .tmpDead01 qualifies for removal: a non-empty regular file, ".tmp" plus exactly six
  // letters or digits, and unlocked. .tmpShort has five, .tmpTooLong1 seven, .tmp-dash1 a dash;
  // the folder and the link are not regular files.
  write_text(t.file(".tmpDead01"), "[1, 2");  // a partial copy of a killed write
  write_text(t.file(".tmpLive01"), "[1, 2");
  write_text(t.file(".tmpEmpty1"), "");  // made a moment ago, not locked yet
  write_text(t.file(".tmpShort"), "x");
  write_text(t.file(".tmpTooLong1"), "x");
  write_text(t.file(".tmp-dash1"), "x");
  fs::create_directory(t.file(".tmpFolder"));
  fs::create_symlink(t.file(".tmpDead01"), t.file(".tmpLink01"));
  // flock locks belong to an open file description, so this lock blocks the store's own attempt on
  // the same file even though both are in this process.
  int live = ::open(t.file(".tmpLive01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);  // a writer at work, in another open file

  // The save inside the access runs the sweep of abandoned temporary files.
  auto r = launcher_lib::storage::with_json<Counter>(t.app.env, "counter", [&](Counter c, const Path& file) -> Result {
    c.push_back(1);
    if (auto s = launcher_lib::storage::save_json(file, c); !s) return std::unexpected(s.error());
    return c;
  });
  ASSERT_TRUE(r) << r.error();
  auto left = zova_core_test::temp_files(t.data_dir());
  std::sort(left.begin(), left.end());
  // Every entry but .tmpDead01 remains; the sorted list makes the comparison independent of
  // directory order.
  EXPECT_EQ(left, (std::vector<std::string>{".tmp-dash1", ".tmpEmpty1", ".tmpFolder", ".tmpLink01", ".tmpLive01",
                                            ".tmpShort", ".tmpTooLong1"}));
  ::close(live);
  // The saved array is pretty-printed with two-space indentation and no final line feed.
  EXPECT_EQ(read_text(t.file("counter.json")), "[\n  1\n]");
}

// With unnamed temporary files and without them (file systems that lack O_TMPFILE): a sweep while
// a write runs leaves its file alone, replacing and keeping work, and failures leave nothing.
TEST(Storage, WritesWithOrWithoutUnnamedTemporaryFiles) {
  namespace st = launcher_lib::storage;
  // unnamed_temp_files is a global switch; it is set back to true after the loop so later tests
  // use the default path.
  for (bool unnamed : {true, false}) {
    TestApp t;
    fs::create_directories(t.data_dir());
    st::detail::unnamed_temp_files = unnamed;
    bool seen = false;
    // The hook sweeps the folder while the write's own temporary file exists; the write holds that
    // file locked, so the sweep must spare it in both modes.
    st::detail::before_rename = [&](const Path& temp) {
      st::remove_abandoned_temp_files(temp.parent_path());
      seen = fs::exists(temp);
      return 0;
    };
    auto written = st::save_json(t.file("counter.json"), Counter{1, 2});
    st::detail::before_rename = nullptr;
    EXPECT_TRUE(written) << unnamed;
    EXPECT_TRUE(seen) << "a running write's file is not swept, unnamed " << unnamed;
    EXPECT_EQ(read_text(t.file("counter.json")), "[\n  1,\n  2\n]");
    EXPECT_EQ(stat_of(t.file("counter.json")).st_mode & 0777, 0600u);

    auto produce = [](std::string text) { return [text] { return std::expected<std::string, std::string>(text); }; };
    // With Existing::keep, an existing target stays as it was and the call still succeeds; a
    // missing target such as new.txt is created.
    EXPECT_TRUE(st::atomic_write(t.file("counter.json"), produce("kept?"), st::Existing::keep));
    EXPECT_EQ(read_text(t.file("counter.json")), "[\n  1,\n  2\n]");
    EXPECT_TRUE(st::atomic_write(t.file("new.txt"), produce("new"), st::Existing::keep));
    EXPECT_EQ(read_text(t.file("new.txt")), "new");

    // A full disk injected at rename time fails the save; the old content survives and no
    // temporary file is left in either mode.
    st::detail::before_rename = [](const Path&) { return ENOSPC; };
    EXPECT_EQ(st::save_json(t.file("counter.json"), Counter{3}).error(),
              "failed to persist temporary file: No space left on device (os error 28)");
    st::detail::before_rename = nullptr;
    EXPECT_EQ(read_text(t.file("counter.json")), "[\n  1,\n  2\n]");
    EXPECT_TRUE(zova_core_test::temp_files(t.data_dir()).empty()) << unnamed;
  }
  st::detail::unnamed_temp_files = true;
}

// Each of 8 threads appends 25 values w*1000+i, all distinct (thread 3, round 24 gives 3024). A
// lost update between read and write would leave fewer than 200 distinct values.
TEST(Storage, ConcurrentReadModifyWriteLosesNothing) {
  TestApp t;
  constexpr int threads = 8, rounds = 25;
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; i < rounds; ++i) {
        auto r =
            launcher_lib::storage::with_json<Counter>(t.app.env, "counter", [&](Counter c, const Path& file) -> Result {
              c.push_back(static_cast<std::uint64_t>(w * 1000 + i));
              if (auto s = launcher_lib::storage::save_json(file, c); !s) return std::unexpected(s.error());
              return c;
            });
        ASSERT_TRUE(r) << r.error();
      }
    });
  for (auto& w : workers) w.join();
  auto all = read_counter(t.app);
  ASSERT_TRUE(all);
  EXPECT_EQ(std::set<std::uint64_t>(all->begin(), all->end()).size(), static_cast<std::size_t>(threads * rounds));
}

// The lock is held by an outside flock process, so only the file lock, not any in-process state,
// can make the reader wait.
TEST(Storage, ALockHeldFromTheShellBlocksEveryAccess) {
  TestApp t;
  ASSERT_TRUE(read_counter(t.app));  // creates the folder and the lock file
  // util-linux flock holds the lock while `cat` waits for its input.
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string lock = t.file("counter.lock").native();
  // The shell prints "held" once flock has the lock, then cat keeps it held until its standard
  // input closes.
  std::vector<char*> argv{const_cast<char*>("/usr/bin/flock"), lock.data(), const_cast<char*>("-c"),
                          const_cast<char*>("echo held; exec cat"), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  char buf[5] = {};
  // Reading the five bytes of "held\n" means the lock is taken before the reader thread starts.
  ASSERT_EQ(::read(out[0], buf, 5), 5);  // "held\n": the shell has the lock

  std::atomic<bool> done{false};
  std::thread reader([&] {
    EXPECT_TRUE(read_counter(t.app));
    done = true;
  });
  // After 300 ms the reader must still be blocked on the lock; this is a timing check, not a
  // proof.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  ::close(in[1]);  // cat ends, flock releases
  // Closing the input ended cat, flock released the lock, and the read could finish.
  reader.join();
  EXPECT_TRUE(done.load());
  int st;
  ::waitpid(pid, &st, 0);
  ::close(out[0]);
}

// Both the lock held during the access and the temporary file held during the write must stay out
// of a child process.
TEST(Storage, NoStoreFileReachesAChildProcess) {
  TestApp t;
  std::string during_access, during_write, temp_name;
  launcher_lib::storage::detail::before_rename = [&](const Path& temp) {
    temp_name = temp.filename().native();
    during_write = inherited_files();
    return 0;
  };
  auto r = launcher_lib::storage::with_json<Counter>(t.app.env, "counter", [&](Counter c, const Path& file) -> Result {
    during_access = inherited_files();
    if (auto s = launcher_lib::storage::save_json(file, c); !s) return std::unexpected(s.error());
    return c;
  });
  launcher_lib::storage::detail::before_rename = nullptr;
  ASSERT_TRUE(r) << r.error();
  // A non-empty listing shows the check itself ran, so an absent name means something.
  EXPECT_FALSE(during_access.empty());
  EXPECT_EQ(during_access.find("counter.lock"), std::string::npos) << during_access;
  EXPECT_EQ(during_write.find("counter.lock"), std::string::npos) << during_write;
  ASSERT_FALSE(temp_name.empty());
  EXPECT_EQ(during_write.find(temp_name), std::string::npos) << during_write;
}

// Opening the settings store while the library store is held is an allowed nesting.
TEST(Storage, SettingsMayBeReadInsideTheLibraryAccess) {
  TestApp t;
  auto r = launcher_lib::storage::with_json<Counter>(t.app.env, "library", [&](Counter c, const Path&) -> Result {
    auto s = launcher_lib::settings::read_settings(t.app.env);
    if (!s) return std::unexpected(s.error());
    return c;
  });
  EXPECT_TRUE(r) << r.error();
}

#ifdef NDEBUG
// In release builds re-entering a store this thread already holds returns an error naming the
// store instead of waiting forever on its own lock, and the outer access still releases the lock.
TEST(Storage, ReentryIntoAHeldStoreIsRefusedNotDeadlocked) {
  TestApp t;
  auto r = launcher_lib::storage::with_json<Counter>(t.app.env, "counter",
                                                     [&](Counter, const Path&) { return read_counter(t.app); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The counter store is already in use by this operation.");
  EXPECT_TRUE(read_counter(t.app));  // and the lock was released
}
#else
// Debug builds abort on re-entry and on the reverse nesting, settings then library, naming the
// stores held; the threadsafe style re-runs the test binary so the abort happens in a fresh
// process.
TEST(StorageDeathTest, ReentryOrWrongNestingAbortsInDebugBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestApp t;
  auto nest = [&](const char* outer, const char* inner) {
    (void)launcher_lib::storage::with_json<Counter>(t.app.env, outer, [&](Counter c, const Path&) -> Result {
      (void)launcher_lib::storage::with_json<Counter>(t.app.env, inner,
                                                      [](Counter c, const Path&) -> Result { return c; });
      return c;
    });
  };
  EXPECT_DEATH(nest("counter", "counter"), "ZOVA store \"counter\" accessed while holding: counter");
  EXPECT_DEATH(nest("settings", "library"), "ZOVA store \"library\" accessed while holding: settings");
}
#endif

}  // namespace

// Store files that are not regular files or are huge: every command that reads one answers (a
// hung synchronous command would freeze the window), with our text, and the thing stays as it was.
// The watchdog is the driver's read time-out: no answer kills the process and fails the case.
TEST(Storage, HostileStoreFilesAreAnsweredNotWaitedOn) {
  struct Store {
    const char* file;
    // The "ID" placeholder is swapped for a counter so each answer can be matched to its request.
    std::string request;  // a command that reads the store; "ID" is replaced
    // The size limit the read error quotes; nullptr for the lock file, which is never read.
    const char* limit;
  };
  const std::vector<Store> stores{
      {"account-session.json", R"({"id":ID,"cmd":"load_account_session","args":{"apiUrl":"https://api.example"}})",
       "64 KiB"},
      {"library.json", R"({"id":ID,"cmd":"launch_game","args":{"id":"00000000-0000-4000-8000-000000000000"}})",
       "64 MiB"},
      {"settings.json", R"({"id":ID,"cmd":"scan_game_folders"})", "4 MiB"},
      {"settings.lock", R"({"id":ID,"cmd":"get_settings"})", nullptr},
  };
  enum class Kind { fifo, dev_zero, socket, sparse_3_gib };
  zova_test::Headless h;
  fs::create_directories(h.data_dir());
  int id = 0;
  for (const auto& store : stores) {
    for (Kind kind : {Kind::fifo, Kind::dev_zero, Kind::socket, Kind::sparse_3_gib}) {
      const fs::path file = h.data_dir() / store.file;
      std::string what = std::string(store.file) + " as kind " + std::to_string(static_cast<int>(kind));
      // The quotes appear as \" because the error text is embedded in a JSON string in the answer.
      std::string expected = "\\\"" + file.native() + "\\\" is not a regular file.";
      int sock = -1;
      fs::remove(file);
      switch (kind) {
        case Kind::fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
        case Kind::dev_zero: fs::create_symlink("/dev/zero", file); break;
        case Kind::socket: {
          sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          ASSERT_EQ(zova_test::bind_unix(sock, file), 0) << file << ": " << std::strerror(errno);
          break;
        }
        case Kind::sparse_3_gib:
          // The lock file has no size limit, so it has no sparse case.
          if (!store.limit) continue;  // a lock file is never read
          write_text(file, "");
          // off_t{3} << 30 is 3221225472 bytes; truncate makes the file that large without writing
          // any data.
          ASSERT_EQ(::truncate(file.c_str(), off_t{3} << 30), 0);
          expected = "\\\"" + file.native() + "\\\" is larger than " + store.limit + ".";
          break;
      }
      // Mode, size and inode are compared after the command, so it must not replace, fill or
      // truncate the hostile file.
      const struct stat before = stat_of(file);
      std::string request = store.request;
      request.replace(request.find("ID"), 2, std::to_string(++id));
      std::string answer = h.call_raw(request);
      // An empty answer means the driver's read timed out; the process is killed so the rest of
      // the run does not hang on it.
      if (answer.empty()) {
        h.kill(SIGKILL);
        FAIL() << what << ": no answer";
      }
      EXPECT_EQ(answer, "{\"id\":" + std::to_string(id) + ",\"err\":\"" + expected + "\"}") << what;
      const struct stat after = stat_of(file);
      EXPECT_EQ(after.st_mode, before.st_mode) << what;
      EXPECT_EQ(after.st_size, before.st_size) << what;
      EXPECT_EQ(after.st_ino, before.st_ino) << what;
      // The bound socket is closed only after the command, so the socket file stays live while the
      // store is read.
      if (sock >= 0) ::close(sock);
      fs::remove(file);
    }
  }
  // Nothing was left locked: the stores work again once the files are gone.
  EXPECT_EQ(h.call_raw(R"({"id":"end","cmd":"load_account_session","args":{"apiUrl":"https://api.example"}})"),
            R"({"id":"end","ok":null})");
}
