// libFuzzer target over `unpack`. Byte 0 of an input picks the ending and whether the password
// "secret" is given; the rest is the archive. Property: nothing is created outside the
// extraction root, and everything inside it is a regular file or a folder; no crash.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive/formats.hpp"
#include "archive_install.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace ai = launcher_lib::archive_install;
namespace ax = launcher_lib::archive;
namespace support = launcher_lib::support;

support::TempFolder base_folder;  // removed when the program ends
fs::path base;

void check_tree(const fs::path& archive, const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(base, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    if (p == archive || p == root || p == root.parent_path()) continue;
    struct stat st {};
    bool inside = ::lstat(p.c_str(), &st) == 0 && !fs::relative(p, root).native().starts_with("..");
    if (!inside || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
      std::fprintf(stderr, "escaped the extraction root: %s\n", p.c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto made = support::TempFolder::create(fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp", "zova-fuzz-");
  if (!made) std::abort();
  base_folder = std::move(*made);
  base = base_folder.path();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto formats = ax::archive_formats();
  const std::string_view ending = formats[(data[0] & 7) % formats.size()].endings[0];
  bool with_password = data[0] & 8;
  fs::path archive = base / ("in" + std::string(ending));
  fs::path root = base / ".zova-archive-fuzz/files";
  fs::create_directories(root);
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  const ax::Limits limits{.max_entries = 10000, .max_bytes = 64ull << 20, .max_kdf_log2 = 19};
  (void)ai::unpack(archive, root, with_password ? std::optional<std::string>("secret") : std::nullopt, limits);
  check_tree(archive, root);
  std::error_code ec;
  fs::remove_all(base / ".zova-archive-fuzz", ec);
  fs::remove(archive, ec);
  return 0;
}
