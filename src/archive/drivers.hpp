// What the format drivers share: the system library's reader and its texts, and blocks of entry
// data with their checks.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archive/bytes.hpp"
#include "archive/extraction.hpp"
#include "archive/reading.hpp"

namespace launcher_lib::archive {

inline const std::string links_text = "Archive links and special files are unsupported.";
inline const std::string encrypted_not_yet = "Password-protected RAR and 7z archives are not supported yet.";
inline const std::string size_mismatch_text = "An archive entry does not match its declared size.";

struct ArchiveFree {
  void operator()(::archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<::archive, ArchiveFree>;

// Names are converted through LC_CTYPE: read them under UTF-8 whatever the process locale is.
class Utf8Locale {
 public:
  Utf8Locale();
  ~Utf8Locale();
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t locale_ = locale_t{};
  locale_t previous_ = locale_t{};
};

std::string reader_text(::archive* a);

Failure password_answer(const std::optional<std::string>& password);

// Blocks of the current entry; failures (warnings included) go through `map`.
template <class Map>
BlockReader data_reader(::archive* a, Map map) {
  return [a, map]() -> std::expected<std::optional<Block>, Failure> {
    const void* buf = nullptr;
    std::size_t n = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &buf, &n, &offset);
    if (r == ARCHIVE_EOF) return std::optional<Block>{};
    if (r != ARCHIVE_OK) return std::unexpected(map(reader_text(a)));
    if (offset < 0) return std::unexpected(Failure(formats::damaged_text));
    return std::optional<Block>(Block{buf, n, static_cast<std::uint64_t>(offset)});
  };
}

Failure plain_failure(std::string text);

// A decoding or checksum failure of a member: for an encrypted member a wrong password (the
// older RAR ciphers carry no check value), unless the archive's key budget refused its key.
Failure member_failure(bool encrypted, std::string text);

// Blocks of a decoder whose `next()` answers its next block of output (none at the member's end)
// or a reader text, which goes through `map`. The decoder must outlive the reader.
template <class Decoder, class Map>
BlockReader decoded_blocks(Decoder& decoder, Map map) {
  return [&decoder, map, at = std::uint64_t{0}]() mutable -> std::expected<std::optional<Block>, Failure> {
    auto b = decoder.next();
    if (!b) return std::unexpected(map(std::move(b.error())));
    if (!*b) return std::optional<Block>{};
    Block block{(*b)->data(), (*b)->size(), at};
    at += (*b)->size();
    return std::optional<Block>(block);
  };
}

// Sums an entry's data as it passes and compares the CRC32 at its end; a mismatch goes through
// `map` as the checksum text.
template <class Map>
BlockReader crc_checked(BlockReader read, std::uint32_t expected, Map map) {
  return [read = std::move(read), map, expected,
          crc = std::uint32_t{0}]() mutable -> std::expected<std::optional<Block>, Failure> {
    auto b = read();
    if (!b) return b;
    if (*b) crc = crc32((*b)->data, (*b)->size, crc);
    else if (crc != expected) return std::unexpected(map(formats::checksum_text));
    return b;
  };
}

// Whether the reader's name is the stored one (kept up to `kept_name_bytes` of `length`). The
// reader gives UTF-8 names composed (NFC): a whole stored name pairs with any canonically
// equivalent one. With `lenient`, stored backslashes read as "/" and the reader may add a "/".
bool same_name(std::string_view got, std::string stored, std::size_t length, bool lenient);

// The sum of the entries' declared sizes (saturating: a sum past the limits is refused anyway).
template <typename Entries, typename SizeOf>
std::uint64_t declared_total(const Entries& entries, SizeOf size_of) {
  std::uint64_t total = 0;
  for (const auto& e : entries) {
    std::uint64_t n = size_of(e);
    total = n > UINT64_MAX - total ? UINT64_MAX : total + n;
  }
  return total;
}

// A header read that gave no entry: a failure, or a retry (a damaged header) that the reader
// would answer by searching on.
inline bool header_failed(int r) { return r != ARCHIVE_OK && r != ARCHIVE_WARN; }

inline ArchivePtr new_reader() { return ArchivePtr(archive_read_new()); }

std::expected<void, Failure> open_fd(::archive* a, int fd);

// Reads an entry's data to its end, so that the reader checks it.
std::expected<void, Failure> drain(const BlockReader& read);

}  // namespace launcher_lib::archive
