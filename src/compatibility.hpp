// Windows compatibility runtimes: Wine builds and Proton builds started through umu-run.
#pragma once

#include <filesystem>

namespace launcher_lib::compatibility {

using Path = std::filesystem::path;

// A regular file (following links) with at least one execute bit.
bool is_executable(const Path& path);

}  // namespace launcher_lib::compatibility
