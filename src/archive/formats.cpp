// The format drivers of `unpack` (on libarchive) and our own ZIP and RAR header readers.
#include "archive/formats.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "archive/bytes.hpp"
#include "archive/extraction.hpp"
#include "archive/rar.hpp"
#include "archive/rar5.hpp"
#include "archive/seven_zip.hpp"
#include "archive/zip.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/tasks.hpp"

namespace launcher_lib::archive {

namespace formats {

namespace {

bool has_type_of_entry(std::uint32_t mode) {
  std::uint32_t type = mode & 0170000;
  return type == 0 || type == 0040000 || type == 0100000;
}

}  // namespace

Source fd_source(int fd, std::uint64_t size) {
  return Source{[fd](std::uint64_t offset, void* out, std::size_t n) {
                  auto* p = static_cast<char*>(out);
                  while (n > 0) {
                    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
                    if (r < 0 && errno == EINTR) continue;
                    if (r <= 0) return false;
                    p += r;
                    n -= static_cast<std::size_t>(r);
                    offset += static_cast<std::uint64_t>(r);
                  }
                  return true;
                },
                size};
}

Source memory_source(std::string_view bytes) {
  return Source{[bytes](std::uint64_t offset, void* out, std::size_t n) {
                  if (offset > bytes.size() || n > bytes.size() - offset) return false;
                  std::memcpy(out, bytes.data() + offset, n);
                  return true;
                },
                bytes.size()};
}

// ---- TAR headers -------------------------------------------------------------------------------

namespace {

constexpr std::size_t tar_block = 512;
constexpr std::uint64_t pax_bound = 1 << 20;

std::uint64_t padded(std::uint64_t size) { return (size + tar_block - 1) / tar_block * tar_block; }

// A numeric header field: octal digits after optional spaces, or base-256 when the first byte has
// its high bit set. None when it does not read (or does not fit).
std::optional<std::uint64_t> tar_number(const unsigned char* field, std::size_t width) {
  std::uint64_t value = 0;
  if (field[0] & 0x80) {
    if (field[0] != 0x80) return std::nullopt;  // negative, or too big
    for (std::size_t i = 1; i < width; ++i) {
      if (value >> 56) return std::nullopt;
      value = (value << 8) | field[i];
    }
    return value;
  }
  std::size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value >> 60) return std::nullopt;
    value = value * 8 + (field[i] - '0');
  }
  return value;
}

// The header checksum as the reader checks it: the bytes summed with the checksum field as
// spaces, unsigned or signed.
bool tar_checksum_ok(const unsigned char* h) {
  auto stored = tar_number(h + 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < tar_block; ++i) {
    unsigned char c = (i >= 148 && i < 156) ? ' ' : h[i];
    sum += c;
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

}  // namespace

bool TarHeaderWatch::feed(const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0 && state_ != State::stopped) {
    switch (state_) {
      case State::header: {
        std::size_t take = std::min(n, tar_block - block_.size());
        block_.append(p, take);
        p += take;
        n -= take;
        if (block_.size() == tar_block && !header_done()) return false;
        break;
      }
      case State::pax:
      case State::skip: {
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
        if (state_ == State::pax && pax_.size() < pax_size_)
          pax_.append(p, std::min<std::size_t>(take, static_cast<std::size_t>(pax_size_ - pax_.size())));
        p += take;
        n -= take;
        left_ -= take;
        if (left_ == 0) {
          if (state_ == State::pax) pax_done();
          if (state_ != State::stopped) state_ = State::header;
        }
        break;
      }
      case State::stopped: break;
    }
  }
  return true;
}

bool TarHeaderWatch::header_done() {
  std::array<unsigned char, tar_block> header;
  std::memcpy(header.data(), block_.data(), tar_block);
  block_.clear();
  const unsigned char* h = header.data();
  if (std::all_of(h, h + tar_block, [](unsigned char c) { return c == 0; }) || !tar_checksum_ok(h)) {
    state_ = State::stopped;
    return true;
  }
  const char type = static_cast<char>(h[156]);
  if (type == '7' || type == 'g') return false;
  auto size = tar_number(h + 124, 12);
  if (!size || type == 'S') {
    state_ = State::stopped;
    return true;
  }
  if (type == 'x' || type == 'X') {
    if (*size > pax_bound) {
      state_ = State::stopped;
      return true;
    }
    pax_.clear();
    pax_size_ = *size;
    left_ = padded(*size);
    state_ = State::pax;
  } else {
    // Long names ("L", "K") and other records carry their own size; an entry may take a pax one.
    bool meta = type == 'L' || type == 'K';
    std::uint64_t data = (!meta && next_size_) ? *next_size_ : *size;
    if (!meta) next_size_.reset();
    left_ = padded(data);
    state_ = State::skip;
  }
  if (left_ == 0) {
    if (state_ == State::pax) pax_done();
    if (state_ != State::stopped) state_ = State::header;
  }
  return true;
}

// Records "<length> <key>=<value>\n"; only "size" matters here.
void TarHeaderWatch::pax_done() {
  std::string_view rest = pax_;
  while (!rest.empty()) {
    std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) break;
    std::uint64_t length = 0;
    for (char c : rest.substr(0, space)) {
      if (c < '0' || c > '9' || length > rest.size()) {
        length = 0;
        break;
      }
      length = length * 10 + static_cast<unsigned>(c - '0');
    }
    if (length <= space || length > rest.size()) break;
    std::string_view record = rest.substr(space + 1, length - space - 1);
    if (record.ends_with('\n')) record.remove_suffix(1);
    if (record.starts_with("size=")) {
      std::uint64_t value = 0;
      bool ok = record.size() > 5;
      for (char c : record.substr(5)) {
        if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
          ok = false;
          break;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
      }
      if (!ok) {
        state_ = State::stopped;
        return;
      }
      next_size_ = value;
    }
    rest.remove_prefix(length);
  }
}

// ---- RAR headers -------------------------------------------------------------------------------

namespace {

constexpr std::uint64_t rar_search_window = 8388608;
constexpr std::uint64_t rar_max_headers = 200000;
constexpr std::uint64_t rar5_max_header = 2 * 1024 * 1024;

const unsigned char rar4_sig[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
const unsigned char rar5_sig[8] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};

// Reads a variable-length integer: 7 bits a byte, low first, at most 10 bytes.
bool vint(const unsigned char* p, std::size_t n, std::size_t& pos, std::uint64_t& out) {
  out = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= n) return false;
    unsigned char b = p[pos++];
    if (i == 9 && (b & 0x7E)) return false;
    out |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return true;
  }
  return false;
}

bool dos_like_reparse(bool dos_host, std::uint32_t attributes) { return dos_host && (attributes & 0x400); }

// Whether a RAR 4 block header at `pos` passes its CRC.
}  // namespace

bool rar4_block_crc_ok(std::string_view block) {
  const auto* b = reinterpret_cast<const unsigned char*>(block.data());
  std::size_t size = block.size();
  if (size < 7) return false;
  std::uint16_t stored = le16(b);
  if ((crc32(b + 2, size - 2) & 0xFFFF) == stored) return true;
  // RAR 2.x kept comments inside main and file headers, outside the header's CRC.
  std::size_t covered = 0;
  std::uint16_t flags = le16(b + 3);
  if (b[2] == 0x73 && (flags & 0x0002)) covered = 13;
  if (b[2] == 0x74 && (flags & 0x0008) && size >= 32) {
    covered = ((flags & 0x0100) ? 40 : 32) + le16(b + 26) + ((flags & 0x0400) ? 8 : 0);
  }
  return covered >= 7 && covered < size && (crc32(b + 2, covered - 2) & 0xFFFF) == stored;
}

namespace {

bool rar4_header_ok(const Source& src, std::uint64_t pos) {
  unsigned char h[7];
  if (pos > src.size || src.size - pos < 7 || !src.read_exact(pos, h, 7)) return false;
  std::uint16_t size = le16(h + 5);
  if (size < 7 || src.size - pos < size) return false;
  std::string block(size, '\0');
  if (!src.read_exact(pos, block.data(), size)) return false;
  return rar4_block_crc_ok(block);
}

// Reads one RAR 5 header at `pos`: its bytes from the size field on, the start of its content.
struct Rar5Header {
  std::string bytes;        // size field + content
  std::size_t content = 0;  // offset of the content within `bytes`
  std::uint64_t end = 0;    // file offset after the header
};
std::expected<Rar5Header, std::string> rar5_header(const Source& src, std::uint64_t pos) {
  auto damaged = [] { return std::unexpected(std::string(damaged_text)); };
  unsigned char head[14];
  if (pos > src.size || src.size - pos < 5) return damaged();
  std::size_t avail = static_cast<std::size_t>(std::min<std::uint64_t>(14, src.size - pos));
  if (!src.read_exact(pos, head, avail)) return damaged();
  std::size_t k = 4;
  std::uint64_t size = 0;
  if (!vint(head, avail, k, size) || size == 0 || size > rar5_max_header) return damaged();
  std::uint64_t total = k - 4 + size;
  if (src.size - pos - 4 < total) return damaged();
  Rar5Header h;
  h.bytes.resize(total);
  if (!src.read_exact(pos + 4, h.bytes.data(), total)) return damaged();
  if (crc32(h.bytes.data(), total) != le32(head)) return damaged();
  h.content = k - 4;
  h.end = pos + 4 + total;
  return h;
}

std::expected<void, std::string> scan_rar5(const Source& src, RarInfo& info) {
  auto damaged = [] { return std::unexpected(std::string(damaged_text)); };
  std::uint64_t pos = info.offset + 8;
  for (std::uint64_t n = 0; pos < src.size; ++n) {
    if (n >= rar_max_headers) return damaged();
    auto h = rar5_header(src, pos);
    if (!h) return std::unexpected(h.error());
    const auto* p = reinterpret_cast<const unsigned char*>(h->bytes.data());
    std::size_t len = h->bytes.size(), k = h->content;
    std::uint64_t type, flags, extra_size = 0, data_size = 0;
    if (!vint(p, len, k, type) || !vint(p, len, k, flags)) return damaged();
    if ((flags & 1) && !vint(p, len, k, extra_size)) return damaged();
    if ((flags & 2) && !vint(p, len, k, data_size)) return damaged();
    if (extra_size > len - k) return damaged();
    if (type == 1) {
      std::uint64_t archive_flags;
      if (!vint(p, len, k, archive_flags)) return damaged();
      info.volume = info.volume || (archive_flags & 0x01);
      info.solid = info.solid || (archive_flags & 0x04);
    } else if (type == 4) {
      info.encrypted_headers = true;
      return {};
    } else if (type == 5) {
      return {};
    } else if (type == 2) {
      RarMember m;
      if (!rar5_file_member(h->bytes, m)) return damaged();
      info.members.push_back(std::move(m));
    }
    if (data_size > src.size - h->end) return damaged();
    pos = h->end + data_size;
  }
  return {};
}

}  // namespace

bool rar5_file_member(std::string_view header, RarMember& m) {
  const auto* p = reinterpret_cast<const unsigned char*>(header.data());
  std::size_t len = header.size(), k = 0;
  std::uint64_t size, type, flags, extra_size = 0, data_size = 0;
  if (!vint(p, len, k, size) || !vint(p, len, k, type) || !vint(p, len, k, flags)) return false;
  if ((flags & 1) && !vint(p, len, k, extra_size)) return false;
  if ((flags & 2) && !vint(p, len, k, data_size)) return false;
  if (extra_size > len - k) return false;
  std::size_t extra_start = len - static_cast<std::size_t>(extra_size);
  std::uint64_t file_flags, unpacked, attributes, compression, host, name_len;
  if (!vint(p, len, k, file_flags) || !vint(p, len, k, unpacked) || !vint(p, len, k, attributes)) return false;
  if (file_flags & 0x02) k += 4;
  if (file_flags & 0x04) {
    if (k > len || len - k < 4) return false;
    m.crc = le32(p + k);
    k += 4;
  }
  if (k > len || !vint(p, len, k, compression) || !vint(p, len, k, host) || !vint(p, len, k, name_len)) return false;
  if (name_len > extra_start || k > extra_start - name_len) return false;
  m.name_length = name_len;
  m.raw_name.assign(reinterpret_cast<const char*>(p + k), std::min<std::uint64_t>(name_len, kept_name_bytes));
  m.folder = file_flags & 0x01;
  m.size = unpacked;
  std::uint32_t attr = static_cast<std::uint32_t>(attributes);
  m.mode = host == 1 ? attr : 0;
  m.link = !has_type_of_entry(m.mode) || dos_like_reparse(host == 0, attr);
  for (std::size_t e = extra_start; e < len;) {
    std::uint64_t rec_size, rec_type;
    if (!vint(p, len, e, rec_size) || rec_size > len - e) return false;
    std::size_t rec_end = e + static_cast<std::size_t>(rec_size);
    if (!vint(p, rec_end, e, rec_type)) return false;
    if (rec_type == 1) m.encrypted = true;
    if (rec_type == 5) m.link = true;
    std::uint64_t hash_type;
    if (rec_type == 2 && vint(p, rec_end, e, hash_type) && hash_type == 0 && rec_end - e >= 32) {
      std::array<unsigned char, 32> digest;
      std::memcpy(digest.data(), p + e, 32);
      m.blake2 = digest;
    }
    e = rec_end;
  }
  return true;
}

bool rar_vint(const unsigned char* p, std::size_t n, std::size_t& pos, std::uint64_t& out) {
  return vint(p, n, pos, out);
}

std::expected<RarInfo, std::string> rar_scan(const Source& src) {
  RarInfo info;
  unsigned char head[8] = {};
  std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(8, src.size));
  if (!src.read_exact(0, head, first)) return std::unexpected(std::string(damaged_text));
  bool found = false;
  if (first >= 8 && std::memcmp(head, rar5_sig, 8) == 0) {
    info.family = RarFamily::v5;
    found = true;
  } else if (first >= 7 && std::memcmp(head, rar4_sig, 7) == 0) {
    info.family = RarFamily::v4;
    found = true;
  } else if (first >= 4 && std::memcmp(head, "RE~^", 4) == 0) {
    info.family = RarFamily::v13;
    return info;
  } else {
    // A self-extractor: the archive starts later, within the search window.
    std::uint64_t limit = std::min<std::uint64_t>(src.size, rar_search_window);
    constexpr std::size_t chunk = 1 << 20;
    std::string buf;
    for (std::uint64_t at = 0; at < limit && !found; at += chunk) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk + 7, src.size - at));
      buf.resize(n);
      if (!src.read_exact(at, buf.data(), n)) return std::unexpected(std::string(damaged_text));
      for (std::size_t i = 0; i + 7 <= n && at + i < limit; ++i) {
        if (buf[i] != 'R' || std::memcmp(buf.data() + i, rar4_sig, 6) != 0) continue;
        std::uint64_t hit = at + i;
        if (buf[i + 6] == 0 && rar4_header_ok(src, hit + 7)) {
          info.family = RarFamily::v4;
        } else if (buf[i + 6] == 1 && src.size - hit >= 8) {
          unsigned char z;
          if (!src.read_exact(hit + 7, &z, 1) || z != 0 || !rar5_header(src, hit + 8)) continue;
          info.family = RarFamily::v5;
        } else {
          continue;
        }
        info.offset = hit;
        found = true;
        break;
      }
    }
  }
  if (!found) return std::unexpected(std::string(unrecognized_text));
  if (info.family == RarFamily::v5) {
    if (auto scanned = scan_rar5(src, info); !scanned) return std::unexpected(scanned.error());
    return info;
  }
  auto archive = rar4_open(src, info.offset, std::nullopt, Limits{});
  if (!archive) {
    if (!archive.error().password) return std::unexpected(archive.error().text);
    info.encrypted_headers = true;  // PasswordRequired: the headers are encrypted
    return info;
  }
  info.volume = archive->volume;
  info.solid = archive->solid;
  for (auto& m : archive->members) info.members.push_back(std::move(m.facts));
  return info;
}

}  // namespace formats

// ---- the drivers on libarchive -----------------------------------------------------------------

namespace {

using formats::damaged_text;

const std::string links_text = "Archive links and special files are unsupported.";
const std::string invalid_name_text = "An archive filename is invalid.";
const std::string encrypted_not_yet = "Password-protected RAR and 7z archives are not supported yet.";
const std::string zip_mismatch = "The ZIP central directory does not match its entries.";
const std::string rar_mismatch = "The RAR headers do not match the archive's entries.";
const std::string size_mismatch_text = "An archive entry does not match its declared size.";

struct ArchiveFree {
  void operator()(::archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<::archive, ArchiveFree>;

// Names are converted through LC_CTYPE: read them under UTF-8 whatever the process locale is.
class Utf8Locale {
 public:
  Utf8Locale() {
    locale_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (locale_) previous_ = uselocale(locale_);
  }
  ~Utf8Locale() {
    if (locale_) {
      uselocale(previous_);
      freelocale(locale_);
    }
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t locale_ = locale_t{};
  locale_t previous_ = locale_t{};
};

std::string reader_text(::archive* a) {
  const char* s = archive_error_string(a);
  if (!s || !*s) return damaged_text;
  return s;
}

Failure password_answer(const std::optional<std::string>& password) {
  if (!password) return Failure(PasswordIssue::PasswordRequired);
  return Failure(encrypted_not_yet);
}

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
    if (offset < 0) return std::unexpected(Failure(damaged_text));
    return std::optional<Block>(Block{buf, n, static_cast<std::uint64_t>(offset)});
  };
}

Failure plain_failure(std::string text) { return Failure(std::move(text)); }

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

// Whether the reader's name is the stored one (kept up to `kept_name_bytes` of `length`). With
// `lenient`, stored backslashes read as "/" and the reader may add a "/".
bool same_name(std::string_view got, std::string stored, std::size_t length, bool lenient) {
  if (lenient) std::replace(stored.begin(), stored.end(), '\\', '/');
  auto matches = [&](std::string_view g) {
    if (stored.size() == length) return g == stored;
    return g.size() == length && g.starts_with(stored);
  };
  if (matches(got)) return true;
  return lenient && !got.empty() && got.back() == '/' && matches(got.substr(0, got.size() - 1));
}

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
bool header_failed(int r) { return r != ARCHIVE_OK && r != ARCHIVE_WARN; }

ArchivePtr new_reader() { return ArchivePtr(archive_read_new()); }

std::expected<void, Failure> open_fd(::archive* a, int fd) {
  if (archive_read_open_fd(a, fd, 65536) != ARCHIVE_OK) return std::unexpected(Failure(reader_text(a)));
  return {};
}

// ---- the plain view -------------------------------------------------------------------------

// What the system library reads: ranges of the archive file, rewritten headers in memory, and
// ranges decrypted on the fly; read through libarchive's callbacks.
class PlainView {
 public:
  // Appends further segments to the view; false when there are none.
  using Grow = std::function<std::expected<bool, Failure>(std::vector<formats::ViewSegment>&)>;

  PlainView(int fd, std::vector<formats::ViewSegment> segments,
            std::shared_ptr<formats::StreamDecoder> decoder = nullptr, Grow grow = nullptr)
      : fd_(fd), decoder_(std::move(decoder)), grow_(std::move(grow)) {
    add(segments);
  }

  // Registers the callbacks and opens the reader.
  std::expected<void, Failure> open(::archive* a) {
    archive_read_set_read_callback(a, read);
    archive_read_set_skip_callback(a, skip);
    archive_read_set_seek_callback(a, seek);
    archive_read_set_callback_data(a, this);
    if (archive_read_open1(a) != ARCHIVE_OK) return std::unexpected(Failure(reader_text(a)));
    return {};
  }

  // The text of a failure of ours behind the reader's last failure (the reader may word it its
  // own way).
  const std::optional<std::string>& failure() const { return failure_; }
  // The failure of the view's growth, which the reader only saw as a failed read.
  const std::optional<Failure>& grow_failure() const { return grow_failure_; }

 private:
  void add(std::vector<formats::ViewSegment>& more) {
    for (auto& s : more) {
      starts_.push_back(size_);
      size_ += s.length;
      segments_.push_back(std::move(s));
    }
    more.clear();
  }

  // Grows the view until it reaches `end` or has no more; false on a failure.
  bool ensure(::archive* a, std::uint64_t end) {
    std::vector<formats::ViewSegment> more;
    while (grow_ && size_ < end) {
      auto grown = grow_(more);
      add(more);
      if (!grown) {
        grow_failure_ = grown.error();
        grow_ = nullptr;
        archive_set_error(a, EINVAL, "%s", grow_failure_->text.c_str());
        return false;
      }
      if (!*grown) grow_ = nullptr;
    }
    return true;
  }

  static la_ssize_t read(::archive* a, void* data, const void** out) {
    auto* v = static_cast<PlainView*>(data);
    if (!v->ensure(a, v->pos_ + 1)) return ARCHIVE_FATAL;
    if (v->pos_ >= v->size_) return 0;
    if (v->decoder_) v->decoder_->reached(v->pos_);
    std::size_t i = static_cast<std::size_t>(std::upper_bound(v->starts_.begin(), v->starts_.end(), v->pos_) -
                                             v->starts_.begin() - 1);
    const formats::ViewSegment& seg = v->segments_[i];
    std::uint64_t within = v->pos_ - v->starts_[i];
    std::uint64_t left = seg.length - within;
    using Kind = formats::ViewSegment::Kind;
    if (seg.kind == Kind::memory) {
      *out = seg.bytes.data() + within;
      v->pos_ += left;
      return static_cast<la_ssize_t>(left);
    }
    if (seg.kind == Kind::decoded) {
      auto got = v->decoder_->read(seg.stream, within);
      if (!got) {
        v->failure_ = got.error();
        archive_set_error(a, EIO, "%s", got.error().c_str());
        return ARCHIVE_FATAL;
      }
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(got->size(), left));
      *out = got->data();
      v->pos_ += n;
      return static_cast<la_ssize_t>(n);
    }
    if (seg.kind == Kind::file) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, v->buffer_.size()));
      if (!v->pread_all(a, v->buffer_.data(), want, seg.offset + within)) return ARCHIVE_FATAL;
      *out = v->buffer_.data();
      v->pos_ += want;
      return static_cast<la_ssize_t>(want);
    }
    // AES: whole blocks from the one holding the position; the chain goes on while reads follow
    // each other, and restarts from the previous ciphertext block after a jump.
    std::uint64_t block = within & ~std::uint64_t{15};
    auto* buf = reinterpret_cast<unsigned char*>(v->buffer_.data());
    if (v->cipher_segment_ != i || v->cipher_next_ != block) {
      unsigned char iv[16];
      if (block == 0) std::memcpy(iv, seg.iv.data(), 16);
      else if (!v->pread_all(a, iv, 16, seg.offset + block - 16)) return ARCHIVE_FATAL;
      const crypto::Secret* key = seg.aes_key();
      if (!key) {
        archive_set_error(a, EINVAL, "%s", crypto::key_work_text);
        return ARCHIVE_FATAL;
      }
      if (!v->cipher_.init(key->data(), key->size(), iv)) {
        archive_set_error(a, EINVAL, "%s", "Decryption failed");
        return ARCHIVE_FATAL;
      }
      v->cipher_segment_ = i;
    }
    std::uint64_t end = std::min<std::uint64_t>(seg.stored, (seg.length + 15) & ~std::uint64_t{15});
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - block, v->buffer_.size()));
    if (!v->pread_all(a, buf, n, seg.offset + block)) return ARCHIVE_FATAL;
    if (!v->cipher_.decrypt(buf, buf, n)) {
      archive_set_error(a, EINVAL, "%s", "Decryption failed");
      return ARCHIVE_FATAL;
    }
    v->cipher_next_ = block + n;
    std::size_t skip_bytes = static_cast<std::size_t>(within - block);
    std::size_t given = static_cast<std::size_t>(std::min<std::uint64_t>(n - skip_bytes, left));
    *out = buf + skip_bytes;
    v->pos_ += given;
    return static_cast<la_ssize_t>(given);
  }

  static la_int64_t skip(::archive* a, void* data, la_int64_t request) {
    auto* v = static_cast<PlainView*>(data);
    if (request <= 0) return 0;
    if (!v->ensure(a, v->pos_ + static_cast<std::uint64_t>(request))) return ARCHIVE_FATAL;
    std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(request), v->size_ - v->pos_);
    v->pos_ += n;
    return static_cast<la_int64_t>(n);
  }

  static la_int64_t seek(::archive* a, void* data, la_int64_t offset, int whence) {
    auto* v = static_cast<PlainView*>(data);
    if (whence == SEEK_END && !v->ensure(a, UINT64_MAX)) return ARCHIVE_FATAL;
    if (whence == SEEK_CUR && offset > 0 && !v->ensure(a, v->pos_ + static_cast<std::uint64_t>(offset)))
      return ARCHIVE_FATAL;
    if (whence == SEEK_SET && offset > 0 && !v->ensure(a, static_cast<std::uint64_t>(offset))) return ARCHIVE_FATAL;
    std::int64_t base = 0;
    switch (whence) {
      case SEEK_SET: base = 0; break;
      case SEEK_CUR: base = static_cast<std::int64_t>(v->pos_); break;
      case SEEK_END: base = static_cast<std::int64_t>(v->size_); break;
      default: return ARCHIVE_FATAL;
    }
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return ARCHIVE_FATAL;
    v->pos_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(base + offset), v->size_);
    return static_cast<la_int64_t>(v->pos_);
  }

  bool pread_all(::archive* a, void* out, std::size_t n, std::uint64_t offset) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(offset));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        archive_set_error(a, errno, "%s", support::last_os_error().c_str());
        return false;
      }
      if (r == 0) {
        archive_set_error(a, EIO, "%s", damaged_text);
        return false;
      }
      p += r;
      n -= static_cast<std::size_t>(r);
      offset += static_cast<std::uint64_t>(r);
    }
    return true;
  }

  int fd_;
  std::deque<formats::ViewSegment> segments_;  // a deque: blocks handed to the reader stay put
  std::vector<std::uint64_t> starts_;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
  std::vector<char> buffer_ = std::vector<char>(262144);
  std::shared_ptr<formats::StreamDecoder> decoder_;
  Grow grow_;
  std::optional<std::string> failure_;
  std::optional<Failure> grow_failure_;
  crypto::CbcDecryptor cipher_;
  std::size_t cipher_segment_ = SIZE_MAX;
  std::uint64_t cipher_next_ = 0;
};

// Reads an entry's data to its end, so that the reader checks it.
std::expected<void, Failure> drain(const BlockReader& read) {
  for (;;) {
    auto b = read();
    if (!b) return std::unexpected(std::move(b.error()));
    if (!*b) return {};
  }
}

// ---- ZIP ---------------------------------------------------------------------------------------

std::expected<void, Failure> extract_zip(int fd, std::uint64_t size, Extraction& ex,
                                         const std::optional<std::string>& password, const Limits& limits) {
  auto records = formats::zip_prescan(formats::fd_source(fd, size));
  if (!records) return std::unexpected(Failure(records.error()));
  if (records->empty()) return {};
  if (auto room = ex.expect_total(declared_total(*records, [](const formats::ZipRecord& r) { return r.size; })); !room)
    return std::unexpected(Failure(std::move(room.error())));
  auto open_reader = [&]() -> std::expected<ArchivePtr, Failure> {
    ArchivePtr a = new_reader();
    archive_read_support_format_zip_seekable(a.get());
    if (password) archive_read_add_passphrase(a.get(), password->c_str());
    if (auto opened = open_fd(a.get(), fd); !opened) return std::unexpected(std::move(opened.error()));
    return a;
  };
  auto first = open_reader();
  if (!first) return std::unexpected(std::move(first.error()));
  ArchivePtr a = std::move(*first);
  auto map_for = [&password](const formats::ZipRecord& rec) {
    return [encrypted = rec.encrypted, &password](std::string text) {
      if (encrypted && password &&
          (text.starts_with("Incorrect passphrase") || text.starts_with("ZIP decompression failed") ||
           text.starts_with("ZIP bad CRC") || text.starts_with("ZIP bad Authentication code") ||
           text.starts_with("ZIP compressed data is wrong size") || text == formats::checksum_text))
        return Failure(PasswordIssue::BadPassword);
      // Data shorter than declared: the reader's own words for the writer's size check.
      if (text.starts_with("ZIP uncompressed data is wrong size")) return Failure(size_mismatch_text);
      return Failure(std::move(text));
    };
  };
  // The CRC32 of the central directory, checked by us (AES entries carry an authentication code
  // instead, which the reader checks).
  auto checked = [&](const formats::ZipRecord& rec, BlockReader read) -> BlockReader {
    if (rec.folder || rec.method == 99) return read;
    return crc_checked(std::move(read), rec.crc, map_for(rec));
  };

  // Entries whose data failed in a worker: read again by a second reader, from their start.
  ArchivePtr again;
  std::size_t again_at = 0;  // entries that reader has passed
  auto redo = [&](ZipWorkers::Job& job) -> std::expected<void, Failure> {
    if (!again) {
      auto opened = open_reader();
      if (!opened) return std::unexpected(std::move(opened.error()));
      again = std::move(*opened);
    }
    archive_entry* entry = nullptr;
    for (; again_at <= job.index; ++again_at)
      if (header_failed(archive_read_next_header(again.get(), &entry)) || !entry)
        return std::unexpected(Failure(reader_text(again.get())));
    int fd_out = job.file.fd.get();
    if (::ftruncate(fd_out, 0) != 0 || ::lseek(fd_out, 0, SEEK_SET) != 0)
      return std::unexpected(Failure(support::last_os_error()));
    if (auto copied =
            ex.copy(job.file, job.record.size, checked(job.record, data_reader(again.get(), map_for(job.record))));
        !copied)
      return copied;
    if (auto f = ex.finish_entry(job.file.relative, job.record.size); !f)
      return std::unexpected(Failure(std::move(f.error())));
    return {};
  };
  std::optional<ZipWorkers> workers;
  if (unsigned threads = decode_threads(limits); threads > 1) workers.emplace(fd, size, ex, threads);
  // Earlier entries' outcomes come first: a failure waits for them.
  auto fail = [&](Failure f) -> std::expected<void, Failure> {
    if (workers)
      if (auto d = workers->drain(redo); !d) return d;
    return std::unexpected(std::move(f));
  };
  auto drain = [&]() -> std::expected<void, Failure> {
    return workers ? workers->drain(redo) : std::expected<void, Failure>{};
  };

  std::size_t i = 0;
  for (;; ++i) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (header_failed(r)) return fail(Failure(reader_text(a.get())));
    if (i >= records->size()) return fail(Failure(zip_mismatch));
    const formats::ZipRecord& rec = (*records)[i];
    // libarchive turns backslashes into "/" and may append "/" to folders; a link's data is its
    // target, so its size is not the stored one.
    const char* name = archive_entry_pathname(entry);
    bool paired = name && (same_name(name, rec.raw_name, rec.name_length, true) ||
                           (rec.unicode_name && same_name(name, *rec.unicode_name, rec.unicode_length, true)));
    // A name flagged as UTF-8 that is not gives the reader no name (it cannot convert it, a
    // warning); ours is decoded from code page 437 below, and the size still pairs the two.
    if (!name && r == ARCHIVE_WARN && !support::is_valid_utf8(rec.raw_name)) paired = true;
    if (!paired || (archive_entry_filetype(entry) != AE_IFLNK && archive_entry_size_is_set(entry) &&
                    static_cast<std::uint64_t>(archive_entry_size(entry)) != rec.size))
      return fail(Failure(zip_mismatch));

    BlockReader read = data_reader(a.get(), map_for(rec));
    std::optional<std::optional<Block>> held;
    if (rec.encrypted) {
      if (!password) return fail(Failure(PasswordIssue::PasswordRequired));
      // The password is checked on the first data before anything of the entry is written.
      auto first_block = read();
      if (!first_block) return fail(std::move(first_block.error()));
      held = *first_block;
    }
    if (!formats::has_type_of_entry(rec.mode) || archive_entry_filetype(entry) == AE_IFLNK ||
        archive_entry_hardlink(entry))
      return fail(Failure(links_text));
    std::string utf8 = support::is_valid_utf8(rec.raw_name) ? rec.raw_name : formats::cp437_to_utf8(rec.raw_name);
    if (workers && ZipWorkers::eligible(rec)) {
      auto opened = ex.open_entry(utf8, false, rec.size, rec.mode);
      if (!opened) return fail(Failure(std::move(opened.error())));
      if (auto s = workers->submit(i, rec, std::move(**opened), redo); !s) return fail(std::move(s.error()));
      continue;
    }
    // Files written here take their place after the pending ones.
    if (!rec.folder)
      if (auto d = drain(); !d) return d;
    BlockReader source = read;
    if (held)
      source = [&held, read]() -> std::expected<std::optional<Block>, Failure> {
        if (held) {
          auto b = *held;
          held.reset();
          return b;
        }
        return read();
      };
    if (auto w = ex.write(utf8, rec.folder, rec.size, rec.mode, checked(rec, source)); !w)
      return fail(std::move(w.error()));
  }
  if (i != records->size()) return fail(Failure(zip_mismatch));
  return drain();
}

// ---- 7z ----------------------------------------------------------------------------------------

std::expected<void, Failure> extract_seven_zip(int fd, std::uint64_t size, Extraction& ex,
                                               const std::optional<std::string>& password, const Limits& limits) {
  auto plan = formats::seven_zip_read(formats::fd_source(fd, size), password, limits);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (auto room =
          ex.expect_total(declared_total(plan->entries, [](const formats::SevenZipEntry& e) { return e.size; }));
      !room)
    return std::unexpected(Failure(std::move(room.error())));
  // Reparse points, anti-items and special files are refused before anything of the entry.
  auto facts = [&](const formats::SevenZipEntry& e) -> std::expected<std::uint32_t, Failure> {
    std::uint32_t mode = e.attributes ? *e.attributes >> 16 : 0;
    if ((e.attributes && (*e.attributes & 0x400)) || e.anti || !formats::has_type_of_entry(mode))
      return std::unexpected(Failure(links_text));
    if (!e.name_valid) return std::unexpected(Failure(invalid_name_text));
    return mode;
  };
  // Failures come from this thread and from the folder writer's workers; the earliest entry's
  // wins, as on one thread, and every entry before it is written whole.
  EarliestFailure failed;
  // The entries with data, in archive order, before any is written: their facts, the password,
  // the limits and path rules.
  std::vector<Admitted> admitted(plan->with_data);
  for (std::size_t i = 0; i < plan->with_data; ++i) {
    const formats::SevenZipEntry& e = plan->entries[i];
    auto mode = facts(e);
    if (!mode) {
      failed.report(i, std::move(mode.error()));
      break;
    }
    if (e.encrypted && !password) {
      failed.report(i, Failure(PasswordIssue::PasswordRequired));
      break;
    }
    auto entry = ex.admit(e.name, false, e.size, *mode);
    if (!entry) {
      failed.report(i, Failure(std::move(entry.error())));
      break;
    }
    admitted[i] = std::move(*entry);
  }
  // Only decoding and checksum failures of encrypted entries mean a wrong password; a failure of
  // our decoder keeps its own text.
  auto reader_failure = [&](std::size_t i, std::string text) {
    if (plan->keys_refused && plan->keys_refused()) return Failure(crypto::key_work_text);
    if (plan->entries[i].encrypted && password) return Failure(PasswordIssue::BadPassword);
    return Failure(std::move(text));
  };
  // What became of each entry with data: 0 not (yet) on disk, 1 made, 2 written and checked,
  // 3 the same and a candidate. Each entry's slot is set by one thread at a time.
  std::vector<std::uint8_t> outcome(plan->with_data, 0);
  if (plan->writer)
    plan->writer->start(formats::FolderWriter::Sink{
        .create = [&](std::size_t i) -> std::expected<support::Fd, Failure> {
          auto opened = ex.create(admitted[i]);
          if (!opened) return std::unexpected(Failure(std::move(opened.error())));
          outcome[i] = 1;
          return std::move((*opened)->fd);
        },
        .finished = [&](std::size_t i) -> std::expected<void, Failure> {
          auto checked = ex.check_entry(admitted[i].relative, admitted[i].size);
          if (!checked) return std::unexpected(Failure(std::move(checked.error())));
          outcome[i] = *checked ? 3 : 2;
          return {};
        },
        .reader_failure = reader_failure,
        .failed = &failed,
    });
  // The entries of the folders the system library reads, on this thread.
  auto read_rest = [&]() -> std::expected<void, std::pair<std::size_t, Failure>> {
    std::size_t first = 0;
    while (first < plan->with_data && plan->entries[first].stream) ++first;
    if (plan->view.empty() || first == plan->with_data) return {};
    PlainView view(fd, std::move(plan->view), std::move(plan->decoder));
    ArchivePtr a = new_reader();
    archive_read_support_format_7zip(a.get());
    if (auto opened = view.open(a.get()); !opened) return std::unexpected(std::pair(first, std::move(opened.error())));
    for (std::size_t i = first; i < plan->with_data && i < failed.index(); ++i) {
      const formats::SevenZipEntry& e = plan->entries[i];
      if (e.stream) continue;  // the writer's
      auto map = [&, i](std::string text) { return reader_failure(i, view.failure().value_or(std::move(text))); };
      auto fail = [i](Failure f) { return std::unexpected(std::pair(i, std::move(f))); };
      archive_entry* entry = nullptr;
      int r = archive_read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) return fail(Failure("Malformed 7-Zip archive"));
      if (header_failed(r)) return fail(map(reader_text(a.get())));
      BlockReader read = data_reader(a.get(), map);
      if (e.crc) read = crc_checked(std::move(read), *e.crc, map);
      auto opened = ex.create(admitted[i]);
      if (!opened) return fail(Failure(std::move(opened.error())));
      outcome[i] = 1;
      if (auto copied = ex.copy(**opened, e.size, read); !copied) return fail(std::move(copied.error()));
      auto checked = ex.check_entry(admitted[i].relative, e.size);
      if (!checked) return fail(Failure(std::move(checked.error())));
      outcome[i] = *checked ? 3 : 2;
      if (auto d = drain(read); !d) return fail(std::move(d.error()));
    }
    return {};
  };
  if (auto rest = read_rest(); !rest) failed.report(rest.error().first, std::move(rest.error().second));
  if (plan->writer) plan->writer->wait();
  if (std::size_t stop = failed.index(); stop != SIZE_MAX) {
    // What one thread would not have begun goes.
    for (std::size_t i = stop + 1; i < plan->with_data; ++i)
      if (outcome[i] != 0) ::unlink((ex.root() / admitted[i].relative).c_str());
    return std::unexpected(failed.take());
  }
  for (std::size_t i = 0; i < plan->with_data; ++i) ex.add_checked(admitted[i].relative, outcome[i] == 3);
  const BlockReader nothing = []() -> std::expected<std::optional<Block>, Failure> { return std::nullopt; };
  for (std::size_t i = plan->with_data; i < plan->entries.size(); ++i) {
    const formats::SevenZipEntry& e = plan->entries[i];
    auto mode = facts(e);
    if (!mode) return std::unexpected(std::move(mode.error()));
    if (auto w = ex.write(e.name, e.folder, 0, *mode, nothing); !w) return w;
  }
  return {};
}

// ---- TAR ---------------------------------------------------------------------------------------

// The TAR stream as it passes to the tar reader, its headers watched on the way: read from the
// file, or from the gzip decoder (libarchive's raw format behind its gzip filter) for a TAR.GZ.
struct TarStream {
  int fd = -1;
  ArchivePtr gzip;
  std::vector<char> buffer = std::vector<char>(65536);
  formats::TarHeaderWatch watch;
};

la_ssize_t tar_read(::archive* a, void* data, const void** out) {
  auto* s = static_cast<TarStream*>(data);
  const void* block = nullptr;
  std::size_t n = 0;
  if (s->gzip) {
    la_int64_t offset = 0;
    int r = archive_read_data_block(s->gzip.get(), &block, &n, &offset);
    if (r == ARCHIVE_EOF) return 0;
    if (r != ARCHIVE_OK) {
      archive_set_error(a, archive_errno(s->gzip.get()), "%s", reader_text(s->gzip.get()).c_str());
      return ARCHIVE_FATAL;
    }
  } else {
    ssize_t r;
    do {
      r = ::read(s->fd, s->buffer.data(), s->buffer.size());
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      archive_set_error(a, errno, "%s", support::last_os_error().c_str());
      return ARCHIVE_FATAL;
    }
    block = s->buffer.data();
    n = static_cast<std::size_t>(r);
  }
  if (!s->watch.feed(block, n)) {
    archive_set_error(a, EINVAL, "%s", links_text.c_str());
    return ARCHIVE_FATAL;
  }
  *out = block;
  return static_cast<la_ssize_t>(n);
}

std::expected<void, Failure> extract_tar(int fd, Extraction& ex, bool gzip) {
  TarStream stream;
  stream.fd = fd;
  if (gzip) {
    unsigned char magic[2];
    if (::pread(fd, magic, 2, 0) != 2 || magic[0] != 0x1F || magic[1] != 0x8B)
      return std::unexpected(Failure("The archive is not a gzip-compressed TAR file."));
    stream.gzip = new_reader();
    archive_read_support_format_raw(stream.gzip.get());
    archive_read_support_filter_gzip(stream.gzip.get());
    if (auto opened = open_fd(stream.gzip.get(), fd); !opened) return opened;
    archive_entry* whole = nullptr;
    if (archive_read_next_header(stream.gzip.get(), &whole) != ARCHIVE_OK)
      return std::unexpected(Failure(reader_text(stream.gzip.get())));
  }
  ArchivePtr a = new_reader();
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &stream, nullptr, tar_read, nullptr) != ARCHIVE_OK)
    return std::unexpected(Failure(reader_text(a.get())));
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (header_failed(r)) return std::unexpected(Failure(reader_text(a.get())));
    auto type = archive_entry_filetype(entry);
    // Hard links arrive with type 0: test the link first.
    if (archive_entry_hardlink(entry) || archive_entry_sparse_count(entry) > 0 ||
        (type != 0 && type != AE_IFDIR && type != AE_IFREG))
      return std::unexpected(Failure(links_text));
    const char* name = archive_entry_pathname(entry);
    if (!name || !support::is_valid_utf8(name)) return std::unexpected(Failure(invalid_name_text));
    std::uint64_t size = archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    if (auto w = ex.write(name, type == AE_IFDIR, size, archive_entry_mode(entry), data_reader(a.get(), plain_failure));
        !w)
      return w;
  }
  return {};
}

// ---- RAR ---------------------------------------------------------------------------------------

const std::string split_text = "Split RAR archives are unsupported. Choose a single RAR file.";
const std::string old_rar_cipher = "RAR encryption support unavailable.";

// RAR 1.5 to 4.x: our own reader and decoders.
std::expected<void, Failure> extract_rar4(const formats::Source& file, std::uint64_t offset, Extraction& ex,
                                          const std::optional<std::string>& password, const Limits& limits) {
  auto archive = formats::rar4_open(file, offset, password, limits);
  if (!archive) return std::unexpected(std::move(archive.error()));
  if (archive->volume) return std::unexpected(Failure(split_text));
  if (auto room =
          ex.expect_total(declared_total(archive->members, [](const formats::Rar4Member& m) { return m.facts.size; }));
      !room)
    return std::unexpected(Failure(std::move(room.error())));
  formats::Rar4Decoder decoder(file, *archive, password, decode_threads(limits));
  std::vector<std::pair<std::string, std::uint64_t>> written;
  for (std::size_t i = 0; i < archive->members.size(); ++i) {
    const formats::Rar4Member& member = archive->members[i];
    const formats::RarMember& m = member.facts;
    if (m.link) return std::unexpected(Failure(links_text));
    if (!member.name_valid) return std::unexpected(Failure(invalid_name_text));
    bool encrypted = m.encrypted && !m.folder;
    if (encrypted && !password) return std::unexpected(Failure(PasswordIssue::PasswordRequired));
    // The ciphers before RAR 2.9's AES (RAR 1.3, 1.5 and 2.0) are not read.
    if (encrypted && member.version < 29) return std::unexpected(Failure(old_rar_cipher));
    auto opened = ex.open_entry(m.raw_name, m.folder, m.size, m.mode);
    if (!opened) return std::unexpected(Failure(std::move(opened.error())));
    if (!*opened) continue;  // a folder
    // Only decoding and checksum failures of encrypted members mean a wrong password.
    auto map = [encrypted](std::string text) {
      return encrypted ? Failure(PasswordIssue::BadPassword) : Failure(std::move(text));
    };
    if (auto started = decoder.start(i); !started) return std::unexpected(map(started.error().text));
    std::uint64_t at = 0;
    BlockReader read = [&]() -> std::expected<std::optional<Block>, Failure> {
      auto b = decoder.next();
      if (!b) return std::unexpected(map(std::move(b.error())));
      if (!*b) return std::optional<Block>{};
      Block block{(*b)->data(), (*b)->size(), at};
      at += (*b)->size();
      return std::optional<Block>(block);
    };
    if (auto copied = ex.copy(**opened, m.size, read); !copied) return copied;
    written.emplace_back((*opened)->relative, m.size);
  }
  for (const auto& [relative, declared] : written)
    if (auto f = ex.finish_entry(relative, declared); !f) return std::unexpected(Failure(std::move(f.error())));
  return {};
}

std::expected<void, Failure> extract_rar(int fd, std::uint64_t size, Extraction& ex,
                                         const std::optional<std::string>& password, const Limits& limits) {
  Path parent = ex.root().parent_path();
  if (parent.empty() || parent == ex.root()) return std::unexpected(Failure("Missing staging folder."));
  formats::Source file = formats::fd_source(fd, size);
  auto info = formats::rar_scan(file);
  if (!info) return std::unexpected(Failure(info.error()));
  if (info->family != formats::RarFamily::v5) return extract_rar4(file, info->offset, ex, password, limits);
  bool any_encrypted =
      std::any_of(info->members.begin(), info->members.end(), [](const auto& m) { return m.encrypted; });
  std::vector<formats::ViewSegment> segments;
  PlainView::Grow grow;
  std::shared_ptr<formats::Rar5View> plain;
  if (info->encrypted_headers || any_encrypted) {
    // Decrypted headers and data, built as the reader goes: a member's key is derived when the
    // reader reaches it.
    plain = std::make_shared<formats::Rar5View>(file, info->offset, password, limits);
    if (auto opened = plain->open(segments); !opened) return opened;
    info->volume = plain->volume();
    grow = [plain](std::vector<formats::ViewSegment>& more) { return plain->extend(more); };
  }
  if (info->volume) return std::unexpected(Failure(split_text));
  if (auto room = ex.expect_total(declared_total(info->members, [](const formats::RarMember& m) { return m.size; }));
      !room)
    return std::unexpected(Failure(std::move(room.error())));

  if (segments.empty()) {
    formats::ViewSegment whole;
    whole.kind = formats::ViewSegment::Kind::file;
    whole.offset = info->offset;
    whole.length = size - info->offset;
    segments.push_back(std::move(whole));
  }
  PlainView view(fd, std::move(segments), nullptr, std::move(grow));
  // A failure behind the reader's text: the view's own (a password problem, the key budget).
  auto reader_failure = [&](::archive* reader) { return view.grow_failure().value_or(Failure(reader_text(reader))); };
  ArchivePtr a = new_reader();
  archive_read_support_format_rar(a.get());
  archive_read_support_format_rar5(a.get());
  if (auto opened = view.open(a.get()); !opened) return std::unexpected(reader_failure(a.get()));
  auto member_count = [&] { return plain ? plain->members().size() : info->members.size(); };

  std::vector<std::pair<std::string, std::uint64_t>> written;
  std::size_t i = 0;
  for (;; ++i) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (header_failed(r)) return std::unexpected(reader_failure(a.get()));
    if (i >= member_count()) return std::unexpected(Failure(rar_mismatch));
    // Copies: the view may read on while the member's data is read.
    std::optional<formats::Rar5Member> own_copy;
    if (plain) own_copy = plain->members()[i];
    const formats::Rar5Member* own = own_copy ? &*own_copy : nullptr;
    const formats::RarMember m = own ? own->facts : info->members[i];
    const char* name = archive_entry_pathname(entry);
    bool folder = archive_entry_filetype(entry) == AE_IFDIR;
    if (folder != m.folder) return std::unexpected(Failure(rar_mismatch));
    if (name && !same_name(name, m.raw_name, m.name_length, false)) return std::unexpected(Failure(rar_mismatch));
    if (m.link || archive_entry_filetype(entry) == AE_IFLNK || archive_entry_hardlink(entry))
      return std::unexpected(Failure(links_text));
    if (!name) return std::unexpected(Failure(reader_text(a.get())));
    if (!support::is_valid_utf8(name)) return std::unexpected(Failure(invalid_name_text));
    bool encrypted = !m.folder && (own ? own->encrypted : m.encrypted);
    if (encrypted && (!password || !own)) return std::unexpected(password_answer(password));
    if (encrypted && own->bad_password) return std::unexpected(Failure(PasswordIssue::BadPassword));
    auto opened = ex.open_entry(name, m.folder, m.size, m.mode);
    if (!opened) return std::unexpected(Failure(std::move(opened.error())));
    if (!*opened) continue;  // a folder: its data is never read
    // Only decoding and checksum failures of encrypted members mean a wrong password.
    auto map = [encrypted, &view](std::string text) {
      if (view.grow_failure()) return *view.grow_failure();
      return encrypted ? Failure(PasswordIssue::BadPassword) : Failure(std::move(text));
    };
    BlockReader read = data_reader(a.get(), map);
    // The member's checksums, ours whatever the reader checks: the CRC32 and the BLAKE2sp hash,
    // either as stored or converted with the password.
    bool mac_crc = own && own->mac_crc, mac_blake2 = own && own->mac_blake2;
    if (m.crc || m.blake2 || mac_crc || mac_blake2) {
      struct Sums {
        std::uint32_t crc = 0;
        std::optional<crypto::Blake2sp> blake2;
      };
      auto sums = std::make_shared<Sums>();
      if (m.blake2 || mac_blake2) sums->blake2.emplace();
      read = [read, sums, &m, own, map]() -> std::expected<std::optional<Block>, Failure> {
        auto b = read();
        if (!b) return b;
        if (*b) {
          sums->crc = crc32((*b)->data, (*b)->size, sums->crc);
          if (sums->blake2) sums->blake2->update((*b)->data, (*b)->size);
          return b;
        }
        bool ok = true;
        if (own && own->mac_crc) ok = formats::rar5_mac_crc(own->hash_key, sums->crc) == *own->mac_crc;
        else if (m.crc) ok = sums->crc == *m.crc;
        if (ok && sums->blake2) {
          auto digest = sums->blake2->final();
          ok = own && own->mac_blake2 ? formats::rar5_mac_digest(own->hash_key, digest) == *own->mac_blake2
                                      : digest == *m.blake2;
        }
        if (!ok) return std::unexpected(map(formats::checksum_text));
        return b;
      };
    }
    if (auto copied = ex.copy(**opened, m.size, read); !copied) return copied;
    written.emplace_back((*opened)->relative, m.size);
  }
  // The reader may take a failed read at a header for the archive's end.
  if (view.grow_failure()) return std::unexpected(*view.grow_failure());
  if (i != member_count()) return std::unexpected(Failure(rar_mismatch));
  for (const auto& [relative, declared] : written)
    if (auto f = ex.finish_entry(relative, declared); !f) return std::unexpected(Failure(std::move(f.error())));
  return {};
}

enum class Format { zip, rar, seven_zip, tar_gz, tar };

std::optional<Format> format_of(std::string_view name) {
  if (name.ends_with(".zip")) return Format::zip;
  if (name.ends_with(".rar")) return Format::rar;
  if (name.ends_with(".7z")) return Format::seven_zip;
  if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) return Format::tar_gz;
  if (name.ends_with(".tar")) return Format::tar;
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<std::string>, Failure> extract(const Path& archive_path, const Path& root,
                                                         const std::optional<std::string>& password,
                                                         const Limits& limits, const CandidateTest& is_candidate) {
  auto canonical = support::canonical_path(archive_path);
  if (!canonical) return std::unexpected(Failure("Could not open the archive: " + canonical.error()));
  struct stat st {};
  if (!archive_path.is_absolute() || ::stat(canonical->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(Failure("Choose a local archive file."));
  std::string name(support::file_name(archive_path.native()));
  if (!support::is_valid_utf8(name)) name.clear();
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  // Non-blocking, so that a file swapped for a pipe after the check above cannot hang the open.
  auto fd = support::open_file(*canonical, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(Failure(fd.error()));
  auto format = format_of(name);
  if (!format) return std::unexpected(Failure("Choose a RAR, ZIP, 7z, TAR, or TAR.GZ game archive."));
  std::optional<std::string> secret;
  if (password && !password->empty()) secret = password;
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(Failure(support::last_os_error()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Failure("Choose a local archive file."));
  auto size = static_cast<std::uint64_t>(st.st_size);

  Utf8Locale utf8;
  Extraction ex(root, limits, is_candidate);
  std::expected<void, Failure> done;
  switch (*format) {
    case Format::zip: done = extract_zip(fd->get(), size, ex, secret, limits); break;
    case Format::rar: done = extract_rar(fd->get(), size, ex, secret, limits); break;
    case Format::seven_zip: done = extract_seven_zip(fd->get(), size, ex, secret, limits); break;
    case Format::tar_gz: done = extract_tar(fd->get(), ex, true); break;
    case Format::tar: done = extract_tar(fd->get(), ex, false); break;
  }
  if (!done) return std::unexpected(std::move(done.error()));
  return ex.take_candidates();
}

}  // namespace launcher_lib::archive
