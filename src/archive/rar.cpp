// RAR: the scan of every family's headers and the driver.
#include "archive/rar.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "archive/bytes.hpp"
#include "archive/drivers.hpp"
#include "archive/rar4.hpp"
#include "archive/rar5.hpp"

namespace launcher_lib::archive {

namespace formats {

namespace {

// The search window for a self-extractor is 8 MiB (8 × 1024 × 1024 bytes); a signature that starts
// beyond it is not found.
constexpr std::uint64_t rar_search_window = 8388608;
// Caps the number of RAR 5 headers walked, so a long run of tiny headers cannot keep the scan
// going without end; more than this counts as damaged.
constexpr std::uint64_t rar_max_headers = 200000;
// The largest RAR 5 header size accepted (2 MiB); it also bounds the buffer that rar5_header
// allocates.
constexpr std::uint64_t rar5_max_header = 2 * 1024 * 1024;

// The RAR 4 and RAR 5 signatures share their first six bytes, so the self-extractor search
// compares six bytes and then tells the families apart by the seventh.
const unsigned char rar4_sig[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
const unsigned char rar5_sig[8] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};

// Whether a RAR 4 block header at `pos` passes its CRC.
bool rar4_header_ok(const Source& src, std::uint64_t pos) {
  // The fixed part of the block; bytes 5 and 6 hold the whole header size, little-endian.
  unsigned char h[7];
  // `pos` is checked against the size first, so `src.size - pos` cannot wrap.
  if (pos > src.size || src.size - pos < 7 || !src.read_exact(pos, h, 7)) return false;
  std::uint16_t size = le16(h + 5);
  // A size under 7 cannot hold even the fixed part, and a header running past the end of the
  // source fails here instead of reading short.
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
// The layout is a little-endian CRC32 (4 bytes), a vint size, then `size` bytes of content, and
// the CRC covers the size field and content. For example, a one-byte vint of 10 leaves k at 5,
// total at 11, content at 1 and end at pos + 15.
std::expected<Rar5Header, std::string> rar5_header(const Source& src, std::uint64_t pos) {
  auto damaged = [] { return std::unexpected(std::string(damaged_text)); };
  unsigned char head[14];
  if (pos > src.size || src.size - pos < 5) return damaged();
  // 14 bytes are enough for the CRC and the longest vint; near the end fewer are read, and
  // rar_vint is limited to `avail`.
  std::size_t avail = static_cast<std::size_t>(std::min<std::uint64_t>(14, src.size - pos));
  if (!src.read_exact(pos, head, avail)) return damaged();
  std::size_t k = 4;
  std::uint64_t size = 0;
  if (!rar_vint(head, avail, k, size) || size == 0 || size > rar5_max_header) return damaged();
  std::uint64_t total = k - 4 + size;
  // pos + 5 <= src.size holds here, so the subtraction cannot wrap.
  if (src.size - pos - 4 < total) return damaged();
  Rar5Header h;
  h.bytes.resize(total);
  if (!src.read_exact(pos + 4, h.bytes.data(), total)) return damaged();
  if (crc32(h.bytes.data(), total) != le32(head)) return damaged();
  h.content = k - 4;
  h.end = pos + 4 + total;
  return h;
}

// The walk starts right after the 8-byte signature and stops at encrypted headers, at the
// end-of-archive header or at the end of the source, whichever comes first.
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
    // The fields come in a fixed order: type, flags, then the extra-area size only with flag 1 and
    // the data size only with flag 2.
    if (!rar_vint(p, len, k, type) || !rar_vint(p, len, k, flags)) return damaged();
    if ((flags & 1) && !rar_vint(p, len, k, extra_size)) return damaged();
    if ((flags & 2) && !rar_vint(p, len, k, data_size)) return damaged();
    if (extra_size > len - k) return damaged();
    if (type == 1) {
      std::uint64_t archive_flags;
      if (!rar_vint(p, len, k, archive_flags)) return damaged();
      // Once a volume or solid bit is seen, it stays set for later headers.
      info.volume = info.volume || (archive_flags & 0x01);
      info.solid = info.solid || (archive_flags & 0x04);
    } else if (type == 4) {
      // Nothing past this header can be read without a key, so the scan returns what it has, and
      // the caller learns of it from `encrypted_headers`.
      info.encrypted_headers = true;
      return {};
    } else if (type == 5) {
      return {};
    } else if (type == 2) {
      RarMember m;
      if (!rar5_file_member(h->bytes, m)) return damaged();
      info.members.push_back(std::move(m));
    }
    // The data area follows the header and must fit in the source; `h->end` is at most `src.size`
    // after a successful read, so the subtraction is sound.
    if (data_size > src.size - h->end) return damaged();
    pos = h->end + data_size;
  }
  return {};
}

}  // namespace

// The family is picked by the leading signature; the older "RE~^" marker returns at once with no
// members, and any other start triggers a search.
std::expected<RarInfo, std::string> rar_scan(const Source& src) {
  RarInfo info;
  unsigned char head[8] = {};
  // A source shorter than 8 bytes leaves the rest of `head` zeroed, and the length tests below
  // keep those zeros from ever matching.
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
    // Each read takes 7 bytes more than the chunk, so a signature straddling a chunk boundary is
    // seen whole. For example, one starting at chunk − 3 is found in the earlier buffer.
    constexpr std::size_t chunk = 1 << 20;
    std::string buf;
    for (std::uint64_t at = 0; at < limit && !found; at += chunk) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk + 7, src.size - at));
      buf.resize(n);
      if (!src.read_exact(at, buf.data(), n)) return std::unexpected(std::string(damaged_text));
      // `at + i < limit` keeps hits inside the window even though the overlap reads past it.
      for (std::size_t i = 0; i + 7 <= n && at + i < limit; ++i) {
        if (buf[i] != 'R' || std::memcmp(buf.data() + i, rar4_sig, 6) != 0) continue;
        std::uint64_t hit = at + i;
        // A candidate counts only if the header after it verifies, so stray "Rar!" bytes in a stub
        // are skipped.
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
  // RAR 4 headers are read by opening the archive with no password and default limits; the member
  // facts are then moved out.
  auto archive = rar4_open(src, info.offset, std::nullopt, Limits{});
  if (!archive) {
    // A password failure means the headers themselves are encrypted, so the info is returned
    // without members; any other failure passes its text.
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

namespace {

using formats::damaged_text;

// RAR 1.5 to 4.x: our own reader and decoders.
std::expected<void, Failure> extract_rar4(const formats::Source& file, std::uint64_t offset, Extraction& ex,
                                          const std::optional<std::string>& password, const Limits& limits) {
  auto archive = formats::rar4_open(file, offset, password, limits);
  if (!archive) return std::unexpected(std::move(archive.error()));
  if (archive->volume) return std::unexpected(Failure(formats::split_text));
  // The sum of the declared sizes is checked for room before anything is written.
  if (auto room =
          ex.expect_total(declared_total(archive->members, [](const formats::Rar4Member& m) { return m.facts.size; }));
      !room)
    return std::unexpected(Failure(std::move(room.error())));
  // One decoder serves every member and is started per member index in turn.
  formats::Rar4Decoder decoder(file, *archive, password, decode_threads(limits), limits.max_kdf_log2);
  std::vector<std::pair<std::string, std::uint64_t>> written;
  for (std::size_t i = 0; i < archive->members.size(); ++i) {
    const formats::Rar4Member& member = archive->members[i];
    const formats::RarMember& m = member.facts;
    if (m.link) return std::unexpected(Failure(links_text));
    if (!member.name_valid) return std::unexpected(Failure(formats::invalid_name_text));
    // Folders are never treated as encrypted, so they can be created without a password.
    bool encrypted = m.encrypted && !m.folder;
    if (encrypted && !password) return std::unexpected(Failure(PasswordIssue::PasswordRequired));
    auto opened = ex.open_entry(m.raw_name, m.folder, m.size, m.mode);
    if (!opened) return std::unexpected(Failure(std::move(opened.error())));
    if (!*opened) continue;  // a folder
    // Errors from starting and reading go through member_failure together with whether the member
    // is encrypted.
    auto map = [encrypted](std::string text) { return member_failure(encrypted, std::move(text)); };
    if (auto started = decoder.start(i); !started) return std::unexpected(map(started.error().text));
    BlockReader read = decoded_blocks(decoder, map);
    if (auto copied = ex.copy(**opened, m.size, read); !copied) return copied;
    written.emplace_back((*opened)->relative, m.size);
  }
  // Entries are finished only after every member was copied without error.
  for (const auto& [relative, declared] : written)
    if (auto f = ex.finish_entry(relative, declared); !f) return std::unexpected(Failure(std::move(f.error())));
  return {};
}

}  // namespace

std::expected<void, Failure> extract_rar(int fd, std::uint64_t size, Extraction& ex,
                                         const std::optional<std::string>& password, const Limits& limits) {
  // A root at the top of the filesystem is its own parent, so it is refused as well.
  Path parent = ex.root().parent_path();
  if (parent.empty() || parent == ex.root()) return std::unexpected(Failure("Missing staging folder."));
  formats::Source file = formats::fd_source(fd, size);
  auto info = formats::rar_scan(file);
  if (!info) return std::unexpected(Failure(info.error()));
  // RAR 1.3 and RAR 4 both go to the RAR 4 reader.
  if (info->family != formats::RarFamily::v5) return extract_rar4(file, info->offset, ex, password, limits);
  return formats::rar5_extract(file, *info, ex, password, limits);
}

}  // namespace launcher_lib::archive
