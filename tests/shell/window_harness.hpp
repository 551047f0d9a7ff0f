// Helpers of the real-window tests: child processes, a private X server, the test build of the
// program with its driver, the fake API server, page helpers and the tests' fixture.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/json.hpp"

extern char** environ;

namespace zova_window {

using launcher_lib::json::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- time limits -------------------------------------------------------------------------------

// Every wait below polls the state it is after and ends as soon as that holds: its limit only
// tells a hang from a slow machine, so it is far above what a loaded two-core runner takes
// (tens of seconds for a web engine to start beside a full test run). ZOVA_TEST_TIME_SCALE
// multiplies the limits for slower set-ups still (a sanitizer build, an emulated machine).
inline double time_scale() {
  static const double scale = [] {
    const char* text = std::getenv("ZOVA_TEST_TIME_SCALE");
    double value = text ? std::atof(text) : 1.0;
    return value >= 1.0 ? value : 1.0;
  }();
  return scale;
}
inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(limit.count() * time_scale()));
}
// Something the test has just caused: a page change, a window, a helper's first line, an exit.
inline const std::chrono::milliseconds due_limit = scaled(std::chrono::seconds(60));
// The program's page loading (the web engine's processes starting).
inline const std::chrono::milliseconds start_limit = scaled(std::chrono::seconds(120));

// Polls `done` until it holds; false when it still does not after `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = due_limit,
                       std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

// ---- processes -------------------------------------------------------------------------------

// A child that is gone fails the write to it (its request answers "driver is gone") instead of
// ending the whole test program with SIGPIPE.
inline const bool broken_pipes_ignored = (::signal(SIGPIPE, SIG_IGN), true);

struct Child {
  pid_t pid = -1;
  int in = -1;   // its stdin
  int out = -1;  // its stdout
  std::string buffer;

  ~Child() { stop(); }

  void stop() {
    if (in >= 0) ::close(in), in = -1;
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (out >= 0) ::close(out), out = -1;
  }

  // The next line of stdout, or none after the timeout or at its end.
  std::optional<std::string> line(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string l = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || out < 0) return std::nullopt;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(out);
        out = -1;
        continue;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Exit status, or none if it still runs after the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

inline std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Starts argv with stdin/stdout piped and stderr to a file (or /dev/null).
inline void spawn(Child& child, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& stderr_path = "/dev/null") {
  int in_pipe[2], out_pipe[2];
  ASSERT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  int rc = posix_spawnp(&child.pid, a[0], &actions, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  child.in = in_pipe[1];
  child.out = out_pipe[0];
  ASSERT_EQ(rc, 0) << "cannot start " << argv[0];
}

inline std::string run_output(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Child c;
  spawn(c, argv, env);
  ::close(c.in);
  c.in = -1;
  std::string all;
  while (auto l = c.line(due_limit)) all += *l + "\n";
  c.wait_exit(due_limit);
  return all;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines of a program's error stream (blank ones left out) that are not its own: a library's
// message, where the program's lines all start with "ZOVA".
inline std::vector<std::string> foreign_lines(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find_first_not_of(" \t") != std::string::npos && !line.starts_with("ZOVA")) found.push_back(line);
  return found;
}

// The lines of a program's error stream with a library's warning or critical message.
inline std::vector<std::string> complaint_lines(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find("WARNING") != std::string::npos || line.find("CRITICAL") != std::string::npos) found.push_back(line);
  return found;
}

// ---- the X server and the program ------------------------------------------------------------

class Xvfb {
 public:
  explicit Xvfb(const std::string& screen = "1280x800x24") {
    int fds[2];
    if (::pipe(fds) != 0) return;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::string fd = std::to_string(fds[1]);
    // -noreset: without it the server resets when its last client leaves, and a program that
    // connects during the reset is refused ("cannot open display").
    std::vector<std::string> argv{"Xvfb", "-displayfd", fd, "-noreset", "-screen", "0", screen, "-nolisten", "tcp"};
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnp(&pid_, "Xvfb", &actions, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c;
    // A loaded machine can take many seconds to start it (the keymap is compiled by a process of
    // its own): the limit catches only a server that never comes up.
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(due_limit.count())) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
      number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A fresh temporary folder (mode 0700), removed at the end; empty when it cannot be made. The
// launcher's runtime folder goes in here, and the web engine makes its sockets in that: a temporary
// folder too deep for their addresses (108 bytes) is passed over for /tmp.
class TempDir : public launcher_lib::support::TempFolder {
 public:
  TempDir() : TempFolder(TempFolder::create(parent(), "zova-window-").value_or(TempFolder())) {}

 private:
  static fs::path parent() {
    // Room for "/zova-window-XXXXXX/runtime/webkitgtk/bus-proxy-XXXXXX" and the like.
    const fs::path temp = fs::temp_directory_path();
    return temp.native().size() <= 40 ? temp : fs::path("/tmp");
  }
};

class Launcher {
 public:
  Launcher(const Xvfb& x, const TempDir& home, std::map<std::string, std::optional<std::string>> extra = {},
           const char* binary = ZOVA_LAUNCHER_TEST_PATH)
      : home_(home.path()) {
    std::optional<std::string> runtime_dir;
    fs::create_directories(home.path() / "runtime");
    ::chmod((home.path() / "runtime").c_str(), 0700);
    runtime_dir = (home.path() / "runtime").string();
    std::map<std::string, std::optional<std::string>> env{
        {"DISPLAY", x.display()},
        {"HOME", home.path().string()},
        {"XDG_DATA_HOME", (home.path() / "data").string()},
        {"XDG_CACHE_HOME", (home.path() / "cache").string()},
        {"XDG_CONFIG_HOME", (home.path() / "config").string()},
        {"XDG_RUNTIME_DIR", runtime_dir},
        {"TMPDIR", home.path().string()},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
        {"NO_AT_BRIDGE", "1"},
        {"GDK_BACKEND", "x11"},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"SNAP", std::nullopt},  // the desktop identity is skipped inside a Snap
    };
    for (auto& [k, v] : extra) env[k] = v;
    stderr_path_ = (home.path() / "launcher.stderr").string();
    spawn(child_, {binary}, environment_with(env), stderr_path_);
  }

  // Waits for the main page to load.
  bool ready() {
    return wait_for([](const Value& v) { return v.contains("ready"); }, start_limit).has_value();
  }

  // One driver request; its answer (or a failure text as {"err": …}).
  Value request(Value r, std::chrono::milliseconds timeout = due_limit) {
    r["id"] = ++next_id_;
    auto text = launcher_lib::json::dump(r);
    std::string line = *text + "\n";
    if (::write(child_.in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return Value{{"err", "driver is gone"}};
    auto answer = wait_for([&](const Value& v) { return v.contains("id") && v["id"] == next_id_; }, timeout);
    return answer ? *answer : Value{{"err", "no answer"}};
  }

  // Runs a page script body in a window; its value, or {"err": …}.
  Value eval(const std::string& body, const std::string& window = "main") {
    Value r = request(Value{{"eval", body}, {"window", window}});
    if (r.contains("ok")) return r["ok"];
    return Value{{"err", r.contains("err") ? r["err"] : Value("?")}};
  }

  // Awaits a page promise and gives {"value": v} or {"error": e}.
  Value invoke(const std::string& expression, const std::string& window = "main") {
    return eval("try { return {value: await (" + expression + ")}; } catch (e) { return {error: e}; }", window);
  }

  std::optional<Value> wait_for(const std::function<bool(const Value&)>& match, std::chrono::milliseconds timeout) {
    for (auto it = seen_.begin(); it != seen_.end(); ++it)
      if (match(*it)) {
        Value v = *it;
        seen_.erase(it);
        return v;
      }
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto l = child_.line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!l) break;
      auto v = launcher_lib::json::parse(*l);
      if (!v) continue;
      if (match(*v)) return *v;
      seen_.push_back(std::move(*v));
    }
    return std::nullopt;
  }

  std::vector<Value> unsolicited(std::chrono::milliseconds settle) {
    while (auto l = child_.line(settle)) {
      if (auto v = launcher_lib::json::parse(*l)) seen_.push_back(std::move(*v));
    }
    return std::exchange(seen_, {});
  }

  std::optional<int> wait_exit(std::chrono::milliseconds timeout) { return child_.wait_exit(timeout); }
  pid_t pid() const { return child_.pid; }
  std::string stderr_text() const { return read_text(stderr_path_); }
  const fs::path& home() const { return home_; }

 private:
  Child child_;
  fs::path home_;
  std::string stderr_path_;
  int next_id_ = 0;
  std::vector<Value> seen_;
};

// Compares JSON values ignoring object key order (the JSON layer keeps keys sorted).
inline nlohmann::json canon(const Value& v) { return nlohmann::json::parse(v.dump()); }
#define EXPECT_JSON_EQ(a, b) EXPECT_EQ(canon(a), canon(b))

inline std::vector<std::string> tool_env(const Xvfb& x) { return environment_with({{"DISPLAY", x.display()}}); }

// The window id of the first top-level window titled `title`.
inline std::string find_window(const Xvfb& x, const std::string& title) {
  std::string id;
  eventually(
      [&] {
        std::string out = run_output({"xdotool", "search", "--name", "^" + title + "$"}, tool_env(x));
        if (auto nl = out.find('\n'); nl != std::string::npos && nl > 0) id = out.substr(0, nl);
        return !id.empty();
      },
      due_limit, 100ms);
  return id;
}

// Whether the program shows a toolkit tooltip (a window of its own, over the page).
inline bool tooltip_shown(const Xvfb& x) {
  std::istringstream ids(run_output({"xdotool", "search", "--onlyvisible", "--class", "^zova-launcher$"}, tool_env(x)));
  for (std::string id; std::getline(ids, id);)
    if (!id.empty() &&
        run_output({"xprop", "-id", id, "_NET_WM_WINDOW_TYPE"}, tool_env(x)).find("_TOOLTIP") != std::string::npos)
      return true;
  return false;
}

// ---- games and archives on disk -----------------------------------------------------------------

// settings.json in the program's data folder, with a default install folder (created).
inline void write_settings(const fs::path& home, const fs::path& install, bool discord_presence = false) {
  fs::create_directories(install);
  fs::path data = home / "data" / "com.kemro.zova";
  fs::create_directories(data);
  Value settings{{"installDirectory", install.string()},
                 {"gameDirectories", Value::array()},
                 {"runtimeId", nullptr},
                 {"discordPresenceEnabled", discord_presence}};
  std::ofstream(data / "settings.json") << settings.dump();
}

// `dir`/Game with Game.x86_64 (a copy of /bin/true) and bin/run.sh, packed as `dir`/`name` (tar.gz).
inline fs::path make_game_archive(const fs::path& dir, const std::string& name) {
  fs::path src = dir / "src";
  fs::create_directories(src / "Game" / "bin");
  fs::copy_file("/bin/true", src / "Game" / "Game.x86_64", fs::copy_options::overwrite_existing);
  std::ofstream(src / "Game" / "bin" / "run.sh") << "#!/bin/sh\nexit 0\n";
  fs::permissions(src / "Game" / "Game.x86_64", fs::perms(0755));
  fs::permissions(src / "Game" / "bin" / "run.sh", fs::perms(0755));
  fs::path archive = dir / name;
  run_output({"tar", "-czf", archive.string(), "-C", src.string(), "Game"}, environment_with({}));
  return archive;
}

// A library of one game, `id`: the shell script `body` saved as `home`/games/`file`, executable.
inline void write_script_game(const fs::path& home, const std::string& id, const std::string& file,
                              const std::string& body) {
  fs::path game = home / "games" / file;
  fs::create_directories(game.parent_path());
  std::ofstream(game) << "#!/bin/sh\n" << body;
  fs::permissions(game, fs::perms(0755));
  fs::path data = home / "data" / "com.kemro.zova";
  fs::create_directories(data);
  std::ofstream(data / "library.json")
      << Value::array({Value{{"id", id}, {"title", file}, {"executable", game.string()}}}).dump();
}

// Makes `command` (given the address as its last argument) the desktop's web browser for a
// program whose home is `home` (its XDG folders as Launcher sets them).
inline void desktop_browser(const fs::path& home, const std::string& command) {
  fs::create_directories(home / "data" / "applications");
  fs::create_directories(home / "config");
  std::ofstream(home / "data" / "applications" / "browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Browser\nExec=" << command
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  std::ofstream(home / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=browser.desktop\nx-scheme-handler/https=browser.desktop\n";
}

// The archive staging folders left in an install folder.
inline std::vector<std::string> staging_folders(const fs::path& install) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(install, ec))
    if (e.path().filename().string().starts_with(".zova-archive-")) found.push_back(e.path().filename().string());
  return found;
}

// A JavaScript string literal.
inline std::string js_text(const std::string& text) { return Value(text).dump(); }

// The fake API server of the front end on the port the test build bakes in (one per build folder:
// ZOVA_TEST_API_PORT). When another test program of the same build holds that port already, its
// server answers instead, unless `own` asks to wait (up to three minutes) until the port is free:
// a test that depends on the server's data and lifetime (as long again as a due wait).
inline std::string api_origin() { return "http://127.0.0.1:" ZOVA_TEST_API_PORT; }

class FakeApi {
 public:
  explicit FakeApi(bool own = false) {
    auto deadline = Clock::now() + (own ? 3 * due_limit : 0s);
    do {
      child_.stop();
      child_.buffer.clear();
      spawn(child_,
            {"node", std::string(ZOVA_SOURCE_DIR) + "/frontend/test/fake-server/server.mjs", "--api-port",
             ZOVA_TEST_API_PORT},
            environment_with({}));
      auto l = child_.line(due_limit);
      listening_ = l && l->find("listening") != std::string::npos;
      if (!listening_ && own) std::this_thread::sleep_for(250ms);
    } while (!listening_ && Clock::now() < deadline);
  }
  bool listening() const { return listening_; }

 private:
  Child child_;
  bool listening_ = false;
};

// Serves a folder over http on a free loopback port; its port, or empty.
inline std::string serve_folder(Child& server, const fs::path& folder) {
  spawn(server, {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", folder.string()},
        environment_with({}));
  auto serving = server.line(due_limit);
  if (!serving || serving->find(" port ") == std::string::npos) return {};
  std::string port = serving->substr(serving->find(" port ") + 6);
  return port.substr(0, port.find(' '));
}

// Polls a page expression until it is true (a short `timeout` checks that something does not
// happen).
inline bool page_becomes(Launcher& app, const std::string& expression, std::chrono::milliseconds timeout = due_limit) {
  return eventually([&] { return app.eval("return Boolean(" + expression + ")") == true; }, timeout, 100ms);
}

// Page helpers: buttons by their text or accessible name, the notice text.
inline const char* page_helpers =
    "window.__button = name => [...document.querySelectorAll('button')].find(b =>"
    " b.getAttribute('aria-label') === name || b.textContent.trim() === name);"
    "window.__press = name => { const b = window.__button(name); if (!b || b.disabled) return false; b.click(); return "
    "true; };"
    "window.__notice = () => document.querySelector('.notice')?.textContent.trim() ?? '';"
    "return null;";

// Signs in through the saved sign-in with an account of the fake API that has a linked Steam
// account: `fixtures`, a page script, first sets the API's answers (`await set(route, body)`, the
// Steam connection among them); then the page reloads, restores the sign-in, and shows the Steam
// views.
inline void sign_in_with_steam(Launcher& app, const std::string& fixtures) {
  Value done = app.eval("const api = " + js_text(api_origin()) + ";" + R"js(
    const set = (route, body) => fetch(api + '/__test/set', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify({route, body})});
  )js" + fixtures + R"js(
    const {token} = await (await fetch(api + '/__test/token', {method: 'POST'})).json();
    await window.__ZOVA_IPC__.invoke('save_account_session', {apiUrl: api + '/api/v1', token, previousToken: null});
    location.reload();
    return true;
  )js");
  ASSERT_EQ(done, true);
  ASSERT_TRUE(
      page_becomes(app,
                   "document.readyState === 'complete' && window.__ZOVA_IPC__ && "
                   "[...document.querySelectorAll('nav button')].some(b => b.textContent.includes('Steam Store'))",
                   start_limit));
  app.eval(page_helpers);
}

// Polls a window's state until `want` holds (a short `timeout` checks that it does not change).
inline bool window_becomes(Launcher& app, const std::string& label, const std::function<bool(const Value&)>& want,
                           std::chrono::milliseconds timeout = due_limit) {
  return eventually(
      [&] {
        Value s = app.request(Value{{"state", label}});
        return s.contains("ok") && want(s["ok"]);
      },
      timeout);
}

// The real-window tests' fixture (one suite over the window_*_test.cpp files): a private X server
// and a home folder for the program.
class Window : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(x.display().empty()) << "Xvfb did not start"; }
  Xvfb x;
  TempDir home;
  TempDir runtime;  // XDG_RUNTIME_DIR: without one the toolkit makes a cache folder for it
};

}  // namespace zova_window
