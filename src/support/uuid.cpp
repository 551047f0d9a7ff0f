/*
 * Creates version 4 UUIDs from kernel random bytes and normalises the textual UUID forms it
 * accepts. Both paths end in format, so every answer is 36 lower-case characters in 8-4-4-4-12
 * groups.
 */
#include "support/uuid.hpp"

#include <sys/random.h>

#include "support/text.hpp"

namespace launcher_lib::support {

namespace {
constexpr char hex[] = "0123456789abcdef";

// A hyphen goes before bytes 4, 6, 8 and 10, giving groups of 4, 2, 2, 2 and 6 bytes.
std::string format(const unsigned char b[16]) {
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

}  // namespace

std::string random_uuid() {
  unsigned char b[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or none; the loop asks again for the rest until
  // all 16 are filled.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  // The high nibble of byte 6 becomes 4 (the version) and the top two bits of byte 8 become 10
  // (the RFC 4122 variant).
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return format(b);
}

std::optional<std::string> parse_uuid(std::string_view t) {
  // After the prefix only 36 characters are allowed; a 38-character text must be braced, and other
  // lengths pass on unchanged.
  if (t.starts_with("urn:uuid:")) {
    t.remove_prefix(9);
    if (t.size() != 36) return std::nullopt;
  } else if (t.size() == 38) {
    if (t.front() != '{' || t.back() != '}') return std::nullopt;
    t = t.substr(1, 36);
  }
  bool hyphenated = t.size() == 36;
  if (!hyphenated && t.size() != 32) return std::nullopt;
  unsigned char b[16];
  std::size_t k = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Hyphens must sit exactly at offsets 8, 13, 18 and 23; a hyphen elsewhere fails as a non-hex
    // digit.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (t[i] != '-') return std::nullopt;
      continue;
    }
    int hi = hex_value(t[i]);
    // Digits are read in pairs, so a pair cut by the end fails here; upper-case input comes out
    // lower-case through format.
    if (hi < 0 || i + 1 >= t.size()) return std::nullopt;
    int lo = hex_value(t[i + 1]);
    if (lo < 0) return std::nullopt;
    b[k++] = static_cast<unsigned char>(hi * 16 + lo);
    ++i;
  }
  if (k != 16) return std::nullopt;
  return format(b);
}

}  // namespace launcher_lib::support
