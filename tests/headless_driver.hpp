// Drives a zova-headless process over pipes, with a private data folder per instance.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "test_files.hpp"

extern char** environ;

namespace zova_test {

struct HeadlessOptions {
  // "NAME=value" entries added to the environment.
  std::vector<std::string> env;
  // Give HOME and XDG_DATA_HOME a private folder (false: only `env` and PATH).
  bool private_home = true;
  // Shares another instance's home folder (and so its data folder) instead of a new one.
  std::filesystem::path home;
  // Words run before the program, e.g. {"/usr/bin/setpriv", "--reuid=65534", ...}.
  std::vector<std::string> prefix;
};

class Headless {
 public:
  explicit Headless(std::vector<std::string> env = {}) : Headless(options_with(std::move(env))) {}
  explicit Headless(HeadlessOptions options) {
    home_ = options.home.empty() ? temp_.path() / "home" : options.home;
    std::filesystem::create_directories(home_);
    std::vector<std::string> vars = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    if (options.private_home) {
      vars.push_back("HOME=" + home_.native());
      vars.push_back("XDG_DATA_HOME=" + (home_ / ".local/share").native());
    }
    for (auto& e : options.env) vars.push_back(e);
    // In a sanitizer build, its settings (such as where reports go) reach the program too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* value = std::getenv(name)) vars.push_back(std::string(name) + "=" + value);
    start(vars, options.prefix);
  }
  ~Headless() {
    finish();
    if (out_ >= 0) ::close(out_);
  }
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  std::filesystem::path home() const { return home_; }
  std::filesystem::path data_dir() const { return home_ / ".local/share/com.kemro.zova"; }
  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    std::string l = line + "\n";
    const char* p = l.data();
    std::size_t left = l.size();
    while (left > 0) {
      ssize_t n = ::write(in_, p, left);
      if (n <= 0) throw std::runtime_error("write to zova-headless failed");
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  // The next line of output; "" at the end of output or after `timeout_ms` without a line.
  std::string read_line(int timeout_ms = 30000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Sends one request and answers the next answer line ({"id":...}); the lines before it
  // (events, pickers, channel messages) are kept in `others()`.
  std::string call_raw(const std::string& request) {
    send(request);
    for (;;) {
      std::string line = read_line();
      if (line.empty() || line.starts_with("{\"id\":")) return line;
      others_.push_back(line);
    }
  }
  std::vector<std::string>& others() { return others_; }

  // Ends the input without waiting for the process.
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Closes stdin and waits for the exit status (128 + signal when killed).
  int finish() {
    if (pid_ <= 0) return status_;
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    // Keep what is left of the output readable through read_line.
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  void kill(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Everything the process wrote to stderr so far.
  std::string error_output() const {
    std::ifstream f(err_path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  static HeadlessOptions options_with(std::vector<std::string> env) {
    HeadlessOptions o;
    o.env = std::move(env);
    return o;
  }
  void start(const std::vector<std::string>& vars, const std::vector<std::string>& prefix) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    err_path_ = temp_.path() / "stderr.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& p : prefix) argv.push_back(const_cast<char*>(p.c_str()));
    argv.push_back(const_cast<char*>(ZOVA_HEADLESS_PATH));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("spawn failed");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }

  TempDir temp_;
  std::filesystem::path home_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int status_ = 0;
  std::string buffer_;
  std::vector<std::string> others_;
};

}  // namespace zova_test
