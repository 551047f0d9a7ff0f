// A private session bus per test, with the fake desktop portal (tests/fake_portal) on it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.hpp"
#include "headless_driver.hpp"

extern char** environ;

namespace zova_test {

// A child process with its stdout piped; killed and reaped when dropped.
class Peer {
 public:
  Peer(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    if (posix_spawnp(&pid_, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Peer() { stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) ::close(out_), out_ = -1;
  }
  // Waits for the exit; the status, or -1 after the timeout. The limits here only bound a hang: a
  // Python peer or a gdbus call can take many seconds to start on a loaded machine.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  // The next line of stdout; "" at its end or after the timeout.
  std::string line(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    std::string l;
    char c;
    pollfd p{out_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(timeout.count())) > 0 && ::read(out_, &c, 1) == 1 && c != '\n') l += c;
    return l;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// dbus-daemon with its own session bus, and the fake portal on it (unless told not to start it).
// The bus listens at "bus" in its own folder (the form of a bus in XDG_RUNTIME_DIR); its address
// names only that socket, so a bus started again there is the same address to a client.
class PortalBus {
 public:
  explicit PortalBus(bool with_portal = true) {
    start_bus();
    if (with_portal) start_portal();
  }

  void start_portal() {
    portal_ = std::make_unique<Peer>(
        std::vector<std::string>{"/usr/bin/python3", std::string(ZOVA_SOURCE_DIR) + "/tests/fake_portal/fake_portal.py",
                                 log_path().native()},
        env());
    portal_ready_ = portal_->line() == "ready";
  }
  void stop_portal() { portal_.reset(); }
  // Ends the bus itself (before the portal, so the bus says nothing about the portal leaving).
  void stop_bus() {
    daemon_.reset();
    portal_.reset();
  }
  // A new bus at the same address, with the fake portal when it ran before.
  void restart_bus() {
    bool with_portal = portal_ != nullptr;
    stop_bus();
    start_bus();
    if (with_portal) start_portal();
  }
  // The folder of the bus's socket: a runtime folder with the bus in it.
  std::filesystem::path folder() const { return dir_.path(); }

  bool ready() const { return !address_.empty() && (!portal_ || portal_ready_); }
  const std::string& address() const { return address_; }
  // The environment of a client of this bus.
  std::vector<std::string> env() const {
    auto e = base_env();
    e.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    return e;
  }
  std::filesystem::path log_path() const { return dir_.path() / "portal.log"; }
  std::string log() const { return zova_core_test::read_text(log_path()); }

  // Runs `gdbus` on this bus and waits for it.
  void gdbus(std::vector<std::string> args) const {
    args.insert(args.begin(), {"gdbus"});
    Peer p(args, env());
    p.wait();
  }
  // A call of the fake's control interface.
  void control(const std::string& method, const std::vector<std::string>& args = {}) const {
    std::vector<std::string> a{"call",          "--session", "--dest",   "org.freedesktop.portal.Desktop",
                               "--object-path", "/control",  "--method", "com.kemro.zova.FakePortal." + method};
    for (const auto& x : args) a.push_back("'" + x + "'");
    gdbus(a);
  }
  void set(const std::string& key, const std::string& value) const { control("Set", {key, value}); }

 private:
  static std::vector<std::string> base_env() { return {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}; }

  void start_bus() {
    std::string listen = "unix:path=" + (dir_.path() / "bus").native();
    daemon_ = std::make_unique<Peer>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + listen, "--print-address=1"},
        base_env());
    address_ = daemon_->line().empty() ? "" : listen;
  }

  TempDir dir_;
  std::unique_ptr<Peer> daemon_;
  std::string address_;
  std::unique_ptr<Peer> portal_;
  bool portal_ready_ = false;
};

}  // namespace zova_test
