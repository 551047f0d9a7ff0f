// Our own 7z header reader: every entry fact (names, attributes, anti-items, empty files) comes
// from it, encrypted headers are decoded here, and the archive is rewritten as a plain one (AES
// coders removed, pack streams decrypted on the fly) for the system library to decode.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "archive_crypto.hpp"
#include "archive_formats.hpp"
#include "archive_install.hpp"

namespace launcher_lib::archive_install::formats {

struct SevenZipEntry {
  std::string name;         // UTF-8
  bool name_valid = true;   // false: the stored name holds a lone surrogate
  bool has_data = false;
  bool folder = false;
  bool anti = false;
  std::optional<std::uint32_t> attributes;
  std::uint64_t size = 0;
  bool encrypted = false;   // its data passes through an AES coder
};


struct SevenZipPlan {
  // Entries with data in folder order, then the entries without data in header order.
  std::vector<SevenZipEntry> entries;
  std::size_t with_data = 0;
  // The rewritten archive (signature header, pack streams, plain header); empty when no entry
  // has data.
  std::vector<ViewSegment> view;
};

// Reads the archive's headers (decrypting and decoding an encoded header) and plans the plain
// view. Without a password, encrypted folders keep their ciphertext: their entries must not be
// read. Failures: reader texts, PasswordRequired/BadPassword for an encrypted header.
std::expected<SevenZipPlan, Failure> seven_zip_read(const Source& source, const std::optional<std::string>& password,
                                                    const Limits& limits);

}  // namespace launcher_lib::archive_install::formats
