#include "scanner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>

#include "compatibility.hpp"
#include "library.hpp"
#include "support/files.hpp"

namespace launcher_lib::scanner {

namespace {

constexpr std::array<std::string_view, 7> excluded_stem_prefixes{"setup",    "install", "unins",     "crash",
                                                                 "vcredist", "dxsetup", "unitycrash"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace

bool suitable_file(const Path& path) {
  std::string_view name = support::file_name(path.native());
  if (name.empty()) return false;
  auto ext = support::path_extension(name);
  std::string_view stem = ext ? name.substr(0, name.size() - ext->size() - 1) : name;
  if (!support::is_valid_utf8(stem)) return false;
  std::string lower_stem = ascii_lower(stem);
  for (auto prefix : excluded_stem_prefixes)
    if (lower_stem.starts_with(prefix)) return false;
  if (library::windows_executable(path)) return true;
  std::string lower_name = support::is_valid_utf8(name) ? ascii_lower(name) : std::string();
  if (lower_name.ends_with(".so") || lower_name.find(".so.") != std::string::npos || lower_name.ends_with(".dylib"))
    return false;
  if (!compatibility::is_executable(path)) return false;
  auto fd = support::open_file(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return false;
  unsigned char head[4];
  if (::pread(fd->get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  if (head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return true;
  return head[0] == '#' && head[1] == '!' && ext && ascii_lower(*ext) == "sh";
}

}  // namespace launcher_lib::scanner
