// Launcher update tests: release keys made by the real minisign, a test CA made by the openssl
// CLI, and a local HTTPS release host (tests/update_server.py) on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "headless_driver.hpp"
#include "support/json.hpp"

extern char** environ;

namespace zova_update_test {

namespace fs = std::filesystem;
using launcher_lib::json::Value;
using zova_test::TempDir;

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline unsigned stat_mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Starts a program (looked up on PATH) with stdin from /dev/null and stdout on a pipe; answers
// its pid and the pipe's reading end.
inline std::pair<pid_t, int> spawn_piped(const std::vector<std::string>& args, bool quiet_stderr) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (quiet_stderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("could not start " + args[0]);
  }
  return {pid, out[0]};
}

// Runs a tool to its end; answers its stdout. Throws when it fails.
inline std::string run_tool(const std::vector<std::string>& args) {
  auto [pid, out] = spawn_piped(args, true);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out);
  int st = 0;
  if (::waitpid(pid, &st, 0) < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
    throw std::runtime_error("tool failed: " + args[0]);
  return text;
}

inline std::string base64(const fs::path& file) {
  std::string s = run_tool({"base64", "-w0", file.native()});
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Two release keys and a test CA with a certificate for 127.0.0.1 and localhost, made once per
// test process (no secret is committed; certificates never expire in the repository).
class UpdateKeys {
 public:
  static const UpdateKeys& get() {
    static UpdateKeys keys;
    return keys;
  }

  fs::path ca, cert, key;
  std::string pubkey;        // base64 of the .pub file, as the build setting holds it
  std::string other_pubkey;  // another key pair's

  // base64 of the .minisig file for `bytes` (the manifest's "signature").
  std::string sign(std::string_view bytes, const std::string& comment, bool legacy = false,
                   bool other_key = false) const {
    fs::path file = dir_.path() / ("signed-" + std::to_string(counter_++));
    write_file(file, bytes);
    std::vector<std::string> args{
        "minisign", "-S",          "-s", (dir_.path() / (other_key ? "other.sec" : "release.sec")).native(),
        "-m",       file.native(), "-t", comment};
    if (legacy) args.push_back("-l");
    run_tool(args);
    return base64(file.native() + ".minisig");
  }

 private:
  UpdateKeys() {
    fs::path d = dir_.path();
    for (std::string name : {"release", "other"})
      run_tool({"minisign", "-G", "-W", "-p", (d / (name + ".pub")).native(), "-s", (d / (name + ".sec")).native()});
    pubkey = base64(d / "release.pub");
    other_pubkey = base64(d / "other.pub");
    ca = d / "ca.pem";
    cert = d / "server.pem";
    key = d / "server.key";
    run_tool({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", (d / "ca.key").native()});
    run_tool({"openssl", "req", "-x509", "-new", "-key", (d / "ca.key").native(), "-subj", "/CN=ZOVA update test CA",
              "-days", "2", "-out", ca.native()});
    run_tool({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key.native()});
    run_tool({"openssl", "req", "-new", "-key", key.native(), "-subj", "/CN=localhost", "-out",
              (d / "server.csr").native()});
    write_file(d / "server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    run_tool({"openssl", "x509", "-req", "-in", (d / "server.csr").native(), "-CA", ca.native(), "-CAkey",
              (d / "ca.key").native(), "-CAcreateserial", "-days", "2", "-extfile", (d / "server.ext").native(), "-out",
              cert.native()});
  }

  TempDir dir_;
  mutable int counter_ = 0;
};

inline std::string release_comment(const std::string& version) {
  return "timestamp:1700000000\tfile:ZOVA.AppImage\tversion:" + version;
}

// The local release host.
class UpdateServer {
 public:
  UpdateServer() {
    const auto& keys = UpdateKeys::get();
    fs::create_directories(files());
    fs::create_directories(control());
    auto [pid, out] = spawn_piped({"/usr/bin/python3", ZOVA_SOURCE_DIR "/tests/update_server.py", files().native(),
                                   control().native(), keys.cert.native(), keys.key.native()},
                                  false);
    pid_ = pid;
    std::string line;
    char c;
    pollfd p{out, POLLIN, 0};
    while (::poll(&p, 1, 20000) > 0 && ::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    if (!line.starts_with("port ")) throw std::runtime_error("the release host did not start");
    port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
  ~UpdateServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port) + "/"; }
  fs::path files() const { return dir_.path() / "files"; }
  fs::path control() const { return dir_.path() / "control"; }

  void put(const std::string& path, std::string_view bytes) { write_file(files() / path, bytes); }
  // How a request path is answered (see update_server.py).
  void route(const std::string& path, Value how) {
    routes_[path] = std::move(how);
    write_file(control() / "routes.json", *launcher_lib::json::dump(routes_));
  }
  // Lets the requests held on `name` (a route's "hold") be answered.
  void release(const std::string& name) { write_file(control() / name, ""); }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(control() / "requests.log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::size_t count(const std::string& path) const {
    std::size_t n = 0;
    for (auto& r : requests()) n += r == path;
    return n;
  }

  // Publishes a nightly release: the file under launcher/artifacts/nightly/ZOVA.AppImage, signed
  // with the release key for its version, and the channel's manifest naming it.
  static constexpr const char* artifact_path = "/launcher/artifacts/nightly/ZOVA.AppImage";
  static constexpr const char* manifest_path = "/launcher/nightly/latest.json";
  void publish(const std::string& version, std::string_view file, std::optional<std::string> signature = {}) {
    put(artifact_path + 1, file);
    Value entry = Value::object();
    entry["url"] = base() + (artifact_path + 1);
    entry["signature"] = signature ? *signature : UpdateKeys::get().sign(file, release_comment(version));
    Value manifest = Value::object();
    manifest["version"] = version;
    manifest["notes"] = "Fixes.";
    manifest["pub_date"] = "2025-01-01T00:00:00Z";
    manifest["platforms"] = Value::object();
    manifest["platforms"]["linux-x86_64-appimage"] = entry;
    put(manifest_path + 1, *launcher_lib::json::dump(manifest));
  }

  std::uint16_t port = 0;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  Value routes_ = Value::object();
};

// A TCP listener that accepts connections but never speaks (TLS never starts).
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) || ::listen(fd_, 16) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len))
      throw std::runtime_error("listener failed");
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port = 0;

 private:
  int fd_ = -1;
};

// A port on 127.0.0.1 where nothing listens.
inline std::uint16_t closed_port() {
  std::uint16_t port;
  {
    SilentListener l;
    port = l.port;
  }
  return port;
}

}  // namespace zova_update_test
