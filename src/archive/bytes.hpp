// Little-endian fields and the CRC-32 (IEEE, as ZIP, RAR, 7z and gzip use it): the one byte
// reader and checksum every archive reader uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace launcher_lib::archive {

inline std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
inline std::uint64_t le64(const unsigned char* p) { return le32(p) | (std::uint64_t(le32(p + 4)) << 32); }

// Appends a RAR 5 variable-length integer: seven bits a byte, low first, the top bit set on all
// but the last byte.
inline void put_vint(std::string& out, std::uint64_t v) {
  do {
    unsigned char b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out += static_cast<char>(b);
  } while (v);
}

// The CRC-32 of `n` bytes, continuing from `crc` (0 to start).
std::uint32_t crc32(const void* data, std::size_t n, std::uint32_t crc = 0);
// The CRC-32 of A followed by B, from the CRC-32s of both and the length of B.
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b);

}  // namespace launcher_lib::archive
