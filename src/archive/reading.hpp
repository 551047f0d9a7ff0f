// What every format's reader shares: the reader texts, random-access sources, the kept length of
// names, and the driver each format offers the table of formats (formats.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "archive/extraction.hpp"

namespace launcher_lib::archive {

namespace formats {

// Shared reader texts.
inline constexpr const char* damaged_text = "The archive is damaged or incomplete.";
inline constexpr const char* unrecognized_text = "Unrecognized archive format";
inline constexpr const char* checksum_text = "An archive entry does not match its checksum.";
inline constexpr const char* invalid_name_text = "An archive filename is invalid.";

// The text for a compression method, coder or filter that we cannot read, named by `what` (for
// example "ZIP method 97 (WavPack)"); answered before anything of the archive is written.
inline std::string unsupported_method_text(std::string_view what) {
  return "This archive uses a compression method that ZOVA Launcher cannot read: " + std::string(what) + ".";
}

struct Source {
  // Reads exactly `n` bytes at `offset`; false on a short or failed read.
  std::function<bool(std::uint64_t offset, void* out, std::size_t n)> read_exact;
  std::uint64_t size = 0;
};
Source fd_source(int fd, std::uint64_t size);
Source memory_source(std::string_view bytes);

// Names are kept up to one byte past the writer's limit (longer ones are refused there anyway),
// with their full length.
inline constexpr std::size_t kept_name_bytes = 4097;

// Whether a Unix mode is a plain file or folder (or gives no type).
inline bool has_type_of_entry(std::uint32_t mode) {
  std::uint32_t type = mode & 0170000;
  return type == 0 || type == 0040000 || type == 0100000;
}

}  // namespace formats

// Extracts one archive, opened as `fd` of `size` bytes, through `ex`.
using Driver = std::expected<void, Failure> (*)(int fd, std::uint64_t size, Extraction& ex,
                                                const std::optional<std::string>& password, const Limits& limits);

}  // namespace launcher_lib::archive
