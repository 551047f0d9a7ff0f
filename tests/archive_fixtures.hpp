// Helpers of the archive tests: archives made at test time with real tools, extraction into a
// fresh staging folder, and a look at what landed on disk.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive_install.hpp"
#include "headless_driver.hpp"
#include "prerequisites.hpp"
#include "test_files.hpp"

namespace zova_test::archives {

namespace fs = std::filesystem;
namespace ai = launcher_lib::archive_install;
namespace ax = launcher_lib::archive;

// Beside the project root; from a git worktree one level further up.
inline const fs::path rar_fixtures = [] {
  fs::path beside = ZOVA_SOURCE_DIR "/../shared/fixtures/rar";
  fs::path worktree = ZOVA_SOURCE_DIR "/../../shared/fixtures/rar";
  return fs::is_directory(beside) || !fs::is_directory(worktree) ? beside : worktree;
}();

// The RAR samples: a test that needs them fails when they are missing under CI and says it
// skipped otherwise.
#define ZOVA_NEED_RAR_FIXTURES()                                              \
  ZOVA_NEED(std::filesystem::is_directory(zova_test::archives::rar_fixtures), \
            "RAR fixtures not found at " << zova_test::archives::rar_fixtures)

// Debian's interpreter when present (starts fast), else the one on the search path.
inline const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";

// Runs a shell command in `dir`; fails the test on a non-zero status.
inline void sh(const fs::path& dir, const std::string& command) {
  std::string full = "cd '" + dir.native() + "' && ( " + command + " ) >/dev/null 2>&1";
  int status = std::system(full.c_str());
  ASSERT_EQ(status, 0) << command;
}

using zova_test::read_text;
using zova_test::write_text;

// The payload of an installed game: Game/SuperGame (an ELF, 0755), Game/bin/start.sh (0755),
// Game/data.txt (0644).
inline void make_payload(const fs::path& dir) {
  fs::create_directories(dir / "Game/bin");
  fs::copy_file("/bin/true", dir / "Game/SuperGame", fs::copy_options::overwrite_existing);
  fs::permissions(dir / "Game/SuperGame", fs::perms(0755));
  write_text(dir / "Game/bin/start.sh", "#!/bin/sh\nexec ../SuperGame\n", fs::perms(0755));
  write_text(dir / "Game/data.txt", "level data\n", fs::perms(0644));
}

// The 68-byte Windows program: MZ, PE offset 64, "PE\0\0".
inline std::string tiny_pe() {
  std::string pe(68, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  pe[60] = 64;
  pe[64] = 'P';
  pe[65] = 'E';
  return pe;
}

// A staging folder with its extraction root inside a temporary folder.
struct Staging {
  TempDir temp;
  fs::path staging = temp.path() / ".zova-archive-test";
  fs::path root = staging / "files";
  Staging() { fs::create_directories(root); }

  std::expected<std::vector<std::string>, ax::Failure> unpack(const fs::path& archive,
                                                              std::optional<std::string> password = std::nullopt,
                                                              const ax::Limits& limits = {}) {
    return ai::unpack(archive, root, password, limits);
  }

  // Relative path -> permission bits ("/" appended to folders), below the root.
  std::map<std::string, unsigned> tree() const {
    std::map<std::string, unsigned> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      std::string rel = fs::relative(it->path(), root).native();
      if (S_ISDIR(st.st_mode)) rel += "/";
      out[rel] = st.st_mode & 07777;
    }
    return out;
  }
};

// A folder with the payload in `src/` and archives made from it.
struct Work {
  TempDir temp;
  fs::path dir = temp.path();
  Work() {
    make_payload(dir / "src");
    fs::create_directories(dir / "out");
  }
  fs::path out(const std::string& name) const { return dir / "out" / name; }
  // Runs `command` inside src/.
  void make(const std::string& command) const { sh(dir / "src", command); }
  void python(const std::string& script, const std::string& args = "") const {
    write_text(dir / "script.py", script);
    sh(dir / "src", zova_test::archives::python + " ../script.py " + args);
  }
};

// A small tmpfs mounted on an existing folder for the test's life; `why_not` says why it could
// not be (not root, no mount).
struct SmallFileSystem {
  fs::path at;
  std::string why_not;
  SmallFileSystem(fs::path folder, const std::string& size) : at(std::move(folder)) {
    if (::geteuid() != 0) why_not = "needs root to mount a tmpfs; skipping";
    else if (std::system(("mount -t tmpfs -o size=" + size + " tmpfs '" + at.native() + "'").c_str()) != 0)
      why_not = "cannot mount a tmpfs here; skipping";
  }
  ~SmallFileSystem() {
    if (why_not.empty()) (void)std::system(("umount '" + at.native() + "'").c_str());
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
};

// "text" of a failure, or "passwordRequired"/"badPassword", or "ok".
inline std::string outcome(const std::expected<std::vector<std::string>, ax::Failure>& r) {
  if (r) return "ok";
  if (r.error().password)
    return *r.error().password == ax::PasswordIssue::PasswordRequired ? "passwordRequired" : "badPassword";
  return r.error().text;
}

inline std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

inline const std::string no_executable =
    "No playable executable was found. Choose an archive containing an already-installed game.";
inline const std::string links_text = "Archive links and special files are unsupported.";

// A member of a RAR sample's header dump (`.exp`, beside the archive).
struct Listed {
  std::uint64_t size = 0;
  std::optional<std::uint32_t> crc;  // none when converted with the password, or not a CRC32
  bool file = false;
};

// name -> facts, from the header dump beside the archive.
inline std::map<std::string, Listed> read_exp(const fs::path& archive) {
  struct Entry {
    std::string name;
    Listed facts;
    bool tweaked = false;
  };
  std::vector<Entry> entries;
  std::istringstream in(read_text(archive.native() + ".exp"));
  std::string line;
  auto value = [&](const std::string& key) -> std::optional<std::string> {
    auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return std::nullopt;
    auto start = at + key.size() + 2;
    return line.substr(start, line.find(' ', start) - start);
  };
  while (std::getline(in, line)) {
    if (line.starts_with("FILE:") || line.starts_with("R5_FILE:")) {
      entries.emplace_back();
      entries.back().facts.file = line.find("is=F") != std::string::npos;
      continue;
    }
    if (entries.empty()) continue;
    Entry& e = entries.back();
    if (line.starts_with("  name=")) e.name = line.substr(7);
    // Checksums converted with the password are no CRC32 of the data.
    if (line.find("TWEAKED") != std::string::npos) e.tweaked = true;
    if (auto v = value("dec")) e.facts.size = std::stoull(*v);
    if (auto v = value("crc")) e.facts.crc = static_cast<std::uint32_t>(std::stoul(*v, nullptr, 16));
  }
  std::map<std::string, Listed> out;
  for (auto& e : entries) {
    if (e.tweaked) e.facts.crc.reset();
    out[e.name] = e.facts;
  }
  return out;
}

}  // namespace zova_test::archives
