// RAR 4 archives written byte by byte (nothing on Debian can create RAR): headers with their
// CRC16, members with given packed data. Used by the tests and the benchmarks.
#pragma once

#include <cstdint>
#include <string>

#include "archive/bytes.hpp"

namespace zova_test::rar_craft {

inline std::string le(std::uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A header block: its CRC16 (the low half of the CRC32 of the rest), type, flags, size, body.
inline std::string block(unsigned type, unsigned flags, const std::string& body) {
  std::string rest = static_cast<char>(type) + le(flags, 2) + le(7 + body.size(), 2) + body;
  std::uint32_t crc = launcher_lib::archive::crc32(rest.data(), rest.size());
  return le(crc & 0xFFFF, 2) + rest;
}

// The signature and a main header (solid or not).
inline std::string start(bool solid) {
  return std::string("Rar!\x1a\x07\x00", 7) + block(0x73, solid ? 0x0008 : 0, std::string(6, '\0'));
}

// A member of a Unix host with a 4 MiB dictionary; by default version 2.9 and the "best" method
// (`more_flags`: 0x0004 for a member encrypted with a password).
inline std::string member(const std::string& name, const std::string& packed, std::uint64_t size, std::uint32_t crc,
                          bool solid, unsigned version = 29, unsigned method = 0x35, unsigned more_flags = 0) {
  unsigned flags = 0x8000 | 0x0080 | (solid ? 0x0010 : 0) | more_flags;
  std::string body = le(packed.size(), 4) + le(size, 4) + static_cast<char>(3) + le(crc, 4) + le(0x21000000, 4) +
                     static_cast<char>(version) + static_cast<char>(method) + le(name.size(), 2) + le(0100644, 4) +
                     name;
  return block(0x74, flags, body) + packed;
}

// Bits written most significant first, as RAR reads them.
struct BitWriter {
  std::string bytes;
  unsigned used = 0;  // bits of the last byte in use
  void put(std::uint32_t value, unsigned count) {
    while (count-- > 0) {
      if (used == 0) bytes += '\0';
      if ((value >> count) & 1) bytes.back() = static_cast<char>(bytes.back() | (0x80 >> used));
      used = (used + 1) & 7;
    }
  }
};

inline std::string end() { return block(0x7B, 0x4000, ""); }

// A solid archive of `members` empty members, each starting a PPM block that resets the model
// with the largest order and memory (256 MiB); its first symbol already passes the member's end.
inline std::string solid_ppmd_resets(std::size_t members) {
  const std::string ppm = std::string("\xBF\xFF", 2) + std::string(6, '\0');
  std::string out = start(true);
  for (std::size_t i = 0; i < members; ++i) out += member("f" + std::to_string(i), ppm, 0, 0, i > 0);
  return out + end();
}

}  // namespace zova_test::rar_craft
