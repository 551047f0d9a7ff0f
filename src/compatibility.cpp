#include "compatibility.hpp"

#include <sys/stat.h>

namespace launcher_lib::compatibility {

bool is_executable(const Path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

CompatibilityReport detect_compatibility(const support::Environment&) { return {}; }

}  // namespace launcher_lib::compatibility
