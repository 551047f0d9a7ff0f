// A fake Discord client for tests: a real Unix-socket listener that records every frame it
// receives, byte for byte, and answers through a scripted handler.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zova_test {

// One frame as it travels: opcode and length (u32 little-endian), then the payload.
inline std::string ipc_frame(std::uint32_t opcode, std::string_view payload, std::uint32_t length) {
  std::string out;
  for (std::uint32_t v : {opcode, length})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  out += payload;
  return out;
}
inline std::string ipc_frame(std::uint32_t opcode, std::string_view payload) {
  return ipc_frame(opcode, payload, static_cast<std::uint32_t>(payload.size()));
}

// The "nonce" text of a payload ("" when there is none).
inline std::string nonce_of(const std::string& payload) {
  auto at = payload.find("\"nonce\":\"");
  if (at == std::string::npos) return {};
  at += 9;
  return payload.substr(at, payload.find('"', at) - at);
}

// A listening socket bound to `path`, or -1.
inline int listen_unix(const std::filesystem::path& path, int backlog = 16) {
  sockaddr_un address{};
  if (path.native().size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class FakeDiscord {
 public:
  using Clock = std::chrono::steady_clock;

  struct Received {
    int connection = 0;  // 1 for the first connection
    std::uint32_t opcode = 0;
    std::string header;   // the 8 header bytes
    std::string payload;  // the payload bytes
    Clock::time_point at;
  };
  struct Connection {
    int number = 0;
    Clock::time_point opened;
    bool ended = false;  // end of file or reset by the launcher
    Clock::time_point ended_at;
  };

  // What the handler may do with the connection a frame came on.
  class Peer {
   public:
    Peer(int fd, int number) : fd_(fd), number_(number) {}
    int number() const { return number_; }
    // Writes bytes (one byte per write with a short gap when `byte_by_byte`).
    void write(const std::string& bytes, bool byte_by_byte = false) {
      if (fd_ < 0) return;
      if (!byte_by_byte) return write_all(bytes);
      for (char c : bytes) {
        write_all(std::string(1, c));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    void close() { closed_ = true; }
    bool closed() const { return closed_; }

   private:
    void write_all(const std::string& bytes) {
      std::size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    }
    int fd_;
    int number_;
    bool closed_ = false;
  };
  using Handler = std::function<void(Peer&, std::uint32_t opcode, const std::string& payload)>;

  // Answers as Discord does: READY after the handshake, an empty answer with the same nonce for
  // every command.
  static void answer_like_discord(Peer& peer, std::uint32_t opcode, const std::string& payload) {
    if (opcode == 0) peer.write(ipc_frame(1, R"({"cmd":"DISPATCH","data":{"v":1},"evt":"READY","nonce":null})"));
    if (opcode == 1)
      peer.write(ipc_frame(1, R"({"cmd":"SET_ACTIVITY","data":{},"evt":null,"nonce":")" + nonce_of(payload) + "\"}"));
  }

  explicit FakeDiscord(const std::filesystem::path& path, Handler handler = answer_like_discord)
      : handler_(std::move(handler)) {
    listen_fd_ = listen_unix(path);
    if (listen_fd_ < 0) throw std::runtime_error("cannot listen on " + path.native());
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeDiscord() {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    for (auto& c : open_) ::close(c.fd);
    ::close(listen_fd_);
    ::close(stop_fd_);
  }
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  std::vector<Received> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<Connection> connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  // Waits until `ready` holds for the records (checked on every change).
  bool wait_until(const std::function<bool(const std::vector<Received>&, const std::vector<Connection>&)>& ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ready(frames_, connections_); });
  }
  bool wait_frames(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return wait_until([&](const auto& f, const auto&) { return f.size() >= count; }, timeout);
  }
  bool wait_connections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return wait_until([&](const auto&, const auto& c) { return c.size() >= count; }, timeout);
  }
  bool wait_ended(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return wait_until(
        [&](const auto&, const auto& cs) {
          std::size_t n = 0;
          for (const auto& c : cs) n += c.ended;
          return n >= count;
        },
        timeout);
  }

 private:
  struct Open {
    int fd;
    int number;
    std::string buffer;
  };

  void run() {
    for (;;) {
      std::vector<pollfd> fds{{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      for (auto& c : open_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          std::lock_guard lock(mutex_);
          int number = static_cast<int>(connections_.size()) + 1;
          connections_.push_back({number, Clock::now(), false, {}});
          open_.push_back({fd, number, {}});
          changed_.notify_all();
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        int fd = fds[i].fd;
        auto it = std::find_if(open_.begin(), open_.end(), [&](const Open& o) { return o.fd == fd; });
        char chunk[65536];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        bool ended = n <= 0;  // end of file, or reset when the launcher closed with unread bytes
        if (!ended) {
          it->buffer.append(chunk, static_cast<std::size_t>(n));
          ended = !deliver(*it);
        }
        if (ended) finish(it);
      }
    }
  }

  // Records and answers the complete frames; false when the handler closed the connection.
  bool deliver(Open& c) {
    while (c.buffer.size() >= 8) {
      auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(c.buffer[at + i]);
        return v;
      };
      std::uint32_t length = u32(4);
      if (c.buffer.size() < 8 + std::size_t{length}) break;
      Received r{c.number, u32(0), c.buffer.substr(0, 8), c.buffer.substr(8, length), Clock::now()};
      c.buffer.erase(0, 8 + std::size_t{length});
      {
        std::lock_guard lock(mutex_);
        frames_.push_back(r);
        changed_.notify_all();
      }
      Peer peer(c.fd, c.number);
      handler_(peer, r.opcode, r.payload);
      if (peer.closed()) return false;
    }
    return true;
  }

  void finish(std::vector<Open>::iterator it) {
    ::close(it->fd);
    std::lock_guard lock(mutex_);
    auto& rec = connections_[static_cast<std::size_t>(it->number - 1)];
    rec.ended = true;
    rec.ended_at = Clock::now();
    open_.erase(it);
    changed_.notify_all();
  }

  Handler handler_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
  std::vector<Open> open_;  // the peer thread's own
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> frames_;
  std::vector<Connection> connections_;
};

}  // namespace zova_test
