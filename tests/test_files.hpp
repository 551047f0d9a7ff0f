// Reading and writing whole files in tests, and the temporary folders they work in.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"

namespace zova_test {

// A fresh temporary folder (mode 0700), removed at the end; in the temporary folder, or in `parent`.
class TempDir : public launcher_lib::support::TempFolder {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  explicit TempDir(const std::filesystem::path& parent) : TempFolder(made(parent)) {}

 private:
  static TempFolder made(const std::filesystem::path& parent) {
    auto folder = TempFolder::create(parent, "zova-test-");
    if (!folder) throw std::runtime_error("mkdtemp failed in " + parent.native() + ": " + folder.error());
    return std::move(*folder);
  }
};

// The unprivileged user (and group) the tests act as when they switch users ("nobody").
inline constexpr uid_t other_uid = 65534;
inline constexpr gid_t other_gid = 65534;

// Whether `uid` (in the group `gid` alone) may pass through every folder from the root down to
// `folder`, by their mode bits; else the first folder that stops it.
inline std::expected<void, std::string> passable_by(const std::filesystem::path& folder, uid_t uid, gid_t gid) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(folder, ec);
  if (ec) return std::unexpected(folder.native() + ": " + ec.message());
  std::filesystem::path at = "/";
  std::vector<std::filesystem::path> chain{at};
  for (const auto& part : real.relative_path()) chain.push_back(at /= part);
  for (const auto& p : chain) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::unexpected(p.native() + ": " + std::strerror(errno));
    const mode_t bit = st.st_uid == uid ? S_IXUSR : st.st_gid == gid ? S_IXGRP : S_IXOTH;
    if (uid != 0 && !(st.st_mode & bit)) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return std::unexpected(p.native() + " (mode " + mode + ", owner " + std::to_string(st.st_uid) + ":" +
                             std::to_string(st.st_gid) + ") does not let user " + std::to_string(uid) + " pass");
    }
  }
  return {};
}

// What a test's temporary folder must allow.
struct TempNeeds {
  // The user `other_uid` reaches the folder: it may pass through every folder above it (the
  // folder itself is made 0755).
  bool other_user = false;
  // Paths of up to this many bytes below the folder still fit a socket address.
  std::size_t socket_room = 0;
};

// A fresh temporary folder, removed at the end, in the first of the temporary folder, /tmp and
// /var/tmp that meets `needs`. When none does it is made in the temporary folder, and `unmet()`
// says why (the test then skips, or fails under CI: ZOVA_NEED_PLACE).
class PlacedTempDir : public TempDir {
 public:
  explicit PlacedTempDir(TempNeeds needs) : PlacedTempDir(needs, placed(needs)) {}
  const std::string& unmet() const { return unmet_; }

 private:
  using Place = std::pair<std::filesystem::path, std::string>;  // the parent, and why it fails the needs
  PlacedTempDir(TempNeeds needs, Place place) : TempDir(place.first), unmet_(std::move(place.second)) {
    if (needs.other_user) std::filesystem::permissions(path(), std::filesystem::perms(0755));
  }
  static Place placed(TempNeeds needs) {
    const std::size_t folder_name = sizeof "/zova-test-XXXXXX" - 1;
    std::string why;
    std::vector<std::filesystem::path> places{std::filesystem::temp_directory_path(), "/tmp", "/var/tmp"};
    for (const auto& place : places) {
      std::string fault;
      if (needs.socket_room > 0 &&
          place.native().size() + folder_name + needs.socket_room >= sizeof(sockaddr_un::sun_path))
        fault = place.native() + " leaves too little room for socket paths of " + std::to_string(needs.socket_room) +
                " bytes";
      else if (auto pass = passable_by(place, other_uid, other_gid); needs.other_user && !pass) fault = pass.error();
      else if (!std::filesystem::is_directory(place)) fault = place.native() + " is not a folder";
      if (fault.empty()) return {place, ""};
      why += (why.empty() ? "" : "; ") + fault;
    }
    return {places.front(), why};
  }
  std::string unmet_;
};

// Binds the socket `fd` at `path` however long the path is: a path too long for a socket address
// is reached through the process's descriptor of its folder. 0, or -1 with errno set.
inline int bind_unix(int fd, const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  auto bind_to = [&](const std::string& name) {
    if (name.size() >= sizeof address.sun_path) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  };
  if (path.native().size() < sizeof address.sun_path) return bind_to(path.native());
  const int folder = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -1;
  const int rc = bind_to("/proc/self/fd/" + std::to_string(folder) + "/" + path.filename().native());
  const int saved = errno;
  ::close(folder);
  errno = saved;
  return rc;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file's content, making its folders first; `perms`, when given, are set after.
inline void write_text(const std::filesystem::path& p, std::string_view text,
                       std::optional<std::filesystem::perms> perms = std::nullopt) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  if (perms) std::filesystem::permissions(p, *perms);
}

}  // namespace zova_test
