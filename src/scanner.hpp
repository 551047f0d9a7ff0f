// Scanning the user's game folders for playable executables.
#pragma once

#include <filesystem>

namespace launcher_lib::scanner {

using Path = std::filesystem::path;

// Whether a file is a playable executable (Windows program, ELF binary or .sh script; never an
// installer, crash reporter or shared library).
bool suitable_file(const Path& path);

}  // namespace launcher_lib::scanner
