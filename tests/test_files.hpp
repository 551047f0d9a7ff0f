// Reading and writing whole files in tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/files.hpp"

namespace zova_test {

// A fresh temporary folder (mode 0700), removed at the end.
class TempDir : public launcher_lib::support::TempFolder {
 public:
  TempDir() : TempFolder(made()) {}

 private:
  static TempFolder made() {
    auto folder = TempFolder::create(std::filesystem::temp_directory_path(), "zova-test-");
    if (!folder) throw std::runtime_error("mkdtemp failed");
    return std::move(*folder);
  }
};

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
