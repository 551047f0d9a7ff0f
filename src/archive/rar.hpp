// RAR: the scan of every RAR family's headers (the archive start, the members' facts) and the
// driver, which reads RAR 1.3 to 4.x with our own decoders (rar4.hpp) and RAR 5 with our own
// reader (rar5.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "archive/extraction.hpp"
#include "archive/rar_headers.hpp"
#include "archive/reading.hpp"

namespace launcher_lib::archive {

namespace formats {

// Finds the signature (at the start, else within the first 8 MiB) and reads every header.
std::expected<RarInfo, std::string> rar_scan(const Source& source);

}  // namespace formats

std::expected<void, Failure> extract_rar(int fd, std::uint64_t size, Extraction& ex,
                                         const std::optional<std::string>& password, const Limits& limits);

}  // namespace launcher_lib::archive
