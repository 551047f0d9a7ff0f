// The desktop identity: the managed entry and icon on disk, and the registration with the fake
// portal's host application registry, through zova-headless started as under Wayland.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "bus_fixture.hpp"
#include "core_fixture.hpp"
#include "desktop_identity.hpp"
#include "storage.hpp"
#include "support/json.hpp"

namespace {

namespace desktop_identity = launcher_lib::desktop_identity;
namespace fs = std::filesystem;
using launcher_lib::json::Value;
using zova_core_test::read_text;
using zova_core_test::write_text;

// Together with the suffix, the smallest older five-line entry is 75 bytes. Its Exec path goes
// between the two parts.
const std::string five_line_prefix = "[Desktop Entry]\nType=Application\nName=ZOVA Launcher\nExec=\"";
const std::string five_line_suffix = "\"\nNoDisplay=true\n";

// An entry counts as managed only if it ends with a line feed, the marker and a line feed, or if
// it is exactly the five-line form with any Exec path that contains no line feed and nothing after
// it.
TEST(DesktopEntry, WhichEntriesAreOurs) {
  struct Case {
    std::string text;
    bool managed;
  } cases[] = {
      {"[Desktop Entry]\nName=Mine\nX-ZOVA-Managed=true\n", true},
      {"X-ZOVA-Managed=true\n", false},  // the marker needs its line feed before
      {"[Desktop Entry]\nX-ZOVA-Managed=true", false},
      {"[Desktop Entry]\nX-ZOVA-Managed=true\nName=Mine\n", false},
      {five_line_prefix + "/opt/zova" + five_line_suffix, true},
      {five_line_prefix + five_line_suffix, true},                           // 75 bytes: the smallest five-line form
      {five_line_prefix + "/opt/zova\"\nIcon=x" + five_line_suffix, false},  // a line feed between
      {five_line_prefix + "/opt/zova" + five_line_suffix + "Icon=x\n", false},
      {"[Desktop Entry]\nType=Application\nName=Another\nExec=\"/opt/zova" + five_line_suffix, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_identity::is_managed_entry(c.text), c.managed) << c.text;
  EXPECT_EQ((five_line_prefix + five_line_suffix).size(), 75u);
}

TEST(DesktopEntry, PathsAreEscapedForTheExecLineAndControlCharactersRefused) {
  // Plain paths are returned unchanged.
  EXPECT_EQ(desktop_identity::exec_escape("/opt/ZOVA/zova"), "/opt/ZOVA/zova");
  // Each of ", $, backtick and backslash gets two backslashes in front, and % becomes %%.
  EXPECT_EQ(desktop_identity::exec_escape(R"(/a "b" $c `d` \e %f)"), R"(/a \\"b\\" \\$c \\`d\\` \\\\e %%f)");
  struct Case {
    std::string path;
    bool safe;
  } cases[] = {{"/opt/zova", true},
               {"/home/ü/Spiele/zova", true},
               {"/a\tb", false},
               {"/a\nb", false},
               {"/a\x7f", false},
               {"/a\xc2\x85", false},  // NEL (C1)
               {"/a\xc2\xa0", true},
               {"/bad\xff", false},
               {std::string("/a\0b", 4), false}};
  // entry_safe refuses C0 controls, DEL, C1 controls, invalid UTF-8 and NUL, but allows other
  // non-ASCII text, including U+00A0.
  for (const auto& c : cases) EXPECT_EQ(desktop_identity::entry_safe(c.path), c.safe) << c.path;
}

// With Existing::keep, a target that already exists is left alone. The write still reports success
// and leaves no .tmp file behind.
TEST(DesktopEntry, ANewEntryNeverReplacesOneThatAppearedMeanwhile) {
  zova_test::TempDir dir;
  fs::path target = dir.path() / "com.kemro.zova.desktop";
  auto write = [&](const std::string& text) {
    return launcher_lib::storage::atomic_write(
        target, [&] { return text; }, launcher_lib::storage::Existing::keep);
  };
  ASSERT_TRUE(write("first\n"));
  EXPECT_EQ(read_text(target), "first\n");
  EXPECT_TRUE(write("second\n")) << "the newcomer is kept, and that is no failure";
  EXPECT_EQ(read_text(target), "first\n");
  EXPECT_TRUE(zova_core_test::temp_files(dir.path()).empty());
}

// ---- on disk, through zova-headless ------------------------------------------------------------

class Identity : public ::testing::Test {
 protected:
  // Every test needs the fake portal bus, a fake program image and an empty system data folder
  // where package entries can be placed.
  void SetUp() override {
    // A host that marks itself as a Flatpak sandbox makes the program write and register nothing
    // (the sandbox case below covers that rule); the other cases need an ordinary desktop.
    if (std::error_code ec; fs::exists("/.flatpak-info", ec))
      GTEST_SKIP() << "this host marks itself as a Flatpak sandbox (/.flatpak-info)";
    ASSERT_TRUE(bus.ready());
    // The program as an AppImage, in a folder whose name needs every escape.
    image = dir.path() / "A $dollar %per \\back \"quote" / "ZOVA.AppImage";
    write_text(image, "image");
    fs::create_directories(system_dirs);
  }
  fs::path data() const { return home / ".local/share"; }
  fs::path entry() const { return data() / "applications/com.kemro.zova.desktop"; }
  fs::path icon() const { return data() / "com.kemro.zova/desktop-icon.png"; }

  // One start of the program under Wayland; `calls` are sent, and their answers returned.
  std::vector<std::string> run(const std::vector<std::string>& calls = {}, std::vector<std::string> env = {}) {
    // given tells whether the caller already supplied a variable, so a caller's APPIMAGE replaces
    // the default.
    auto given = [&](const std::string& name) {
      return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name + "="); });
    };
    env.push_back("WAYLAND_DISPLAY=");
    if (!given("APPIMAGE")) env.push_back("APPIMAGE=" + image.native());
    env.push_back("XDG_DATA_DIRS=" + system_dirs.native());
    // Only the session bus address is taken from the fake bus.
    for (const auto& e : bus.env())
      if (e.starts_with("DBUS_SESSION_BUS_ADDRESS=")) env.push_back(e);
    zova_test::HeadlessOptions o;
    o.env = env;
    o.home = home;
    zova_test::Headless h(o);
    std::vector<std::string> answers;
    for (const auto& c : calls) answers.push_back(h.call_raw(c));
    h.finish();
    return answers;
  }
  // The identity failure kept by the set-up step, as the shortcut's error answer quotes it.
  std::string kept_failure(std::vector<std::string> env = {}) {
    // While binding is refused, the shortcut's error text has the kept identity failure appended
    // after the refusal. The setting is cleared again afterwards.
    bus.set("bind_error", "org.freedesktop.portal.Error.NotAllowed: An app id is required");
    auto answers = run({R"({"id":1,"cmd":"enable_game_overlay_shortcut"})"}, env);
    bus.set("bind_error", "");
    const std::string refused = "Portal request failed: NotAllowed: An app id is required";
    auto at = answers[0].find(refused);
    // An answer without the refusal text is returned whole, so the mismatch shows up in the test
    // output.
    if (at == std::string::npos) return "unexpected answer: " + answers[0];
    std::string rest = Value::parse(answers[0])["err"].get<std::string>();
    rest = rest.substr(rest.find(refused) + refused.size());
    const std::string lead = ". Could not register ZOVA's desktop identity: ";
    // An empty result means no identity failure was kept.
    return rest.starts_with(lead) ? rest.substr(lead.size()) : rest;
  }
  // Counts "Register " in the bus log. The log accumulates across runs, so the count is
  // cumulative.
  int registrations() {
    int n = 0;
    std::string log = bus.log();
    for (auto at = log.find("Register "); at != std::string::npos; at = log.find("Register ", at + 1)) ++n;
    return n;
  }

  zova_test::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path system_dirs = dir.path() / "system";
  fs::path image;
  zova_test::PortalBus bus;
};

// The first start writes the entry and the icon with mode 0600 in a 0700 folder, leaves no temp
// files, and registers on the same connection the shortcut uses.
TEST_F(Identity, WritesTheEntryAndIconOnceAndRegistersOnTheSharedConnection) {
  auto answers = run({R"({"id":1,"cmd":"enable_game_overlay_shortcut"})"});
  EXPECT_EQ(answers[0], R"({"id":1,"ok":null})");
  EXPECT_EQ(read_text(entry()),
            "[Desktop Entry]\nType=Application\nName=ZOVA Launcher\n"
            "Exec=\"" +
                (dir.path() / R"(A \\$dollar %%per \\\\back \\"quote)").native() +
                "/ZOVA.AppImage\"\n"
                "NoDisplay=true\nIcon=" +
                icon().native() + "\nStartupWMClass=com.kemro.zova\nX-ZOVA-Managed=true\n");
  EXPECT_EQ(read_text(icon()), read_text(fs::path(ZOVA_SOURCE_DIR) / "icons/256x256.png"));
  EXPECT_EQ(zova_core_test::stat_of(entry()).st_mode & 0777, 0600u);
  EXPECT_EQ(zova_core_test::stat_of(icon()).st_mode & 0777, 0600u);
  EXPECT_EQ(zova_core_test::stat_of(entry().parent_path()).st_mode & 0777, 0700u);
  EXPECT_TRUE(zova_core_test::temp_files(entry().parent_path()).empty());

  // The registration and the shortcut's session come from one connection.
  std::string log = bus.log();
  // Returns the word logged after a method name, or "none" when the method is absent.
  auto sender = [&](const std::string& method) {
    auto at = log.find(method + " ");
    if (at == std::string::npos) return std::string("none");
    at += method.size() + 1;
    return log.substr(at, log.find(' ', at) - at);
  };
  EXPECT_NE(log.find("Register " + sender("Register") + " com.kemro.zova\n"), std::string::npos) << log;
  // Register and CreateSession came from the same sender, which means one connection.
  EXPECT_EQ(sender("Register"), sender("CreateSession")) << log;

  // A second start with the same program writes nothing.
  auto before_entry = zova_core_test::stat_of(entry()), before_icon = zova_core_test::stat_of(icon());
  // A second start keeps the same inode and modification time for both files, but still registers
  // again, for two in total.
  run();
  EXPECT_EQ(zova_core_test::stat_of(entry()).st_ino, before_entry.st_ino);
  EXPECT_EQ(zova_core_test::stat_of(entry()).st_mtim.tv_nsec, before_entry.st_mtim.tv_nsec);
  EXPECT_EQ(zova_core_test::stat_of(icon()).st_ino, before_icon.st_ino);
  EXPECT_EQ(registrations(), 2);
}

// Each case starts from a fresh home and system folder. The registration runs every time, whatever
// happens to the entry.
TEST_F(Identity, OnlyOurOwnEntriesAreReplacedAndTheRegistrationRunsAnyway) {
  const std::string five_lines = five_line_prefix + "/old/zova" + five_line_suffix;
  const std::string users = "[Desktop Entry]\nType=Application\nName=My ZOVA\nExec=/opt/zova --my-flag\n";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<void()> check;
  } cases[] = {
      {"the five-line form is refreshed", [&] { write_text(entry(), five_lines); },
       [&] { EXPECT_TRUE(read_text(entry()).ends_with("X-ZOVA-Managed=true\n")); }},
      {"the user's own entry stays", [&] { write_text(entry(), users); },
       [&] { EXPECT_EQ(read_text(entry()), users); }},
      {"a link is not followed",
       [&] {
         write_text(dir.path() / "elsewhere.desktop", five_lines);
         fs::create_directories(entry().parent_path());
         fs::create_symlink(dir.path() / "elsewhere.desktop", entry());
       },
       [&] {
         EXPECT_TRUE(fs::is_symlink(entry()));
         EXPECT_EQ(read_text(dir.path() / "elsewhere.desktop"), five_lines);
       }},
      {"a package's entry serves", [&] { write_text(system_dirs / "applications/com.kemro.zova.desktop", users); },
       [&] {
         EXPECT_FALSE(fs::exists(entry()));
         EXPECT_FALSE(fs::exists(icon()));
       }},
  };
  int expected_registrations = 0;
  for (const auto& c : cases) {
    fs::remove_all(home);
    fs::remove_all(system_dirs);
    fs::create_directories(system_dirs);
    c.prepare();
    run();
    c.check();
    EXPECT_EQ(registrations(), ++expected_registrations) << c.name;
  }
}

// With SNAP set, nothing is written and nothing is registered.
TEST_F(Identity, NothingInsideASandbox) {
  run({}, {"SNAP=/snap/zova/1"});
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_EQ(registrations(), 0);
}

// Each failure is kept and returned after the shortcut's refusal. A portal without the registry
// counts as no failure, and portal error names are shortened.
TEST_F(Identity, FailuresAreKeptForTheShortcutsAnswer) {
  EXPECT_EQ(kept_failure(), "") << "registered";
  bus.set("registry", "missing");
  EXPECT_EQ(kept_failure(), "") << "a portal without the registry is no failure";
  bus.set("registry", "org.freedesktop.portal.Error.Failed: nope");
  EXPECT_EQ(kept_failure(), "Portal request failed: Failed: nope");
  bus.set("registry", "silent");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kept_failure(), "The desktop app registry did not respond.");
  // The silent registry is given 3 seconds before the no-response text appears.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900)) << "3 s for the registry";
  bus.set("registry", "ok");

  fs::remove_all(home);
  // A folder where the entry file should be.
  fs::create_directories(entry());  // a folder in the entry's place
  EXPECT_EQ(kept_failure(), "Is a directory (os error 21)");
  fs::remove_all(home);
  // An existing entry with invalid UTF-8 cannot be read, and the read error is kept.
  write_text(entry(), "[Desktop Entry]\nName=\xff\n");
  EXPECT_EQ(kept_failure(), "stream did not contain valid UTF-8");
  fs::remove_all(home);
  // A tab in the program path makes the path impossible to encode in the entry.
  write_text(image.parent_path() / "tab\there" / "ZOVA.AppImage", "image");
  EXPECT_EQ(kept_failure({"APPIMAGE=" + (image.parent_path() / "tab\there" / "ZOVA.AppImage").native()}),
            "Could not encode the launcher path in a desktop entry.");
}

}  // namespace
