// The archive formats the engine reads: one row each, with the name endings that choose it and its
// driver, and the one entry point, which dispatches on them. It sits above every driver: a new
// format is one file pair, one row of the table and one include in formats.cpp.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/extraction.hpp"
#include "archive/reading.hpp"

namespace launcher_lib::archive {

// One format: its name as the user reads it, the lower-case name endings that choose it, and its
// driver.
struct ArchiveFormat {
  std::string_view name;
  std::array<std::string_view, 2> endings;  // an empty second: none
  Driver extract = nullptr;
};

// Every format, in the order the user reads them.
std::span<const ArchiveFormat> archive_formats();
// The format a lower-case file name ends for; none when no ending fits.
const ArchiveFormat* format_of(std::string_view name);
// The last dot-separated part of every ending ("rar", ..., "gz", "tgz"), for a file picker.
std::vector<std::string> picker_extensions();
// The formats' names for a sentence: "RAR, ZIP, 7z, TAR, or TAR.GZ".
std::string format_names();

// Extracts the archive (RAR, ZIP, 7z, TAR, TAR.GZ, told by its name) into `root` (an existing,
// empty folder) and answers the written files `is_candidate` accepted, relative to `root`, in
// archive order; possibly none.
std::expected<std::vector<std::string>, Failure> extract(const Path& archive, const Path& root,
                                                         const std::optional<std::string>& password,
                                                         const Limits& limits, const CandidateTest& is_candidate);

}  // namespace launcher_lib::archive
