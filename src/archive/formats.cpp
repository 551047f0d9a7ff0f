// The format drivers of `unpack` (on libarchive) and our own ZIP and RAR header readers.
#include "archive/formats.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "archive/extraction.hpp"
#include "archive/rar.hpp"
#include "archive/rar5.hpp"
#include "archive/seven_zip.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/tasks.hpp"

namespace launcher_lib::archive {

namespace formats {

namespace {

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

constexpr std::array<std::uint32_t, 256> crc_table = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}();

constexpr std::array<std::uint16_t, 128> cp437_high{
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

bool has_type_of_entry(std::uint32_t mode) {
  std::uint32_t type = mode & 0170000;
  return type == 0 || type == 0040000 || type == 0100000;
}

}  // namespace

std::uint32_t crc32(const void* data, std::size_t n, std::uint32_t crc) {
  const auto* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) crc = crc_table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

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

std::string cp437_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    std::uint32_t cp = cp437_high[c - 0x80];
    if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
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

// ---- ZIP central directory ---------------------------------------------------------------------

std::uint32_t zip_mode(unsigned host, std::uint32_t attributes) {
  if (attributes == 0) return 0;
  if (host == 3) return attributes >> 16;
  if (host == 0) {
    std::uint32_t mode = (attributes & 0x10) ? 040775 : 0100664;
    if (attributes & 0x01) mode &= 0555;
    return mode;
  }
  return 0;
}

std::expected<std::vector<ZipRecord>, std::string> zip_prescan(const Source& src, std::uint64_t max_entries) {
  auto damaged = [] { return std::unexpected(std::string(damaged_text)); };
  if (src.size < 22) return std::unexpected(std::string(unrecognized_text));
  // The end record, searched backwards over the largest comment.
  std::uint64_t window = std::min<std::uint64_t>(src.size, 65557);
  std::string tail(window, '\0');
  if (!src.read_exact(src.size - window, tail.data(), window)) return damaged();
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  std::optional<std::uint64_t> found;
  for (std::uint64_t i = window - 22 + 1; i-- > 0;)
    if (t[i] == 'P' && t[i + 1] == 'K' && t[i + 2] == 5 && t[i + 3] == 6) {
      found = i;
      break;
    }
  if (!found) return std::unexpected(std::string(unrecognized_text));
  const unsigned char* end = t + *found;
  std::uint64_t end_pos = src.size - window + *found;
  std::uint64_t count = u16(end + 10);
  std::uint64_t cd_size = u32(end + 12);
  std::uint64_t cd_offset = u32(end + 16);
  std::uint64_t cd_end = end_pos;  // where the directory should end

  // Zip64: the locator sits 20 bytes before the end record.
  if (end_pos >= 20) {
    unsigned char loc[20];
    if (!src.read_exact(end_pos - 20, loc, 20)) return damaged();
    if (loc[0] == 'P' && loc[1] == 'K' && loc[2] == 6 && loc[3] == 7) {
      std::uint64_t record_pos = u64(loc + 8);
      unsigned char rec[56];
      bool ok = record_pos <= src.size && src.size - record_pos >= 56 && src.read_exact(record_pos, rec, 56) &&
                rec[0] == 'P' && rec[1] == 'K' && rec[2] == 6 && rec[3] == 6;
      if (!ok && end_pos >= 20 + 56) {  // data in front: try the record right before the locator
        record_pos = end_pos - 20 - 56;
        ok = src.read_exact(record_pos, rec, 56) && rec[0] == 'P' && rec[1] == 'K' && rec[2] == 6 && rec[3] == 6;
      }
      if (!ok) return damaged();
      count = u64(rec + 32);
      cd_size = u64(rec + 40);
      cd_offset = u64(rec + 48);
      cd_end = record_pos;
    }
  }
  if (count > max_entries) return std::unexpected(std::string("The archive contains too many entries."));
  if (count == 0) return std::vector<ZipRecord>{};
  // Data in front of the archive (a self-extractor) shifts every offset.
  if (cd_size > cd_end) return damaged();
  if (cd_offset + cd_size != cd_end) {
    if (cd_offset > cd_end - cd_size) return damaged();
    cd_offset = cd_end - cd_size;
  }
  if (count > cd_size / 46) return damaged();

  // The directory is read through a window: its size follows the archive, not a fixed bound.
  std::string buf;
  std::uint64_t buf_start = 0;
  auto view = [&](std::uint64_t rel, std::size_t n) -> const unsigned char* {
    if (buf.empty() || rel < buf_start || rel + n > buf_start + buf.size()) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(n, 1 << 20), cd_size - rel));
      buf.resize(want);
      if (!src.read_exact(cd_offset + rel, buf.data(), want)) return nullptr;
      buf_start = rel;
    }
    return reinterpret_cast<const unsigned char*>(buf.data()) + (rel - buf_start);
  };

  std::vector<ZipRecord> records;
  records.reserve(count);
  std::uint64_t pos = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (cd_size - pos < 46) return damaged();
    const unsigned char* r = view(pos, 46);
    if (!r || !(r[0] == 'P' && r[1] == 'K' && r[2] == 1 && r[3] == 2)) return damaged();
    unsigned host = r[5];
    std::uint16_t flags = u16(r + 8);
    std::uint64_t csize = u32(r + 20);
    std::uint64_t usize = u32(r + 24);
    std::size_t name_len = u16(r + 28), extra_len = u16(r + 30), comment_len = u16(r + 32);
    std::uint32_t attributes = u32(r + 38);
    std::uint64_t offset = u32(r + 42);
    if (cd_size - pos - 46 < name_len + extra_len) return damaged();
    r = view(pos, 46 + name_len + extra_len);
    if (!r) return damaged();
    ZipRecord rec;
    rec.name_length = name_len;
    rec.raw_name.assign(reinterpret_cast<const char*>(r + 46), std::min(name_len, kept_name_bytes));
    rec.folder = name_len > 0 && (r[46 + name_len - 1] == '/' || r[46 + name_len - 1] == '\\');
    const unsigned char* extra = r + 46 + name_len;
    for (std::size_t e = 0; e + 4 <= extra_len;) {
      std::uint16_t id = u16(extra + e), len = u16(extra + e + 2);
      if (extra_len - e - 4 < len) return damaged();
      const unsigned char* x = extra + e + 4;
      if (id == 0x0001) {
        std::size_t k = 0;
        auto take = [&](std::uint64_t& field) -> bool {
          if (field != 0xFFFFFFFFu) return true;
          if (len - k < 8) return false;
          field = u64(x + k);
          k += 8;
          return true;
        };
        if (!take(usize) || !take(csize) || !take(offset)) return damaged();
      } else if (id == 0x7075 && len >= 5 && x[0] == 1) {
        rec.unicode_length = len - 5u;
        rec.unicode_name.emplace(reinterpret_cast<const char*>(x + 5), std::min<std::size_t>(len - 5u, kept_name_bytes));
      }
      e += 4 + len;
    }
    rec.mode = zip_mode(host, attributes);
    rec.encrypted = flags & 1;
    rec.size = usize;
    rec.local_offset = offset;
    rec.packed = csize;
    rec.crc = u32(r + 16);
    rec.method = u16(r + 10);
    rec.flags = flags;
    records.push_back(std::move(rec));
    if (cd_size - pos - 46 - name_len - extra_len < comment_len) return damaged();
    pos += 46 + name_len + extra_len + comment_len;
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const ZipRecord& a, const ZipRecord& b) { return a.local_offset < b.local_offset; });
  for (std::size_t i = 1; i < records.size(); ++i)
    if (records[i].local_offset == records[i - 1].local_offset)
      return std::unexpected(std::string("The ZIP central directory does not match its entries."));
  return records;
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
  std::uint16_t stored = u16(b);
  if ((crc32(b + 2, size - 2) & 0xFFFF) == stored) return true;
  // RAR 2.x kept comments inside main and file headers, outside the header's CRC.
  std::size_t covered = 0;
  std::uint16_t flags = u16(b + 3);
  if (b[2] == 0x73 && (flags & 0x0002)) covered = 13;
  if (b[2] == 0x74 && (flags & 0x0008) && size >= 32) {
    covered = ((flags & 0x0100) ? 40 : 32) + u16(b + 26) + ((flags & 0x0400) ? 8 : 0);
  }
  return covered >= 7 && covered < size && (crc32(b + 2, covered - 2) & 0xFFFF) == stored;
}

namespace {

bool rar4_header_ok(const Source& src, std::uint64_t pos) {
  unsigned char h[7];
  if (pos > src.size || src.size - pos < 7 || !src.read_exact(pos, h, 7)) return false;
  std::uint16_t size = u16(h + 5);
  if (size < 7 || src.size - pos < size) return false;
  std::string block(size, '\0');
  if (!src.read_exact(pos, block.data(), size)) return false;
  return rar4_block_crc_ok(block);
}

// Reads one RAR 5 header at `pos`: its bytes from the size field on, the start of its content.
struct Rar5Header {
  std::string bytes;       // size field + content
  std::size_t content = 0; // offset of the content within `bytes`
  std::uint64_t end = 0;   // file offset after the header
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
  if (crc32(h.bytes.data(), total) != u32(head)) return damaged();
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
    std::size_t extra_start = len - static_cast<std::size_t>(extra_size);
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
    } else if (type == 2 || type == 3) {
      std::uint64_t file_flags, unpacked, attributes, compression, host, name_len;
      if (!vint(p, len, k, file_flags) || !vint(p, len, k, unpacked) || !vint(p, len, k, attributes)) return damaged();
      if (file_flags & 0x02) k += 4;
      if (file_flags & 0x04) k += 4;
      if (k > len || !vint(p, len, k, compression) || !vint(p, len, k, host) || !vint(p, len, k, name_len))
        return damaged();
      if (name_len > extra_start || k > extra_start - name_len) return damaged();
      if (type == 2) {
        RarMember m;
        m.name_length = name_len;
        m.raw_name.assign(reinterpret_cast<const char*>(p + k), std::min<std::uint64_t>(name_len, kept_name_bytes));
        m.folder = file_flags & 0x01;
        m.size = unpacked;
        std::uint32_t attr = static_cast<std::uint32_t>(attributes);
        m.mode = host == 1 ? attr : 0;
        m.link = !has_type_of_entry(m.mode) || dos_like_reparse(host == 0, attr);
        for (std::size_t e = extra_start; e < len;) {
          std::uint64_t rec_size, rec_type;
          if (!vint(p, len, e, rec_size) || rec_size > len - e) return damaged();
          std::size_t rec_end = e + static_cast<std::size_t>(rec_size);
          if (!vint(p, rec_end, e, rec_type)) return damaged();
          if (rec_type == 1) m.encrypted = true;
          if (rec_type == 5) m.link = true;
          e = rec_end;
        }
        info.members.push_back(std::move(m));
      }
    }
    if (data_size > src.size - h->end) return damaged();
    pos = h->end + data_size;
  }
  return {};
}

}  // namespace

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
  PlainView(int fd, std::vector<formats::ViewSegment> segments,
            std::shared_ptr<formats::StreamDecoder> decoder = nullptr)
      : fd_(fd), segments_(std::move(segments)), decoder_(std::move(decoder)) {
    for (const auto& s : segments_) {
      starts_.push_back(size_);
      size_ += s.length;
    }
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

 private:
  static la_ssize_t read(::archive* a, void* data, const void** out) {
    auto* v = static_cast<PlainView*>(data);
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
      if (!v->cipher_.init(seg.key.data(), seg.key.size(), iv)) {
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

  static la_int64_t skip(::archive*, void* data, la_int64_t request) {
    auto* v = static_cast<PlainView*>(data);
    if (request <= 0) return 0;
    std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(request), v->size_ - v->pos_);
    v->pos_ += n;
    return static_cast<la_int64_t>(n);
  }

  static la_int64_t seek(::archive*, void* data, la_int64_t offset, int whence) {
    auto* v = static_cast<PlainView*>(data);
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
  std::vector<formats::ViewSegment> segments_;
  std::vector<std::uint64_t> starts_;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
  std::vector<char> buffer_ = std::vector<char>(262144);
  std::shared_ptr<formats::StreamDecoder> decoder_;
  std::optional<std::string> failure_;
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

// Entries stored or deflated, unencrypted, written by workers on the pool for blocking work while
// the reader walks on; their outcomes are taken in archive order. An entry whose data fails here
// is read again by the system library from its start, so every failure keeps the reader's text.
class ZipWorkers {
 public:
  struct Job {
    std::size_t index = 0;
    formats::ZipRecord record;
    OpenedFile file;
    // the outcome
    bool done = false;
    bool written = false;          // data complete, checked and the file closed
    std::expected<bool, std::string> checked = false;  // candidate, or the writer's text
  };

  ZipWorkers(int fd, std::uint64_t size, Extraction& ex, unsigned threads)
      : fd_(fd), size_(size), ex_(ex), threads_(threads), max_pending_(std::size_t{8} * threads) {}
  ~ZipWorkers() {
    abandon_ = true;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    group_.wait();
  }

  // Whether the entry's data can be written here.
  static bool eligible(const formats::ZipRecord& r) {
    return !r.folder && !r.encrypted && (r.flags & 0x2041) == 0 &&
           ((r.method == 0 && r.packed == r.size) || r.method == 8);
  }

  // Hands over an opened entry; takes the oldest outcomes first while too many are pending.
  std::expected<void, Failure> submit(std::size_t index, const formats::ZipRecord& record, OpenedFile file,
                                      const std::function<std::expected<void, Failure>(Job&)>& redo) {
    while (pending_.size() >= max_pending_)
      if (auto r = take(redo); !r) return r;
    auto job = std::make_shared<Job>();
    job->index = index;
    job->record = record;
    job->file = std::move(file);
    std::lock_guard lock(mutex_);
    pending_.push_back(job);
    queue_.push_back(job);
    if (started_ < threads_) {
      ++started_;
      group_.spawn([this] { work(); });
    }
    changed_.notify_all();
    return {};
  }

  // Takes every pending outcome in order; the first failure wins.
  std::expected<void, Failure> drain(const std::function<std::expected<void, Failure>(Job&)>& redo) {
    while (!pending_.empty())
      if (auto r = take(redo); !r) return r;
    return {};
  }

 private:
  std::expected<void, Failure> take(const std::function<std::expected<void, Failure>(Job&)>& redo) {
    std::shared_ptr<Job> job = pending_.front();
    pending_.pop_front();
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return job->done; });
    }
    std::expected<void, Failure> outcome;
    if (!job->written) outcome = redo(*job);
    else if (!job->checked) outcome = std::unexpected(Failure(std::move(job->checked.error())));
    else ex_.add_checked(job->file.relative, *job->checked);
    if (!outcome) discard();
    return outcome;
  }

  // After a failure: the entries opened after it are dropped and their files removed, as one
  // thread would not have written them.
  void discard() {
    abandon_ = true;
    {
      std::lock_guard lock(mutex_);
      for (auto& job : queue_) job->done = true;
      queue_.clear();
    }
    for (auto& job : pending_) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return job->done; });
      }
      job->file.fd.reset();
      ::unlink((ex_.root() / job->file.relative).c_str());
    }
    pending_.clear();
  }

  void work() {
    std::vector<unsigned char> in(256 << 10), out(256 << 10);
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      bool written = write(*job, in, out);
      if (written) {
        job->file.fd.reset();
        job->checked = ex_.check_entry(job->file.relative, job->record.size);
      }
      std::lock_guard lock(mutex_);
      job->written = written;
      job->done = true;
      changed_.notify_all();
    }
  }

  bool pread_all(void* out, std::size_t n, std::uint64_t offset) const {
    return formats::fd_source(fd_, size_).read_exact(offset, out, n);
  }

  bool put(int fd, const unsigned char* p, std::size_t n) const {
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  // The entry's data into its file, exactly as declared; false on anything else.
  bool write(Job& job, std::vector<unsigned char>& in, std::vector<unsigned char>& out) const {
    const formats::ZipRecord& r = job.record;
    unsigned char local[30];
    if (r.local_offset > size_ || size_ - r.local_offset < 30 || !pread_all(local, 30, r.local_offset)) return false;
    if (local[0] != 'P' || local[1] != 'K' || local[2] != 3 || local[3] != 4) return false;
    std::uint64_t start = r.local_offset + 30 + (local[26] | (local[27] << 8)) + (local[28] | (local[29] << 8));
    if (start > size_ || r.packed > size_ - start) return false;
    int fd = job.file.fd.get();
    unsigned long crc = ::crc32(0, nullptr, 0);
    std::uint64_t at = start, end = start + r.packed, produced = 0;
    if (r.method == 0) {
      while (at < end) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), end - at));
        if (abandon_ || !pread_all(in.data(), n, at) || !put(fd, in.data(), n)) return false;
        crc = ::crc32(crc, in.data(), static_cast<uInt>(n));
        at += n;
      }
      return crc == r.crc;
    }
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
    int ret = Z_OK;
    bool ok = true;
    while (ok && ret != Z_STREAM_END && !abandon_) {
      if (z.avail_in == 0) {
        if (at == end) {
          ok = false;
          break;
        }
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), end - at));
        if (!pread_all(in.data(), n, at)) {
          ok = false;
          break;
        }
        at += n;
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      ret = inflate(&z, Z_NO_FLUSH);
      if (ret != Z_OK && ret != Z_STREAM_END) ok = false;
      std::size_t n = out.size() - z.avail_out;
      produced += n;
      if (produced > r.size || !put(fd, out.data(), n)) ok = false;
      crc = ::crc32(crc, out.data(), static_cast<uInt>(n));
    }
    ok = ok && ret == Z_STREAM_END && z.avail_in == 0 && at == end && produced == r.size && crc == r.crc;
    inflateEnd(&z);
    return ok;
  }

  int fd_;
  std::uint64_t size_;
  Extraction& ex_;
  unsigned threads_;
  std::size_t max_pending_;
  std::deque<std::shared_ptr<Job>> pending_;  // the reader's side: in archive order
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Job>> queue_;    // not yet taken by a worker
  unsigned started_ = 0;
  bool stopping_ = false;
  std::atomic<bool> abandon_ = false;  // the remaining entries are dropped: stop writing
  support::TaskGroup group_;
};

std::expected<void, Failure> extract_zip(int fd, std::uint64_t size, Extraction& ex,
                                         const std::optional<std::string>& password, const Limits& limits) {
  auto records = formats::zip_prescan(formats::fd_source(fd, size));
  if (!records) return std::unexpected(Failure(records.error()));
  if (records->empty()) return {};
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
           text.starts_with("ZIP compressed data is wrong size")))
        return Failure(PasswordIssue::BadPassword);
      return Failure(std::move(text));
    };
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
    if (auto copied = ex.copy(job.file, job.record.size, data_reader(again.get(), map_for(job.record))); !copied)
      return copied;
    if (auto f = ex.finish_entry(job.file.relative, job.record.size); !f) return std::unexpected(Failure(std::move(f.error())));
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
  auto drain = [&]() -> std::expected<void, Failure> { return workers ? workers->drain(redo) : std::expected<void, Failure>{}; };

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
    if (auto w = ex.write(utf8, rec.folder, rec.size, rec.mode, source); !w) return fail(std::move(w.error()));
  }
  if (i != records->size()) return fail(Failure(zip_mismatch));
  return drain();
}

// ---- 7z ----------------------------------------------------------------------------------------

std::expected<void, Failure> extract_seven_zip(int fd, std::uint64_t size, Extraction& ex,
                                               const std::optional<std::string>& password, const Limits& limits) {
  auto plan = formats::seven_zip_read(formats::fd_source(fd, size), password, limits);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // Reparse points, anti-items and special files are refused before anything of the entry.
  auto facts = [&](const formats::SevenZipEntry& e) -> std::expected<std::uint32_t, Failure> {
    std::uint32_t mode = e.attributes ? *e.attributes >> 16 : 0;
    if ((e.attributes && (*e.attributes & 0x400)) || e.anti || !formats::has_type_of_entry(mode))
      return std::unexpected(Failure(links_text));
    if (!e.name_valid) return std::unexpected(Failure(invalid_name_text));
    return mode;
  };
  if (plan->with_data > 0) {
    std::shared_ptr<formats::StreamDecoder> decoder = plan->decoder;
    PlainView view(fd, std::move(plan->view), std::move(plan->decoder));
    ArchivePtr a = new_reader();
    archive_read_support_format_7zip(a.get());
    if (auto opened = view.open(a.get()); !opened) return opened;
    for (std::size_t i = 0; i < plan->with_data; ++i) {
      const formats::SevenZipEntry& e = plan->entries[i];
      // Only decoding and checksum failures of encrypted entries mean a wrong password; a failure
      // of our decoder keeps its own text.
      auto map = [bad = e.encrypted && password.has_value(), &view](std::string text) {
        if (bad) return Failure(PasswordIssue::BadPassword);
        return Failure(view.failure().value_or(std::move(text)));
      };
      archive_entry* entry = nullptr;
      int r = archive_read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) return std::unexpected(Failure("Malformed 7-Zip archive"));
      if (header_failed(r)) return std::unexpected(map(reader_text(a.get())));
      auto mode = facts(e);
      if (!mode) return std::unexpected(std::move(mode.error()));
      if (e.encrypted && !password) return std::unexpected(Failure(PasswordIssue::PasswordRequired));
      BlockReader read = data_reader(a.get(), map);
      if (e.stream && e.crc) {
        // Checked by us at the entry's end: the workers summed it while decoding.
        read = [read, &e, &decoder, map]() -> std::expected<std::optional<Block>, Failure> {
          auto b = read();
          if (!b || *b) return b;
          auto crc = decoder->crc(*e.stream, e.substream);
          if (!crc) return std::unexpected(map(crc.error()));
          if (*crc != *e.crc) {
            char text[80];
            std::snprintf(text, sizeof text, "7-Zip bad CRC: 0x%lx should be 0x%lx", static_cast<unsigned long>(*crc),
                          static_cast<unsigned long>(*e.crc));
            return std::unexpected(map(text));
          }
          return b;
        };
      }
      if (auto w = ex.write(e.name, false, e.size, *mode, read); !w) return w;
      if (auto d = drain(read); !d) return d;
    }
  }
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

// RAR 1.5 to 4.x: our own reader and decoders.
std::expected<void, Failure> extract_rar4(const formats::Source& file, std::uint64_t offset, Extraction& ex,
                                          const std::optional<std::string>& password, const Limits& limits) {
  auto archive = formats::rar4_open(file, offset, password, limits);
  if (!archive) return std::unexpected(std::move(archive.error()));
  if (archive->volume) return std::unexpected(Failure(split_text));
  formats::Rar4Decoder decoder(file, *archive, password, decode_threads(limits));
  std::vector<std::pair<std::string, std::uint64_t>> written;
  for (std::size_t i = 0; i < archive->members.size(); ++i) {
    const formats::Rar4Member& member = archive->members[i];
    const formats::RarMember& m = member.facts;
    if (m.link) return std::unexpected(Failure(links_text));
    if (!member.name_valid) return std::unexpected(Failure(invalid_name_text));
    bool encrypted = m.encrypted && !m.folder;
    if (encrypted && !password) return std::unexpected(Failure(PasswordIssue::PasswordRequired));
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
  bool v5 = info->family == formats::RarFamily::v5;
  bool any_encrypted = std::any_of(info->members.begin(), info->members.end(), [](const auto& m) { return m.encrypted; });
  std::vector<formats::ViewSegment> segments;
  std::vector<formats::Rar5Member> rar5;
  if (v5 && (info->encrypted_headers || any_encrypted)) {
    // Decrypted headers and data, and the members as the plain view lists them.
    auto plain = formats::rar5_plain_view(file, info->offset, password, limits);
    if (!plain) return std::unexpected(std::move(plain.error()));
    auto members = formats::rar_scan(formats::view_source(file, plain->view));
    if (!members) return std::unexpected(Failure(members.error()));
    if (members->members.size() != plain->members.size()) return std::unexpected(Failure(rar_mismatch));
    info->members = std::move(members->members);
    info->volume = members->volume;
    segments = std::move(plain->view);
    rar5 = std::move(plain->members);
  } else if (info->encrypted_headers) {
    return std::unexpected(password_answer(password));
  }
  if (info->volume) return std::unexpected(Failure(split_text));

  if (segments.empty()) {
    formats::ViewSegment whole;
    whole.kind = formats::ViewSegment::Kind::file;
    whole.offset = info->offset;
    whole.length = size - info->offset;
    segments.push_back(std::move(whole));
  }
  PlainView view(fd, std::move(segments));
  ArchivePtr a = new_reader();
  archive_read_support_format_rar(a.get());
  archive_read_support_format_rar5(a.get());
  if (auto opened = view.open(a.get()); !opened) return opened;

  std::vector<std::pair<std::string, std::uint64_t>> written;
  std::size_t i = 0;
  for (;; ++i) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (header_failed(r)) return std::unexpected(Failure(reader_text(a.get())));
    if (i >= info->members.size()) return std::unexpected(Failure(rar_mismatch));
    const formats::RarMember& m = info->members[i];
    const char* name = archive_entry_pathname(entry);
    bool folder = archive_entry_filetype(entry) == AE_IFDIR;
    if (folder != m.folder) return std::unexpected(Failure(rar_mismatch));
    if (name) {
      bool v4 = info->family == formats::RarFamily::v4;
      if ((!v4 || !m.unicode) && !same_name(name, m.raw_name, m.name_length, v4))
        return std::unexpected(Failure(rar_mismatch));
    }
    if (m.link || archive_entry_filetype(entry) == AE_IFLNK || archive_entry_hardlink(entry))
      return std::unexpected(Failure(links_text));
    if (!name) return std::unexpected(Failure(reader_text(a.get())));
    if (!support::is_valid_utf8(name)) return std::unexpected(Failure(invalid_name_text));
    const formats::Rar5Member* own = i < rar5.size() ? &rar5[i] : nullptr;
    bool encrypted = !m.folder && (own ? own->encrypted : m.encrypted);
    if (encrypted && (!password || !own)) return std::unexpected(password_answer(password));
    if (encrypted && own->bad_password) return std::unexpected(Failure(PasswordIssue::BadPassword));
    auto opened = ex.open_entry(name, m.folder, m.size, m.mode);
    if (!opened) return std::unexpected(Failure(std::move(opened.error())));
    if (!*opened) continue;  // a folder: its data is never read
    // Only decoding and checksum failures of encrypted members mean a wrong password.
    auto map = [encrypted](std::string text) {
      return encrypted ? Failure(PasswordIssue::BadPassword) : Failure(std::move(text));
    };
    BlockReader read = data_reader(a.get(), map);
    if (own && own->mac_crc) {
      // Checksums converted with the password: ours over the data, folded, compared at its end.
      read = [read, own, crc = std::uint32_t{0}]() mutable -> std::expected<std::optional<Block>, Failure> {
        auto b = read();
        if (!b) return b;
        if (*b) crc = formats::crc32((*b)->data, (*b)->size, crc);
        else if (formats::rar5_mac_crc(own->hash_key, crc) != *own->mac_crc)
          return std::unexpected(Failure(PasswordIssue::BadPassword));
        return b;
      };
    }
    if (auto copied = ex.copy(**opened, m.size, read); !copied) return copied;
    written.emplace_back((*opened)->relative, m.size);
  }
  if (i != info->members.size()) return std::unexpected(Failure(rar_mismatch));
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
