// Helpers of the archive tests: archives made at test time with real tools, extraction into a
// fresh staging folder, and a look at what landed on disk. The archive engine alone: the engine's
// own tests link nothing above it.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/extraction.hpp"
#include "archive/formats.hpp"
#include "prerequisites.hpp"
#include "test_files.hpp"

namespace zova_test::archives {

namespace fs = std::filesystem;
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

inline const std::string no_executable =
    "No playable executable was found. Choose an archive containing an already-installed game.";

// The tests' playable-file rule, standing in for the launcher's: a regular file with an execute
// bit that starts as an ELF program or a "#!" script, or an ".exe" (any case) starting "MZ".
inline bool playable(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  char head[4] = {};
  in.read(head, sizeof head);
  std::string ext = path.extension().native();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".exe") return head[0] == 'M' && head[1] == 'Z';
  if ((st.st_mode & 0111) == 0 || in.gcount() < 4) return false;
  return std::string_view(head, 4) ==
             "\x7F"
             "ELF" ||
         std::string_view(head, 2) == "#!";
}

// Extracts as the launcher does, with the tests' playable-file rule: the candidates, never empty.
inline std::expected<std::vector<std::string>, ax::Failure> unpack(const fs::path& archive, const fs::path& root,
                                                                   const std::optional<std::string>& password,
                                                                   const ax::Limits& limits = {}) {
  auto candidates = ax::extract(archive, root, password, limits, playable);
  if (candidates && candidates->empty()) return std::unexpected(ax::Failure(no_executable));
  return candidates;
}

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
    return archives::unpack(archive, root, password, limits);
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
  // Detached at the end, so that a file still open in it (a launcher process the test started)
  // cannot keep it mounted: it goes once the last user closes it.
  SmallFileSystem(fs::path folder, const std::string& size) : at(std::move(folder)) {
    if (::geteuid() != 0) {
      why_not = "needs root to mount a tmpfs; skipping";
      return;
    }
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
      why_not = "cannot mount a tmpfs here; skipping";
  }
  ~SmallFileSystem() {
    if (why_not.empty()) (void)::umount2(at.c_str(), MNT_DETACH);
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
