// 7z headers: the entries' facts, the parser of the (possibly encoded) header, the keys of
// encrypted folders, and the plain header the system library reads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/bytes.hpp"
#include "archive/crypto.hpp"
#include "archive/extraction.hpp"
#include "archive/reading.hpp"

namespace launcher_lib::archive::formats {

struct SevenZipEntry {
  std::string name;        // UTF-8
  bool name_valid = true;  // false: the stored name holds a lone surrogate
  bool has_data = false;
  bool folder = false;
  bool anti = false;
  std::optional<std::uint32_t> attributes;
  std::uint64_t size = 0;
  bool encrypted = false;  // its data passes through an AES coder
  // Entries with data: their checksum, and, when the folder writer writes their folder, its
  // stream there (their data and checksum are then the writer's, not the reader's).
  std::optional<std::uint32_t> crc;
  std::optional<std::size_t> stream;
};

}  // namespace launcher_lib::archive::formats

namespace launcher_lib::archive::formats::sevenz {

inline const std::string malformed = "Malformed 7-Zip archive";
inline const std::string damaged = "Damaged 7-Zip archive";
inline const std::string content_cipher = "The file content is encrypted, but currently not supported";
inline const std::string header_cipher = "The archive header is encrypted, but currently not supported";

inline constexpr unsigned char signature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
inline const std::string aes_id("\x06\xF1\x07\x01", 4);
inline const std::string copy_id("\x00", 1);
inline const std::string lzma_id("\x03\x01\x01", 3);
inline const std::string lzma2_id("\x21", 1);
inline const std::string ppmd_id("\x03\x04\x01", 3);

enum Property : std::uint8_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnPackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCRC = 0x0A,
  kFolder = 0x0B,
  kCodersUnPackSize = 0x0C,
  kNumUnPackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kAnti = 0x10,
  kName = 0x11,
  kWinAttributes = 0x15,
  kEncodedHeader = 0x17,
  kDummy = 0x19,
};

// A failure inside the parser: a reader text.
struct ParseError {
  std::string text;
};

// A reader over the first part of a header came to its end: the rest may tell.
struct Truncated {};

// Reads a header's records. A `partial` reader reads only the first part of a header: where a
// whole header would be malformed for want of bytes, it throws Truncated.
class Reader {
 public:
  Reader(const unsigned char* p, std::size_t n, bool partial = false) : p_(p), end_(p + n), partial_(partial) {}
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  std::uint8_t byte() {
    need(1);
    return *p_++;
  }
  std::uint64_t number() {
    std::uint8_t first = byte();
    int extra = 0;
    while (extra < 8 && (first & (0x80 >> extra))) ++extra;
    need(static_cast<std::size_t>(extra));
    std::uint64_t value = 0;
    for (int i = 0; i < extra; ++i) value |= std::uint64_t(p_[i]) << (8 * i);
    p_ += extra;
    if (extra < 8) value |= std::uint64_t(first & ((1u << (7 - extra)) - 1)) << (8 * extra);
    return value;
  }
  // A count of items taking at least `each` bytes apiece in what is left; above `limit`, the
  // archive exceeds the extraction limits (told before anything of the items is read).
  std::uint64_t count(std::size_t each = 1, std::uint64_t limit = UINT64_MAX) {
    std::uint64_t n = number();
    if (n > limit) throw ParseError{limits_text};
    if (n > left() / std::max<std::size_t>(each, 1)) too_short();
    return n;
  }
  // Fails unless `n` more bytes are left.
  void need(std::uint64_t n) const {
    if (n > left()) too_short();
  }
  std::uint32_t u32() {
    need(4);
    std::uint32_t v = le32(p_);
    p_ += 4;
    return v;
  }
  std::string bytes(std::uint64_t n) {
    need(n);
    std::string s(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
    p_ += n;
    return s;
  }
  void skip(std::uint64_t n) {
    need(n);
    p_ += n;
  }
  const unsigned char* here() const { return p_; }
  std::vector<bool> bits(std::uint64_t n) {
    std::vector<bool> v(static_cast<std::size_t>(n));
    std::uint8_t b = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i % 8 == 0) b = byte();
      v[i] = b & (0x80 >> (i % 8));
    }
    return v;
  }
  std::vector<bool> defined(std::uint64_t n) {
    if (byte() != 0) return std::vector<bool>(static_cast<std::size_t>(n), true);
    return bits(n);
  }
  std::vector<std::optional<std::uint32_t>> digests(std::uint64_t n) {
    auto d = defined(n);
    std::vector<std::optional<std::uint32_t>> out(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < out.size(); ++i)
      if (d[i]) out[i] = u32();
    return out;
  }

 private:
  [[noreturn]] void too_short() const {
    if (partial_) throw Truncated{};
    throw ParseError{malformed};
  }
  const unsigned char* p_;
  const unsigned char* end_;
  bool partial_;
};

struct Coder {
  std::string id;
  std::uint64_t ins = 1, outs = 1;
  std::string props;
};

struct Folder {
  std::vector<Coder> coders;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> binds;  // (in index, out index)
  std::vector<std::uint64_t> packed;                           // in indexes fed by pack streams
  std::vector<std::uint64_t> unpack_sizes;                     // one per out stream
  std::optional<std::uint32_t> crc;
  bool encrypted = false;

  std::uint64_t total_ins() const {
    std::uint64_t n = 0;
    for (const auto& c : coders) n += c.ins;
    return n;
  }
  std::uint64_t total_outs() const {
    std::uint64_t n = 0;
    for (const auto& c : coders) n += c.outs;
    return n;
  }
  // The out stream no bind pair consumes.
  std::optional<std::size_t> main_out() const {
    for (std::size_t o = 0; o < unpack_sizes.size(); ++o)
      if (std::none_of(binds.begin(), binds.end(), [&](const auto& b) { return b.second == o; })) return o;
    return std::nullopt;
  }
  std::uint64_t size() const { return unpack_sizes[*main_out()]; }
  // The coder owning in index `in` / out index `out`.
  std::size_t coder_of_in(std::uint64_t in) const {
    for (std::size_t c = 0; c < coders.size(); ++c) {
      if (in < coders[c].ins) return c;
      in -= coders[c].ins;
    }
    return coders.size();
  }
  std::uint64_t first_in(std::size_t coder) const {
    std::uint64_t n = 0;
    for (std::size_t c = 0; c < coder; ++c) n += coders[c].ins;
    return n;
  }
  std::uint64_t first_out(std::size_t coder) const {
    std::uint64_t n = 0;
    for (std::size_t c = 0; c < coder; ++c) n += coders[c].outs;
    return n;
  }
};

struct Streams {
  std::uint64_t pack_pos = 0;
  std::vector<std::uint64_t> pack_sizes;
  std::vector<Folder> folders;
  std::vector<std::uint64_t> per_folder;           // substreams of each folder
  std::vector<std::uint64_t> sizes;                // every substream
  std::vector<std::optional<std::uint32_t>> crcs;  // every substream
};

// Declared counts are held against the limits before anything they count is read: entries,
// substreams (each an entry's data) and folders up to the entry limit, pack streams up to four a
// folder (the most a 7-Zip folder has, behind BCJ2). Records grow with the items read.

// The folders, pack streams and substreams of a streams record.
Streams read_streams(Reader& r, const Limits& limits);
// The entries of a files record, in header order.
std::vector<SevenZipEntry> read_files(Reader& r, const Limits& limits);

// A plain header's records, after its first byte.
struct Header {
  Streams streams;
  std::vector<SevenZipEntry> files;
};
Header read_header(Reader& r, const Limits& limits);

// ---- keys and the encoded header ---------------------------------------------------------------

struct AesProps {
  unsigned cycles = 0;
  std::string salt;
  std::string iv;  // 16 bytes
};

// The properties of an AES coder; none when they do not read.
std::optional<AesProps> aes_props(const std::string& p);

// Keys by (salt, cycles), derived when first asked for, within the archive's key budget; asked
// for from the decoding threads too.
class Keys {
 public:
  Keys(const std::optional<std::string>& password, unsigned max_cycles)
      : max_cycles_(max_cycles), budget_(std::uint64_t{1} << max_cycles) {
    if (password) password_ = crypto::utf16le(*password);
  }
  bool have_password() const { return !password_.bytes().empty(); }
  bool within_cap(const AesProps& a) const { return a.cycles <= max_cycles_ || a.cycles == 63; }
  // None when the cycle count is above the cap or the budget is spent.
  std::optional<crypto::Secret> key(const AesProps& a) {
    if (!within_cap(a)) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto id = std::make_pair(a.salt, a.cycles);
    auto it = cache_.find(id);
    if (it == cache_.end()) {
      if (!budget_.spend(a.cycles == 63 ? 1 : std::uint64_t{1} << a.cycles)) return std::nullopt;
      it = cache_.emplace(id, crypto::seven_zip_key(password_, a.salt, a.cycles)).first;
    }
    return it->second;
  }
  bool budget_spent() const { return budget_.exhausted(); }

 private:
  unsigned max_cycles_;
  crypto::Secret password_;
  std::mutex mutex_;
  crypto::KeyBudget budget_;
  std::map<std::pair<std::string, unsigned>, crypto::Secret> cache_;
};

// A failure of the encoded header that is not a reader text (a password problem).
struct HeaderFailure {
  Failure failure;
};

// Decodes the encoded header's one folder: AES, LZMA/LZMA2 and Copy coders in a chain.
std::string decode_header(const Source& src, const Streams& s, Keys& keys, const Limits& limits);

// ---- the plain rewrite -------------------------------------------------------------------------

// The plain header of the streams and `files` entries with data.
std::string plain_header(const Streams& s, std::size_t files);
// Removes the AES coder `c` from the folder; answers the packed-stream position it fed, and the
// size of the plain bytes that stream now carries.
std::pair<std::size_t, std::uint64_t> remove_aes(Folder& f, std::size_t c);

}  // namespace launcher_lib::archive::formats::sevenz
