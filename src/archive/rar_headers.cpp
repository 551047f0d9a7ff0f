// The headers every RAR family shares.
#include "archive/rar_headers.hpp"

#include <algorithm>
#include <cstring>

#include "archive/bytes.hpp"
#include "archive/reading.hpp"

namespace launcher_lib::archive::formats {

namespace {

// Reads a variable-length integer: 7 bits a byte, low first, at most 10 bytes.
bool vint(const unsigned char* p, std::size_t n, std::size_t& pos, std::uint64_t& out) {
  // `pos` advances over every byte read, even when the read fails.
  out = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= n) return false;
    unsigned char b = p[pos++];
    // Nine bytes give 63 bits, so the tenth may add only its lowest bit.
    if (i == 9 && (b & 0x7E)) return false;
    out |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return true;
  }
  // Ten bytes that all have the continuation bit set are refused.
  return false;
}

bool dos_like_reparse(bool dos_host, std::uint32_t attributes) { return dos_host && (attributes & 0x400); }

}  // namespace

bool rar4_block_crc_ok(std::string_view block) {
  const auto* b = reinterpret_cast<const unsigned char*>(block.data());
  std::size_t size = block.size();
  // Shorter blocks cannot hold the 16-bit CRC plus the fields read below.
  if (size < 7) return false;
  std::uint16_t stored = le16(b);
  // The stored value is the low 16 bits of CRC-32 over everything after it.
  if ((crc32(b + 2, size - 2) & 0xFFFF) == stored) return true;
  // RAR 2.x kept comments inside main and file headers, outside the header's CRC.
  std::size_t covered = 0;
  std::uint16_t flags = le16(b + 3);
  if (b[2] == 0x73 && (flags & 0x0002)) covered = 13;
  if (b[2] == 0x74 && (flags & 0x0008) && size >= 32) {
    // Example: neither flag 0x0100 nor 0x0400 and a 16-bit length of 10 at offset 26 gives 42
    // covered bytes.
    covered = ((flags & 0x0100) ? 40 : 32) + le16(b + 26) + ((flags & 0x0400) ? 8 : 0);
  }
  // The shorter covered part must lie strictly inside the block.
  return covered >= 7 && covered < size && (crc32(b + 2, covered - 2) & 0xFFFF) == stored;
}

bool rar5_file_member(std::string_view header, RarMember& m) {
  const auto* p = reinterpret_cast<const unsigned char*>(header.data());
  std::size_t len = header.size(), k = 0;
  std::uint64_t size, type, flags, extra_size = 0, data_size = 0;
  if (!vint(p, len, k, size) || !vint(p, len, k, type) || !vint(p, len, k, flags)) return false;
  if ((flags & 1) && !vint(p, len, k, extra_size)) return false;
  if ((flags & 2) && !vint(p, len, k, data_size)) return false;
  // The extra area is the header's tail, so it starts `extra_size` bytes before the end.
  if (extra_size > len - k) return false;
  std::size_t extra_start = len - static_cast<std::size_t>(extra_size);
  std::uint64_t file_flags, unpacked, attributes, compression, host, name_len;
  if (!vint(p, len, k, file_flags) || !vint(p, len, k, unpacked) || !vint(p, len, k, attributes)) return false;
  // This skip is not checked here; the `k > len` test below catches an overrun.
  if (file_flags & 0x02) k += 4;
  if (file_flags & 0x04) {
    if (k > len || len - k < 4) return false;
    m.crc = le32(p + k);
    k += 4;
  }
  if (k > len || !vint(p, len, k, compression) || !vint(p, len, k, host) || !vint(p, len, k, name_len)) return false;
  // The name must end before the extra area starts.
  if (name_len > extra_start || k > extra_start - name_len) return false;
  m.name_length = name_len;
  // The full length is kept, but only the first `kept_name_bytes` of the name are stored.
  m.raw_name.assign(reinterpret_cast<const char*>(p + k), std::min<std::uint64_t>(name_len, kept_name_bytes));
  m.folder = file_flags & 0x01;
  m.size = unpacked;
  std::uint32_t attr = static_cast<std::uint32_t>(attributes);
  // Attributes count as a mode only for host 1; for others the mode is 0.
  m.mode = host == 1 ? attr : 0;
  m.link = !has_type_of_entry(m.mode) || dos_like_reparse(host == 0, attr);
  for (std::size_t e = extra_start; e < len;) {
    std::uint64_t rec_size, rec_type;
    if (!vint(p, len, e, rec_size) || rec_size > len - e) return false;
    std::size_t rec_end = e + static_cast<std::size_t>(rec_size);
    // The type is read within the record's own bounds.
    if (!vint(p, rec_end, e, rec_type)) return false;
    if (rec_type == 1) m.encrypted = true;
    if (rec_type == 5) m.link = true;
    std::uint64_t hash_type;
    // Only hash type 0 with at least 32 bytes left sets the digest; others are passed over.
    if (rec_type == 2 && vint(p, rec_end, e, hash_type) && hash_type == 0 && rec_end - e >= 32) {
      std::array<unsigned char, 32> digest;
      std::memcpy(digest.data(), p + e, 32);
      m.blake2 = digest;
    }
    // Moving to the record's end drops any fields not read.
    e = rec_end;
  }
  return true;
}

// Exposes the local reader unchanged to other files.
bool rar_vint(const unsigned char* p, std::size_t n, std::size_t& pos, std::uint64_t& out) {
  return vint(p, n, pos, out);
}

}  // namespace launcher_lib::archive::formats
