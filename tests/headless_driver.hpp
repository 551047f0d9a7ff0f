// Drives a zova-headless process over pipes, with a private data folder per instance.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace zova_test {

// A fresh temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zova-test-XXXXXX").native();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class Headless {
 public:
  // `env` entries "NAME=value" are added to a minimal environment (HOME and XDG_DATA_HOME point
  // into a private folder).
  explicit Headless(std::vector<std::string> env = {}) {
    home_ = temp_.path() / "home";
    std::filesystem::create_directories(home_);
    std::vector<std::string> vars = {"HOME=" + home_.native(),
                                     "XDG_DATA_HOME=" + (home_ / ".local/share").native(),
                                     "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    for (auto& e : env) vars.push_back(e);
    start(vars);
  }
  ~Headless() { finish(); }

  std::filesystem::path home() const { return home_; }
  std::filesystem::path data_dir() const { return home_ / ".local/share/com.kemro.zova"; }

  void send(const std::string& line) {
    std::string l = line + "\n";
    if (::write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) throw std::runtime_error("write failed");
  }

  // Reads the next line of output.
  std::string read_line() {
    std::string line;
    for (;;) {
      char c;
      ssize_t n = ::read(out_, &c, 1);
      if (n <= 0) return line;
      if (c == '\n') return line;
      line += c;
    }
  }

  // Sends one request and answers its line (skips other lines, e.g. events).
  std::string call_raw(const std::string& request) {
    send(request);
    return read_line();
  }

  // Closes stdin and waits for the exit status.
  int finish() {
    if (pid_ <= 0) return status_;
    ::close(in_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    ::close(out_);
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

 private:
  void start(const std::vector<std::string>& vars) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(ZOVA_HEADLESS_PATH), nullptr};
    if (posix_spawn(&pid_, ZOVA_HEADLESS_PATH, &fa, nullptr, argv, envp.data()) != 0)
      throw std::runtime_error("spawn failed");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }

  TempDir temp_;
  std::filesystem::path home_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int status_ = 0;
};

}  // namespace zova_test
