// 7z: the driver and our own header reader: every entry fact (names, attributes, anti-items,
// empty files) comes from it, encrypted headers are decoded here, and the archive is rewritten as
// a plain one (AES coders removed, pack streams decrypted on the fly) for the system library to
// decode.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/extraction.hpp"
#include "archive/reading.hpp"
#include "archive/segments.hpp"
#include "archive/seven_zip_decoding.hpp"

namespace launcher_lib::archive::formats {

struct SevenZipPlan {
  // Entries with data in folder order, then the entries without data in header order.
  std::vector<SevenZipEntry> entries;
  std::size_t with_data = 0;
  // The rewritten archive (signature header, pack streams, plain header) of the folders the
  // system library reads; empty when it reads none.
  std::vector<ViewSegment> view;
  // Decodes the view's `decoded` segments; none when no folder of the view is decoded ahead.
  std::shared_ptr<StreamDecoder> decoder;
  // Writes the folders that are not in the view; none when every folder is there.
  std::shared_ptr<FolderWriter> writer;
  // Whether a folder's key was refused for the archive's key budget (its reads then fail).
  std::function<bool()> keys_refused;
};

// Reads the archive's headers (decrypting and decoding an encoded header) and plans the plain
// view. Without a password, encrypted folders keep their ciphertext: their entries must not be
// read. With several threads (`decode_threads`), LZMA and LZMA2 folders that can be split into
// pieces are planned for the folder writer, or for the decoder when a filter follows the coder.
// Failures: reader texts, PasswordRequired/BadPassword for an encrypted header.
std::expected<SevenZipPlan, Failure> seven_zip_read(const Source& source, const std::optional<std::string>& password,
                                                    const Limits& limits);

}  // namespace launcher_lib::archive::formats

namespace launcher_lib::archive {

std::expected<void, Failure> extract_seven_zip(int fd, std::uint64_t size, Extraction& ex,
                                               const std::optional<std::string>& password, const Limits& limits);

}  // namespace launcher_lib::archive
