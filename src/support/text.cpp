/*
 * Decodes, validates, measures, trims and cuts UTF-8 text byte by byte, and hands lower-casing and
 * canonical comparison to ICU. next_code_point is the shared decoder: trim, char_count,
 * has_control and truncate_chars all walk the text with it. With it, each invalid byte counts as
 * one U+FFFD character and is never merged into its neighbours. lossy_utf8 applies the stricter
 * well-formedness ranges instead, and the ASCII helpers and hex_value work on single bytes.
 */
#include "support/text.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <optional>

namespace launcher_lib::support {

bool is_white_space(std::uint32_t c) {
  // The two ranges hold 5 and 11 code points, and the nine singles bring the total to 25.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(std::uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Only the lead byte's bit pattern and the continuation bytes' top bits are checked; the value is
// built six bits per continuation byte. b[i] is read unchecked, so i must be below s.size().
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  unsigned c = b[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t n;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
  else {
    ++i;
    return 0xFFFD;
  }
  // The sequence's last byte would sit at i + n; when that lies past the end, only the lead byte
  // is consumed as U+FFFD, as for a lone 0xE2 in the last position.
  if (i + n >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k <= n; ++k) {
    // The offending byte is not consumed, so the next call starts on it and may decode it
    // normally.
    if ((b[i + k] & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b[i + k] & 0x3F);
  }
  i += n + 1;
  return cp;
}

// Example: U+00E9 takes the two-byte branch, 0xC0 | (0xE9 >> 6) = 0xC3 and 0x80 | (0xE9 & 0x3F) =
// 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // lo..hi bounds the second byte only; later bytes must be 0x80..0xBF. The tightened bounds for
    // E0, ED, F0 and F4 exclude overlong forms, surrogates and values above U+10FFFF, and lead
    // bytes 0x80..0xC1 and 0xF5..0xFF leave need at 0.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t j = i + 1;
    bool ok = need > 0;
    // On a bad or missing byte j stays on it, so the lead plus the valid bytes before it become
    // one U+FFFD. Example: E2 82 at the end gives one U+FFFD; E2 41 gives U+FFFD then 'A'.
    for (std::size_t k = 0; ok && k < need; ++k, ++j) {
      if (j >= s.size()) {
        ok = false;
        break;
      }
      unsigned t = b[j];
      unsigned l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (t < l || t > h) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, j - i));
    } else {
      out += "\xEF\xBF\xBD";
      if (j == i) j = i + 1;
    }
    i = j;
  }
  return out;
}

// Returns a view into s, so it must not outlive the text.
std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t j = start;
    if (!is_white_space(next_code_point(s, j))) break;
    start = j;
  }
  // If everything after start is white space, end stays at start and the result is empty. Example:
  // "  ab  " gives start 2, end 4, "ab".
  std::size_t end = start;  // end of the last non-white code point
  std::size_t i = start;
  while (i < s.size()) {
    std::uint32_t cp = next_code_point(s, i);
    if (!is_white_space(cp)) end = i;
  }
  return s.substr(start, end - start);
}

// Each invalid byte counts as one character, since next_code_point consumes it as one U+FFFD.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    next_code_point(s, i);
    ++n;
  }
  return n;
}

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (is_control(next_code_point(s, i))) return true;
  return false;
}

// Copies exactly the bytes consumed by max_chars decoder steps, so the cut falls between decoded
// units; max_chars 0 gives an empty string.
std::string truncate_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0, n = 0;
  while (i < s.size() && n < max_chars) {
    next_code_point(s, i);
    ++n;
  }
  return std::string(s.substr(0, i));
}

std::string to_lower(std::string_view s) {
  // ICU's fromUTF8 substitutes replacement characters for ill-formed input, so the result is
  // always valid UTF-8.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool canonically_equivalent(std::string_view a, std::string_view b) {
  // ICU lengths are int32_t, so longer inputs are refused before the casts below.
  if (a.size() > INT32_MAX || b.size() > INT32_MAX) return false;
  UErrorCode status = U_ZERO_ERROR;
  // status is shared by the lambda and every call; after a failed lookup the first decomposed call
  // answers none, so nfd is never used.
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  // The text decomposed; none when it is not valid UTF-8 (the conversion would have replaced bytes).
  auto decomposed = [&](std::string_view s) -> std::optional<icu::UnicodeString> {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    std::string back;
    // The round trip through UTF-16 exposes invalid input: ICU replaces ill-formed bytes, so the
    // re-encoded text differs from s.
    if (u.toUTF8String(back) != s || U_FAILURE(status)) return std::nullopt;
    return nfd->normalize(u, status);
  };
  auto da = decomposed(a);
  // b is decomposed only when a succeeded; the final U_SUCCESS catches a failure inside either
  // normalize call.
  auto db = da ? decomposed(b) : std::nullopt;
  return db && U_SUCCESS(status) && *da == *db;
}

// Bytes of multi-byte UTF-8 sequences are never in 'A'..'Z', so lower-casing keeps UTF-8 valid.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Example: 'b' gives 11, 'F' gives 15, 'g' gives -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace launcher_lib::support
