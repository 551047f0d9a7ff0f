// Launcher updates in the real window under Xvfb: a release on a local server, installed from
// the page, and the new AppImage run in place of the program.
#include <gtest/gtest.h>

#include "../update_fixture.hpp"
#include "window_harness.hpp"

namespace {

using namespace zova_window;

namespace up = zova_update_test;

// A release 0.1.0-alpha.5 of `file` on a local update server, and the program's old AppImage at
// 0.1.0-alpha.4.0 beside the marker the new image may leave.
struct PublishedUpdate {
  explicit PublishedUpdate(const std::string& file) {
    up::write_file(appimage, "#!/bin/sh\necho old\n");
    ::chmod(appimage.c_str(), 0755);
    server.publish("0.1.0-alpha.5", file);
  }

  // The program's environment: its image, the marker and the update settings of the test build.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"APPIMAGE", appimage.native()},
            {"ZOVA_MARKER", marker.native()},
            {"ZOVA_TEST_UPDATE_ENDPOINT", server.base()},
            {"ZOVA_TEST_UPDATE_PUBKEY", up::UpdateKeys::get().pubkey},
            {"ZOVA_TEST_UPDATE_CA_FILE", up::UpdateKeys::get().ca.native()},
            {"ZOVA_TEST_UPDATE_VERSION", "0.1.0-alpha.4.0"}};
  }

  up::UpdateServer server;
  TempDir apps;
  fs::path appimage = apps.path() / "ZOVA.AppImage";
  fs::path marker = apps.path() / "marker";
};

// The windowed program finds a release on the local host, installs it from its page and runs the
// new AppImage in its own place, which leaves a marker: every socket it inherited (X11, the session
// bus, the web processes, a transfer on a worker thread), with its line in /proc/net; none, always.
TEST_F(Window, AnInstalledUpdateRunsTheNewAppImageInPlaceOfTheProgram) {
  const std::string file =
      "#!/bin/sh\n"
      "for f in /proc/$$/fd/*; do\n"
      "  l=$(readlink \"$f\")\n"
      "  case \"$l\" in socket:*) i=${l#socket:[}; echo \"$f $l\"; grep -hw \"${i%]}\" /proc/net/unix /proc/net/tcp "
      "/proc/net/tcp6;; esac\n"
      "done > \"$ZOVA_MARKER.tmp\"\n"
      "mv \"$ZOVA_MARKER.tmp\" \"$ZOVA_MARKER\"\n";
  PublishedUpdate update(file);

  Launcher app(x, home, update.env());
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  // (The page's object comes back with its keys in another order.)
  Value check = app.invoke("window.__ZOVA_IPC__.invoke('check_launcher_update')");
  EXPECT_EQ(check["value"]["status"], "available") << check;
  EXPECT_EQ(check["value"]["version"], "0.1.0-alpha.5") << check;
  app.eval(
      "const ipc = window.__ZOVA_IPC__;"
      "ipc.invoke('install_launcher_update', {version: '0.1.0-alpha.5', progress: ipc.channel(() => {})});"
      "return null;");
  EXPECT_EQ(app.wait_exit(due_limit), 0) << app.stderr_text();
  EXPECT_TRUE(fs::exists(update.marker)) << "the new image runs";
  EXPECT_EQ(up::read_file(update.marker), "") << "no inherited socket";
  EXPECT_EQ(up::read_file(update.appimage), file);
  EXPECT_EQ(app.stderr_text().find("ZOVA update"), std::string::npos) << app.stderr_text();
}

// The page's own path: the first check finds the release and installs it without the player; the
// frame's notice leads to Settings, whose panel shows the download, and the new image then runs.
TEST_F(Window, ThePageInstallsTheFirstUpdateItFindsWithProgress) {
  PublishedUpdate update("#!/bin/sh\necho new > \"$ZOVA_MARKER\"\n");
  // The download waits until the page has been seen while it runs (a fixed wait can end before a
  // loaded machine gets there, and the program then restarts under the test).
  update.server.route(up::UpdateServer::artifact_path, Value::object({{"hold", "download"}}));

  Launcher app(x, home, update.env());
  ASSERT_TRUE(app.ready()) << app.stderr_text();
  ASSERT_TRUE(page_becomes(app, "document.querySelector('.update-notice')?.textContent.includes('Downloading update')"))
      << app.eval("return document.body.innerText").dump();
  app.eval(
      "[...document.querySelectorAll('.update-notice button')].find(b => b.textContent === 'View update').click();"
      "return null;");
  ASSERT_TRUE(
      page_becomes(app, "document.querySelector('.settings-update-status')?.textContent === 'Downloading update…'"))
      << app.eval("return document.body.innerText").dump();
  EXPECT_EQ(app.eval("const bar = document.querySelector('progress[aria-label=\"Update download\"]');"
                     "return bar ? [bar.max, bar.hasAttribute('value')] : null;"),
            Value::array({100, false}))
      << "an indeterminate bar before the first message";
  EXPECT_EQ(app.eval("return document.querySelector('.settings-version').textContent"),
            "Nightly · Version 0.1.0-alpha.4.0");
  EXPECT_EQ(app.eval("return document.querySelector('.update-notice') === null"), true) << "no notice on Settings";
  update.server.release("download");
  EXPECT_EQ(app.wait_exit(due_limit), 0) << app.stderr_text();
  EXPECT_EQ(up::read_file(update.marker), "new\n");
  EXPECT_EQ(update.server.count(up::UpdateServer::artifact_path), 1u) << "one install";
}

// The variables the program may set for itself (no session bus: an address that starts none, and
// the web engine's sandbox kept off the bus; the web engine's script tiers), as a child saw them:
// "unset" when absent.
struct SeenEnvironment {
  explicit SeenEnvironment(const fs::path& home) : log(home / "children.txt") {}

  // A shell script that notes `who` and what it saw.
  std::string script_line(const std::string& who) const {
    return "printf '%s %s|%s|%s|%s\\n' " + who +
           R"( "${DBUS_SESSION_BUS_ADDRESS-unset}" "${JSC_useDFGJIT-unset}" "${GIO_USE_POWER_PROFILE_MONITOR-unset}")" +
           R"( "${WEBKIT_A11Y_BUS_ADDRESS-unset}" >> ')" + log.native() + "'\n";
  }
  // The lines noted so far, once there are `count`.
  std::vector<std::string> lines(std::size_t count) const {
    std::vector<std::string> out;
    eventually([&] {
      out.clear();
      std::istringstream in(read_text(log));
      for (std::string l; std::getline(in, l);) out.push_back(l);
      return out.size() >= count;
    });
    return out;
  }
  fs::path log;
};

// Without a session bus the program gives itself an address that starts none and keeps the web
// engine's sandbox off the bus, and it limits the web engine's script tiers; games, the desktop's
// opener and the program that an update restarts get the user's environment instead, and so do the
// games and the opener of the restarted program.
TEST_F(Window, WhatTheProgramSetsForItselfReachesNoChildNorTheRestartedProgram) {
  struct Case {
    std::optional<std::string> bus, tiers, monitor;  // the user's values
    std::string seen;
  } cases[] = {{std::nullopt, std::nullopt, std::nullopt, "unset|unset|unset|unset"},
               {"", "true", "portal", "|true|portal|unset"}};
  for (const auto& c : cases) {
    TempDir case_home;
    SeenEnvironment seen(case_home.path());
    // A game that notes what it got, and the desktop's handler for web links.
    const std::string id = "1b2c3d4e-5f60-4718-8a9b-0c1d2e3f4a5b";
    write_script_game(case_home.path(), id, "note.sh", seen.script_line("game"));
    fs::path opener = case_home.path() / "opener.sh";
    std::ofstream(opener) << "#!/bin/sh\n" << seen.script_line("opener");
    fs::permissions(opener, fs::perms(0755));
    fs::create_directories(case_home.path() / "data" / "applications");
    fs::create_directories(case_home.path() / "config");
    std::ofstream(case_home.path() / "data" / "applications" / "note.desktop")
        << "[Desktop Entry]\nType=Application\nName=Note\nExec=" << opener.string()
        << " %u\nMimeType=x-scheme-handler/https;\n";
    std::ofstream(case_home.path() / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=note.desktop\n";

    // The new image is this program again, at the new version: it notes its own start.
    PublishedUpdate update("#!/bin/sh\n" + seen.script_line("restart") +
                           "ZOVA_TEST_UPDATE_VERSION=0.1.0-alpha.5 exec '" ZOVA_LAUNCHER_TEST_PATH "'\n");
    update.server.route(up::UpdateServer::artifact_path, Value::object({{"hold", "download"}}));
    auto env = update.env();
    env["DBUS_SESSION_BUS_ADDRESS"] = c.bus;
    env["JSC_useDFGJIT"] = c.tiers;
    env["GIO_USE_POWER_PROFILE_MONITOR"] = c.monitor;
    env["WEBKIT_A11Y_BUS_ADDRESS"] = std::nullopt;
    env["NO_AT_BRIDGE"] = std::nullopt;
    Launcher app(x, case_home, env);

    auto play_and_open = [&](std::size_t noted) {
      ASSERT_TRUE(app.ready()) << app.stderr_text();
      // The first program's page finds the release and starts its download (held until the
      // release below) before the game starts: the page installs only what its first check found.
      if (noted == 0) {
        ASSERT_TRUE(page_becomes(
            app, "document.querySelector('.update-notice')?.textContent.includes('Downloading update')", start_limit))
            << app.eval("return document.body.innerText").dump();
      }
      Value launched = app.invoke("window.__ZOVA_IPC__.invoke('launch_game', {id: " + js_text(id) + "})");
      ASSERT_TRUE(launched.contains("value")) << launched.dump();
      ASSERT_EQ(seen.lines(noted + 1).size(), noted + 1);
      EXPECT_EQ(app.invoke("window.__ZOVA_IPC__.invoke('plugin:opener|open_url', {url: "
                           "'https://store.steampowered.com/app/1091500/'})"),
                (Value{{"value", nullptr}}));
      ASSERT_EQ(seen.lines(noted + 2).size(), noted + 2);
      eventually([&] {
        return app.invoke("window.__ZOVA_IPC__.invoke('game_sessions')") == Value{{"value", Value::array()}};
      });
    };
    play_and_open(0);
    // The page installs the release it found; the program restarts as the new image.
    update.server.release("download");
    play_and_open(3);
    EXPECT_EQ(seen.lines(5), (std::vector<std::string>{"game " + c.seen, "opener " + c.seen, "restart " + c.seen,
                                                       "game " + c.seen, "opener " + c.seen}))
        << app.stderr_text();
    EXPECT_EQ(update.server.count(up::UpdateServer::artifact_path), 1u) << "the restarted program is up to date";
  }
}

}  // namespace
