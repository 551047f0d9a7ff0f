/*
 * Parses JSON text into Value trees, writes Value trees back as compact or indented JSON, and
 * builds the error texts for both. parse runs a detail::Reader over the text. Its value method
 * descends recursively through arrays and objects, skip_value checks a value using its own bracket
 * stack, and end_document must follow to refuse trailing text. Each failure records a message and
 * a byte offset, which error_text turns into a line and column. The reader shares scratch_ between
 * string and escape, so a string it returns may point into that buffer only until the next string
 * is read. On the writing side, write_value walks a Value and quotes text with quote, which scans
 * eight bytes at a time using the same masks and utf8_sequence as the reader, while describe,
 * describe_number and append_debug_string produce the escaped forms that show values inside
 * messages.
 */
#include "support/json.hpp"
#include "support/text.hpp"

#include <locale.h>
#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace launcher_lib::json {

namespace {

// The one message used wherever text must be UTF-8 and is not: path_text, invalid_utf8_error, and
// both dump forms when a string or key fails the check.
constexpr std::string_view invalid_utf8_text = "path contains invalid UTF-8 characters";

// Length of the well-formed UTF-8 sequence starting at `p` (a byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned c = p[0];
  std::size_t n;
  // These bounds apply to the second byte only. E0 and F0 raise the floor to refuse overlong
  // forms, ED lowers the ceiling to refuse the surrogates U+D800–U+DFFF, and F4 lowers it to stop
  // above U+10FFFF. Example: E0 80 80 fails because 0x80 is below 0xA0.
  unsigned lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because any two-byte form starting with them is overlong. F5 and above,
  // and stray continuation bytes 80–BF, fall to the final branch.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is not text either, so the caller sees 0 and
  // nothing past `end` is read.
  if (static_cast<std::size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  // Bytes after the second only need the 10xxxxxx continuation pattern, since the second byte's
  // range check above already implies it.
  for (std::size_t k = 2; k < n; ++k)
    if ((p[k] & 0xC0) != 0x80) return 0;
  return n;
}

// Strings are scanned eight bytes at a time while no byte in the word needs a closer look. The
// masks below set the high bit of the bytes of interest; a byte above a real match may be marked
// falsely (a borrow only runs upwards), so the lowest mark is exact and the rest mean nothing.
constexpr std::uint64_t byte_ones = 0x0101010101010101ull;
constexpr std::uint64_t byte_highs = 0x8080808080808080ull;

// Loads eight bytes from any alignment. memcpy avoids an unaligned or type-punned read, and the
// byte order is the machine's own, which first_marked accounts for.
inline std::uint64_t word_at(const void* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
// The offset in the word of its first marked byte (`marks` not zero).
inline std::size_t first_marked(std::uint64_t marks) {
  // On a little-endian machine the byte at the lowest address is the least significant, so
  // trailing zero bits divided by 8 give its offset. For example, marks 0x8000 gives 15 / 8 = 1.
  // Big-endian machines count from the top instead.
  if constexpr (std::endian::native == std::endian::little)
    return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
  else return static_cast<std::size_t>(std::countl_zero(marks)) / 8;
}
// Subtracting 1 from a zero byte borrows into its high bit, and `~w` drops bytes whose high bit
// was already set, so only zero bytes (plus the false marks described above) survive.
inline std::uint64_t zero_bytes(std::uint64_t w) { return (w - byte_ones) & ~w & byte_highs; }
// Bytes below 0x20, '"' and '\\': what a quoted string cannot hold as it is.
inline std::uint64_t unquotable_bytes(std::uint64_t w) {
  // XOR with the repeated character turns each matching byte into zero, so zero_bytes finds it.
  // The third term marks bytes that go below zero when 0x20 is subtracted, that is, those below
  // 0x20, again excluding bytes with the high bit set.
  return zero_bytes(w ^ (byte_ones * '"')) | zero_bytes(w ^ (byte_ones * '\\')) |
         ((w - byte_ones * 0x20) & ~w & byte_highs);
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p != end) {
    // Fast path: eight bytes with no high bit set are all ASCII and need no decoding.
    if (end - p >= 8 && (word_at(p) & byte_highs) == 0) {
      p += 8;
      continue;
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    // A non-ASCII byte must start a complete, well-formed sequence; a single bad byte makes the
    // whole string invalid.
    std::size_t n = utf8_sequence(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// Shortest round-trip digits of a finite double: value = 0.DIGITS × 10^point.
struct Decimal {
  bool negative = false;
  // Holds the significand digits without sign or point. A double's shortest form has at most 17
  // digits, so 24 leaves room.
  char digits[24] = {};
  int length = 0;
  // Decimal exponent that places the point just before the first digit when it is 0. For example,
  // 1234.5 has digits 12345 and point 4.
  int point = 0;
};

// Uses to_chars in scientific form, which gives the shortest digits that read back as the same
// double, then splits the text at 'e'. Example: 1234.5 prints as 1.2345e+03, giving digits 12345,
// exponent 3 and point 4.
Decimal shortest(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  Decimal out;
  const char* p = buf;
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  for (; p != r.ptr && *p != 'e'; ++p)
    if (*p != '.') out.digits[out.length++] = *p;
  int exponent = 0;
  // from_chars for integers accepts a leading '-' but not '+', so a '+' after the 'e' is stepped
  // over. Without an 'e' the exponent stays 0.
  if (p != r.ptr) std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exponent);
  // Drop trailing zeros of the significand ("1.000e+03" never comes from to_chars, but be safe).
  while (out.length > 1 && out.digits[out.length - 1] == '0') --out.length;
  // Scientific form has one digit before the point, so the 0.DIGITS form needs the exponent plus
  // one.
  out.point = exponent + 1;
  return out;
}

// Digits written positionally, no exponent and no ".0": 1000, 0.001, -0, 18446744073709552000.
void append_plain_float(std::string& out, double d) {
  // NaN and infinities are spelled out here because describe_number and describe show them in
  // error texts. append_json_float never reaches this branch with them.
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  Decimal x = shortest(d);
  if (x.negative) out += '-';
  std::string_view digits(x.digits, static_cast<std::size_t>(x.length));
  // The layout depends on point. At or below zero, zeros follow "0." (1e-3 has point -2 and gives
  // 0.001). At or beyond the digit count, zeros pad the end (1e3 has digits 1 and point 4 and
  // gives 1000). Otherwise the point splits the digits (12.5 is point 2 of digits 125).
  if (x.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-x.point), '0');
    out += digits;
  } else if (x.point >= x.length) {
    // Zero prints as 0e+00, which gives digits 0 and point 1, so this branch writes 0, or -0 for
    // negative zero.
    out += digits;
    out.append(static_cast<std::size_t>(x.point - x.length), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(x.point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(x.point));
  }
}

// The writer's form: the same digits; non-finite numbers have no JSON form and are written as null.
void append_json_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  append_plain_float(out, d);
}

void append_hex_code(std::string& out, unsigned cp) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
  out += "\\u{";
  out.append(buf, r.ptr);
  out += '}';
}

// Characters shown escaped inside error texts besides the controls: invisible separators and
// format characters.
bool invisible(unsigned cp) {
  return cp == 0xA0 || cp == 0xAD || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
         (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF;
}

// A string as error texts quote it: "x\n\"y", controls as \u{1}.
void append_debug_string(std::string& out, std::string_view s) {
  // This form is for reading in error messages, so unlike the writer's quoting it never fails:
  // bytes that are not UTF-8 are shown one at a time as \x{..}.
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p != end) {
    unsigned c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0: out += "\\0"; break;
        default:
          // Other C0 controls and DEL are shown by code point; every other printable ASCII byte
          // passes through as it is.
          if (c < 0x20 || c == 0x7F) append_hex_code(out, c);
          else out += static_cast<char>(c);
      }
      ++p;
      continue;
    }
    std::size_t n = utf8_sequence(p, end);
    if (n == 0) {  // not text: show the byte
      char buf[8];
      auto r = std::to_chars(buf, buf + sizeof buf, c, 16);
      out += "\\x{";
      out.append(buf, r.ptr);
      out += '}';
      ++p;
      continue;
    }
    // The lead-byte masks keep 5, 4 or 3 payload bits for 2-, 3- or 4-byte sequences, and each
    // continuation byte adds 6 more. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    unsigned cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (p[k] & 0x3F);
    // A multi-byte sequence always decodes to at least 0x80, so the bound 0x9F catches exactly the
    // C1 controls 0x80–0x9F.
    if (cp <= 0x9F || invisible(cp)) append_hex_code(out, cp);
    else out.append(reinterpret_cast<const char*>(p), n);
    p += n;
  }
  out += '"';
}

// ---- writer ------------------------------------------------------------------------------------

// Bytes that are written as they are inside a quoted string.
constexpr std::array<bool, 256> plain_in_string = [] {
  // Bytes from 0x80 up count as plain: quoting copies UTF-8 through unchanged and checks it
  // separately when asked to.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 256; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Twenty-four bytes hold any 64-bit integer in decimal, sign included, so to_chars cannot run out
// of room.
void append_number(std::string& out, std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}
void append_number(std::string& out, std::int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Appends `s` quoted, escaping '"', '\\' and controls below U+0020. With `check_utf8` the text is
// checked in the same pass: false, and `out` as it was, when it is not UTF-8.
template <bool check_utf8>
bool quote(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  // The size before the opening quote, so that a failed UTF-8 check can cut `out` back to exactly
  // what it held.
  const std::size_t mark = out.size();
  out += '"';
  // `run` marks the start of bytes seen but not yet copied. Plain bytes are appended in one block
  // when an escape or the end is reached, not one at a time.
  const char* run = s.data();
  const char* end = s.data() + s.size();
  const char* p = run;
  while (p != end) {
    if (end - p >= 8) {
      std::uint64_t w = word_at(p);
      // With the check on, every byte with its high bit set also stops the fast path, so each
      // multi-byte sequence gets validated. Because the lowest mark is exact, jumping to it never
      // skips a special byte.
      std::uint64_t marks = unquotable_bytes(w) | (check_utf8 ? w & byte_highs : 0);
      if (marks == 0) {
        p += 8;
        continue;
      }
      p += first_marked(marks);
    }
    auto c = static_cast<unsigned char>(*p);
    // A valid sequence stays inside `run` and is copied later together with its neighbours.
    if (check_utf8 && c >= 0x80) {
      std::size_t n =
          utf8_sequence(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
      if (n == 0) {
        out.resize(mark);
        return false;
      }
      p += n;
      continue;
    }
    if (plain_in_string[c]) {
      ++p;
      continue;
    }
    // Flushes the plain bytes before this one, then starts the next run just after it.
    out.append(run, static_cast<std::size_t>(p - run));
    run = ++p;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  // Copies the tail after the last escape, or the whole string when no escape was needed.
  out.append(run, static_cast<std::size_t>(end - run));
  out += '"';
  return true;
}

bool append_text(std::string& out, std::string_view s) { return quote<true>(out, s); }

// Pretty output puts each item on its own line, indented by indent × level spaces.
void newline(std::string& out, int indent, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent * level), ' ');
}

// Walks the value recursively, appending to `out`; with indent 0 only the tokens are written. It
// returns false only when a string or object key is not UTF-8, and `out` then holds a partial
// document that the callers discard. Example with indent 2: [1,[]] becomes '[', a newline, two
// spaces, '1,', a newline, two spaces, '[]', a newline, then ']'.
bool write_value(std::string& out, const Value& v, int indent, int level) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; return true;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case Value::value_t::number_integer: append_number(out, v.get<std::int64_t>()); return true;
    case Value::value_t::number_unsigned: append_number(out, v.get<std::uint64_t>()); return true;
    case Value::value_t::number_float: append_json_float(out, v.get<double>()); return true;
    case Value::value_t::string: return append_text(out, v.get_ref<const std::string&>());
    case Value::value_t::array: {
      const auto& items = v.get_ref<const Value::array_t&>();
      out += '[';
      // Empty containers are written as [] or {} even in pretty form, with no line break inside.
      if (items.empty()) {
        out += ']';
        return true;
      }
      bool first = true;
      for (const auto& e : items) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(out, indent, level + 1);
        if (!write_value(out, e, indent, level + 1)) return false;
      }
      // The closing bracket goes back to the parent's indentation level.
      if (indent) newline(out, indent, level);
      out += ']';
      return true;
    }
    case Value::value_t::object: {
      const auto& members = v.get_ref<const Value::object_t&>();
      out += '{';
      if (members.empty()) {
        out += '}';
        return true;
      }
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(out, indent, level + 1);
        if (!append_text(out, key)) return false;
        out += indent ? ": " : ":";
        if (!write_value(out, value, indent, level + 1)) return false;
      }
      if (indent) newline(out, indent, level);
      out += '}';
      return true;
    }
    case Value::value_t::binary:
      // A binary value carries text only when raw_json made it. Those bytes are written as they
      // are, neither re-indented nor checked; any other binary becomes null.
      if (auto raw = raw_json_text(v)) {
        out += *raw;
        return true;
      }
      out += "null";
      return true;
    default: out += "null"; return true;  // discarded values never come from our reader
  }
}

// ---- reader tables -----------------------------------------------------------------------------

// Bytes that continue a string without special handling: ASCII from U+0020 except '"' and '\\'.
constexpr std::array<bool, 256> plain_ascii = [] {
  // Unlike plain_in_string, this table stops at every byte from 0x80, so the reader validates each
  // multi-byte sequence itself.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

locale_t c_locale() {
  // Created on the first call and kept for the life of the process. strtod_l with this locale
  // reads '.' as the decimal point whatever the global locale is.
  static locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  return c;
}

// Texts shared by the string, list, object and number paths, so every site that reports the same
// failure words it the same way.
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view invalid_escape = "invalid escape";

}  // namespace

namespace detail {

// ---- reader ------------------------------------------------------------------------------------

bool Reader::fail_at(std::size_t offset, std::string_view message) {
  // Every failure goes through here. It keeps the message and a byte offset and returns false, so
  // callers can write `return fail_...`. The last failure recorded is the one reported.
  message_.assign(message);
  position_ = offset;
  return false;
}

// Points at the current position, which is just past the last byte consumed.
bool Reader::fail_here(std::string_view message) { return fail_at(static_cast<std::size_t>(p_ - begin_), message); }

bool Reader::fail_peek(std::string_view message) {
  // Points one byte past p_ unless p_ is already at the end. Callers use it when p_ sits on an
  // unexpected byte not yet consumed, so the column comes out as if that byte had been read.
  return fail_at(static_cast<std::size_t>((p_ == end_ ? p_ : p_ + 1) - begin_), message);
}

bool Reader::fail_later(std::string message) {
  // Defers the position: `unplaced` makes error_text use wherever p_ is when the text is built.
  message_ = std::move(message);
  position_ = unplaced;
  return false;
}

std::string Reader::error_text() const {
  std::size_t at = position_ == unplaced ? static_cast<std::size_t>(p_ - begin_) : position_;
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < at; ++i)
    if (begin_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return message_ + " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
}

bool Reader::ident(const char* rest) {
  // `rest` is the keyword after its first letter, which the caller has already eaten. Because p_
  // moves before the compare, a mismatch is reported after the bad byte.
  for (; *rest; ++rest) {
    if (p_ == end_) return fail_here(eof_value);
    if (*p_++ != *rest) return fail_here("expected ident");
  }
  return true;
}

bool Reader::hex4(unsigned& out) {
  // With fewer than four bytes left the escape cannot fit, so p_ jumps to the end and the error is
  // reported there.
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail_here(eof_string);
  }
  out = 0;
  for (int k = 0; k < 4; ++k) {
    // A negative result marks a byte that is not a hex digit. The shift builds the value most
    // significant digit first, so 00e9 gives 0xE9.
    int h = support::hex_value(*p_++);
    if (h < 0) return fail_here(invalid_escape);
    out = (out << 4) | static_cast<unsigned>(h);
  }
  return true;
}

bool Reader::escape() {
  // Called with the backslash already consumed; the decoded text goes to scratch_.
  if (p_ == end_) return fail_here(eof_string);
  char c = *p_++;
  switch (c) {
    case '"': scratch_ += '"'; return true;
    case '\\': scratch_ += '\\'; return true;
    case '/': scratch_ += '/'; return true;
    case 'b': scratch_ += '\b'; return true;
    case 'f': scratch_ += '\f'; return true;
    case 'n': scratch_ += '\n'; return true;
    case 'r': scratch_ += '\r'; return true;
    case 't': scratch_ += '\t'; return true;
    case 'u': break;
    default: return fail_here(invalid_escape);
  }
  unsigned n;
  if (!hex4(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  // Anything outside the surrogate block is a complete code point and is stored as UTF-8 at once.
  if (n < 0xD800 || n > 0xDBFF) {
    support::append_utf8(scratch_, n);
    return true;
  }
  for (char expected : {'\\', 'u'}) {
    if (p_ == end_) return fail_here(eof_string);
    if (*p_++ != expected) return fail_here("unexpected end of hex escape");
  }
  unsigned n2;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  support::append_utf8(scratch_, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// Reads a string body after its opening quote. Without escapes, `out` views the input directly.
// After the first backslash the text is built in scratch_ and `out` views that, so the view stays
// valid only until the reader next decodes a string. Bad UTF-8 does not stop the scan: the string
// is read to its closing quote and then refused, so the reported position is after the quote.
bool Reader::string(std::string_view& out) {
  const char* start = p_;
  bool copied = false;
  bool bad_utf8 = false;
  for (;;) {
    while (p_ != end_) {
      if (end_ - p_ >= 8) {
        std::uint64_t w = word_at(p_);
        // High bytes are marked too, so every non-ASCII sequence gets checked below.
        std::uint64_t marks = unquotable_bytes(w) | (w & byte_highs);
        if (marks == 0) {
          p_ += 8;
          continue;
        }
        p_ += first_marked(marks);
      }
      unsigned char c = static_cast<unsigned char>(*p_);
      if (plain_ascii[c]) {
        ++p_;
        continue;
      }
      // Quote, backslash or control byte: leaves the scanning loop and is handled below.
      if (c < 0x80) break;
      std::size_t n =
          utf8_sequence(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) {
        bad_utf8 = true;
        ++p_;
      } else {
        p_ += n;
      }
    }
    if (p_ == end_) return fail_here(eof_string);
    char c = *p_;
    if (c == '"') {
      if (copied) {
        // Escapes were seen, so the last run is appended to scratch_ and the result points there.
        scratch_.append(start, p_);
        out = scratch_;
      } else {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      }
      ++p_;
      if (bad_utf8) return fail_here("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      // The first escape clears scratch_, discarding the previous string's text; later escapes
      // keep appending to it.
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      scratch_.append(start, p_);
      ++p_;
      if (!escape()) return false;
      start = p_;
      continue;
    }
    // Only a control byte gets here. p_ is moved past it so the reported position is after that
    // byte.
    ++p_;
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Parses number syntax. When `positive` is false, the byte before p_ is counted as part of the
// text, so the '-' reaches from_chars. Integers without a fraction or exponent that fit in 64 bits
// stay exact; everything else becomes a double.
bool Reader::number(bool positive, Number& out) {
  const char* start = positive ? p_ : p_ - 1;
  if (p_ == end_) return fail_here(eof_value);
  char c = *p_++;
  std::uint64_t significand = 0;
  bool overflow = false;
  // A leading zero must stand alone: 0, 0.5 and 0e1 are accepted, but 01 is not.
  if (c == '0') {
    if (p_ != end_ && is_digit(*p_)) return fail_peek(invalid_number);
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    while (p_ != end_ && is_digit(*p_)) {
      auto digit = static_cast<std::uint64_t>(*p_ - '0');
      if (!overflow) {
        // The check comes before multiplying. Once significand × 10 + digit would pass 2^64 − 1,
        // the remaining digits are only scanned and the text goes to the floating path. Example:
        // 18446744073709551615 fits, but 18446744073709551616 does not.
        if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        else significand = significand * 10 + digit;
      }
      ++p_;
    }
  } else {
    return fail_here(invalid_number);
  }
  bool fraction = false;
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    fraction = true;
    if (p_ == end_) return fail_peek(eof_value);
    if (!is_digit(*p_)) return fail_peek(invalid_number);
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    // An exponent alone also makes the number floating; for example, 1e2 is read as 100.0, not as
    // an integer.
    fraction = true;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail_here(eof_value);
    if (!is_digit(*p_++)) return fail_here(invalid_number);
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (!fraction && !overflow) {
    if (positive) {
      out.kind = Number::unsigned_integer;
      out.u = significand;
      return true;
    }
    // Negative values go down to −2^63. Zero is excluded, so -0 is read as a floating negative
    // zero rather than the integer 0.
    if (significand != 0 && significand <= std::uint64_t{1} << 63) {
      out.kind = Number::signed_integer;
      // −2^63 cannot be formed by negating an int64, so that one value is set directly.
      out.i = significand == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(significand);
      return true;
    }
  }
  out.kind = Number::floating;
  double d = 0;
  auto r = std::from_chars(start, p_, d);
  // from_chars reports out-of-range without saying which way, so strtod_l decides. Only a result
  // of infinity becomes an error; any other result is kept.
  if (r.ec != std::errc()) {
    // Out of range one way or the other: ask strtod (C locale) which way.
    std::string text(start, p_);
    d = strtod_l(text.c_str(), nullptr, c_locale());
  }
  if (std::isinf(d)) return fail_here("number out of range");
  out.f = d;
  return true;
}

bool Reader::enter() {
  // Counts nesting for both value and skip_value. Reaching limit_ fails before the bracket is
  // consumed.
  if (++depth_ >= limit_) return fail_peek("recursion limit exceeded");
  return true;
}

template <char Close>
int Reader::next_item(bool& first) {
  constexpr bool object = Close == '}';
  int c = peek_ws();
  if (c == Close) return 0;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c < 0) {
    return fail_peek(object ? eof_object : eof_list), -1;
  } else if (first) {
    first = false;
  } else {
    return fail_peek(object ? "expected `,` or `}`" : "expected `,` or `]`"), -1;
  }
  if (c == Close) return fail_peek("trailing comma"), -1;
  if (c < 0) return fail_peek(eof_value), -1;
  if (object && c != '"') return fail_peek("key must be a string"), -1;
  return 1;
}
// Only these two forms are instantiated: one for lists and one for objects.
template int Reader::next_item<']'>(bool& first);
template int Reader::next_item<'}'>(bool& first);

bool Reader::colon() {
  // Skips whitespace before the ':'; running out of input counts as an unfinished object.
  int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  return fail_peek(c < 0 ? eof_object : "expected `:`");
}

// With `report`, a failure message says why the list did not close. Without it, the call only
// answers, stepping over one comma and the whitespace after it so the caller can keep reading.
bool Reader::end_seq(bool report) {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return true;
  }
  if (!report) {
    if (c == ',') {
      eat();
      peek_ws();
    }
    return false;
  }
  if (c == ',') {
    eat();
    return fail_peek(peek_ws() == ']' ? "trailing comma" : "trailing characters");
  }
  return fail_peek(c < 0 ? eof_list : "trailing characters");
}

// Same as end_seq for objects, except that without `report` nothing is consumed on failure.
bool Reader::end_map(bool report) {
  int c = peek_ws();
  if (c == '}') {
    eat();
    return true;
  }
  if (!report) return false;
  if (c == ',') return fail_peek("trailing comma");
  return fail_peek(c < 0 ? eof_object : "trailing characters");
}

bool Reader::end_document() {
  // Only whitespace may follow the top-level value; peek_ws returns a negative value at the end.
  if (peek_ws() >= 0) return fail_peek("trailing characters");
  return true;
}

// Checks string syntax and escapes without decoding, building text or checking UTF-8; surrogate
// pairs are not matched up either.
bool Reader::skip_string() {
  for (;;) {
    while (p_ != end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c >= 0x20 && c != '"' && c != '\\') ++p_;
      else break;
    }
    if (p_ == end_) return fail_here(eof_string);
    char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    ++p_;
    if (p_ == end_) return fail_here(eof_string);
    switch (*p_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': break;
      case 'u': {
        unsigned ignored;
        if (!hex4(ignored)) return false;
        break;
      }
      default: return fail_here(invalid_escape);
    }
  }
}

// Same grammar as number, without computing a value; the caller has already eaten any leading '-'.
bool Reader::skip_number() {
  char c = p_ != end_ ? *p_++ : '\0';
  if (c == '0') {
    if (p_ != end_ && is_digit(*p_)) return fail_peek(invalid_number);
  } else if (c >= '1' && c <= '9') {
    while (p_ != end_ && is_digit(*p_)) ++p_;
  } else {
    return fail_here(invalid_number);
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !is_digit(*p_)) return fail_peek(invalid_number);
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    c = p_ != end_ ? *p_++ : '\0';
    if (!is_digit(c)) return fail_here(invalid_number);
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  return true;
}

// Walks one value without building it, keeping open containers in `frames` as '[' and '{' bytes so
// nesting never grows the call stack; enter and leave still apply the depth limit. Each pass reads
// one value, then closes any containers that end there, before reading a comma and, inside
// objects, the next key and colon. Example: [1,{"a":[]}] pushes [, { and [, and the three closing
// brackets pop them in one inner loop.
bool Reader::skip_value() {
  // Open arrays/objects, innermost last; no recursion.
  std::string frames;
  for (;;) {
    int c = peek_ws();
    bool opened = false;
    switch (c) {
      case -1: return fail_peek(eof_value);
      case 'n':
        eat();
        if (!ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!ident("alse")) return false;
        break;
      case '-':
        eat();
        if (!skip_number()) return false;
        break;
      case '"':
        eat();
        if (!skip_string()) return false;
        break;
      case '[':
      case '{':
        if (!enter()) return false;
        eat();
        frames += static_cast<char>(c);
        opened = true;
        break;
      default:
        if (!is_digit(c)) return fail_peek("expected value");
        if (!skip_number()) return false;
    }
    if (!opened && frames.empty()) return true;
    // Right after an opening bracket a comma is not allowed, but the container may close at once.
    bool accept_comma = !opened;
    for (;;) {
      char frame = frames.back();
      c = peek_ws();
      if (c == ',' && accept_comma) {
        eat();
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        eat();
        leave();
        frames.pop_back();
        if (frames.empty()) return true;
        accept_comma = true;
        continue;
      }
      if (c < 0) return fail_peek(frame == '[' ? eof_list : eof_object);
      if (accept_comma) return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      // A fresh container with neither a close nor a comma next: the outer loop goes on to read
      // its first item.
      break;
    }
    // In an object, each further item starts with its key string and a colon.
    if (frames.back() == '{') {
      c = peek_ws();
      if (c != '"') return fail_peek(c < 0 ? eof_object : "key must be a string");
      eat();
      if (!skip_string()) return false;
      if (!colon()) return false;
    }
  }
}

// Builds a Value by recursive descent, with enter and leave bounding the nesting depth; on false
// the failure is already recorded.
bool Reader::value(Value& out) {
  int c = peek_ws();
  switch (c) {
    case -1: return fail_peek(eof_value);
    case 'n':
      eat();
      out = nullptr;
      return ident("ull");
    case 't':
      eat();
      out = true;
      return ident("rue");
    case 'f':
      eat();
      out = false;
      return ident("alse");
    case '"': {
      eat();
      std::string_view s;
      if (!string(s)) return false;
      // Copied at once, since `s` may view scratch_, which the next string reuses.
      out = std::string(s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      eat();
      out = Value::array();
      // Elements are created in place and then parsed into, so a failure leaves a partly filled
      // array in `out`.
      auto& items = out.get_ref<Value::array_t&>();
      bool first = true;
      for (;;) {
        int step = next_element(first);
        if (step < 0) return false;
        if (step == 0) break;
        items.emplace_back();
        if (!value(items.back())) return false;
      }
      leave();
      return end_seq();
    }
    case '{': {
      if (!enter()) return false;
      eat();
      out = Value::object();
      Value::object_t::Container& members = out.get_ref<Value::object_t&>();
      // Built only after an object passes 16 members; until then a repeated key is found by linear
      // search.
      std::unordered_map<std::string, std::size_t> index;  // for large objects only
      constexpr std::size_t linear_limit = 16;
      bool first = true;
      for (;;) {
        int step = next_key(first);
        if (step < 0) return false;
        if (step == 0) break;
        eat();
        std::string_view key;
        if (!string(key)) return false;
        std::size_t slot = members.size();
        // Example: the 17th key is still searched linearly because the size is 16. From the 18th
        // key on, index is filled from all 17 members and kept current for each new member
        // afterwards.
        if (members.size() <= linear_limit) {
          for (std::size_t i = 0; i < members.size(); ++i)
            if (members[i].first == key) {
              slot = i;
              break;
            }
        } else {
          if (index.empty())
            for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
          if (auto it = index.find(std::string(key)); it != index.end()) slot = it->second;
        }
        if (slot < members.size()) {  // a repeated key: the last value wins, the first place stays
          if (!colon()) return false;
          Value v;
          if (!value(v)) return false;
          members[slot].second = std::move(v);
          continue;
        }
        // The key is copied into the member before the value is parsed, because a string inside
        // the value can overwrite scratch_, which `key` may view.
        members.emplace_back(std::string(key), nullptr);
        if (!index.empty()) index.emplace(members.back().first, members.size() - 1);
        if (!colon() || !value(members.back().second)) return false;
      }
      leave();
      return end_map();
    }
    default: {
      Number n;
      if (c != '-' && !is_digit(c)) return fail_peek("expected value");
      if (!signed_number(c, n)) return false;
      // Non-negative integers are stored as unsigned, negative ones as signed, and everything else
      // as double, following number's choice.
      if (n.kind == Number::unsigned_integer) out = n.u;
      else if (n.kind == Number::signed_integer) out = n.i;
      else out = n.f;
      return true;
    }
  }
}

// Used when the input holds the wrong kind of value. Scalars are read to their end so the message
// can name them; for example, with `expected` "a string", the message reads invalid type: boolean
// `true`, expected a string. A list or map is only named, not consumed. The byte at p_ is read
// directly, so any whitespace must already be skipped.
bool Reader::invalid_type(std::string_view expected) {
  int c = p_ != end_ ? static_cast<unsigned char>(*p_) : 0;
  std::string found;
  switch (c) {
    case 'n':
      eat();
      if (!ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string_view s;
      if (!string(s)) return false;
      found = "string";
      // quote_strings_ decides whether the offending text itself appears, in the debug form that
      // escapes controls and bad bytes.
      if (quote_strings_) {
        found += ' ';
        append_debug_string(found, s);
      }
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      Number n;
      if (c != '-' && !is_digit(c)) return fail_peek("expected value");
      if (!signed_number(c, n)) return false;
      found = describe_number(n);
    }
  }
  return fail_here("invalid type: " + found + ", expected " + std::string(expected));
}

bool Reader::unknown_variant(std::string_view name, const std::string& choices) {
  // The variant name appears only when quote_strings_ is set. The position comes from place_here
  // afterwards, not from the failure call.
  fail_later(quote_strings_ ? "unknown variant `" + std::string(name) + "`, expected " + choices
                            : "unknown variant, expected " + choices);
  place_here();
  return false;
}

// Thin wrappers that let code outside this file reach the writer helpers in the unnamed namespace.
bool write_dynamic(std::string& out, const Value& v, int indent, int level) {
  return write_value(out, v, indent, level);
}
bool write_text(std::string& out, std::string_view s) { return append_text(out, s); }
void write_float(std::string& out, double d) { append_json_float(out, d); }
void write_break(std::string& out, int indent, int level) { newline(out, indent, level); }
std::string invalid_utf8_error() { return std::string(invalid_utf8_text); }

// Error-text form of a parsed number, such as integer `42` or floating point `0.5`. Floats use
// positional digits, so 1e21 shows as 1000000000000000000000.
std::string describe_number(const Number& n) {
  std::string out;
  switch (n.kind) {
    case Number::unsigned_integer:
      out = "integer `";
      append_number(out, n.u);
      break;
    case Number::signed_integer:
      out = "integer `";
      append_number(out, n.i);
      break;
    case Number::floating:
      out = "floating point `";
      append_plain_float(out, n.f);
      break;
  }
  out += '`';
  return out;
}

std::string mismatch(const Value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::string expected_record(std::string_view name) { return "struct " + std::string(name); }

// Lists the allowed names in backticks: one name alone, two joined by "or", and three or more as
// "one of `a`, `b`, `c`".
std::string enum_expectation(const std::string_view* names, std::size_t count) {
  auto quoted = [&](std::size_t i) { return "`" + std::string(names[i]) + "`"; };
  if (count == 1) return quoted(0);
  if (count == 2) return quoted(0) + " or " + quoted(1);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += quoted(i);
  }
  return out;
}

// Returns the string unchanged when it is UTF-8; otherwise returns the shared UTF-8 message.
std::expected<std::string, std::string> path_text(const std::string& s) {
  if (!valid_utf8(s)) return std::unexpected(std::string(invalid_utf8_text));
  return s;
}

}  // namespace detail

std::expected<Value, std::string> parse(std::string_view text) { return parse(text, max_depth); }

// A document is one value followed by nothing but whitespace. Either failure is turned into text
// with a line and column.
std::expected<Value, std::string> parse(std::string_view text, int depth_limit) {
  detail::Reader r(text, depth_limit);
  Value out;
  if (!r.value(out) || !r.end_document()) return std::unexpected(r.error_text());
  return out;
}

// Compact output with no spaces; the only possible failure is a string or key that is not UTF-8.
std::expected<std::string, std::string> dump(const Value& v) {
  std::string out;
  if (!write_value(out, v, 0, 0)) return std::unexpected(std::string(invalid_utf8_text));
  return out;
}

// Same as dump, but with two spaces per level and ": " after each key.
std::expected<std::string, std::string> dump_pretty(const Value& v) {
  std::string out;
  if (!write_value(out, v, 2, 0)) return std::unexpected(std::string(invalid_utf8_text));
  return out;
}

// Quotes without the UTF-8 check, so it cannot fail and the result is ignored; bytes from 0x80 up
// are copied unchanged.
void append_quoted(std::string& out, std::string_view s) { quote<false>(out, s); }

// Replaces string values only when they are not UTF-8, recursing through arrays in place. Objects
// are rebuilt into a new Value, with every key passed through lossy_utf8.
Value lossy(Value v) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    if (!valid_utf8(s)) s = support::lossy_utf8(s);
  } else if (v.is_array()) {
    for (auto& e : v) e = lossy(std::move(e));
  } else if (v.is_object()) {
    Value out = Value::object();
    for (auto& [key, member] : v.items()) out[support::lossy_utf8(key)] = lossy(std::move(member));
    return out;
  }
  return v;
}

// Names a value's kind for error texts, matching describe_number for numbers and showing strings
// in the debug form; any other type is just "value".
std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_integer: {
      std::string s = "integer `";
      append_number(s, v.get<std::int64_t>());
      return s + "`";
    }
    case Value::value_t::number_unsigned: {
      std::string s = "integer `";
      append_number(s, v.get<std::uint64_t>());
      return s + "`";
    }
    case Value::value_t::number_float: {
      std::string s = "floating point `";
      append_plain_float(s, v.get<double>());
      return s + "`";
    }
    case Value::value_t::string: {
      std::string s = "string ";
      append_debug_string(s, v.get_ref<const std::string&>());
      return s;
    }
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

namespace {
// Binary subtype that marks written JSON text ("J").
constexpr std::uint64_t raw_json_subtype = 0x4A;
}  // namespace

// Wraps already written JSON as a binary value with the marker subtype, so write_value emits the
// bytes verbatim instead of serialising a value.
Value raw_json(std::string_view compact_text) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(compact_text.data());
  std::vector<std::uint8_t> bytes(data, data + compact_text.size());  // one block copy
  return Value::binary(std::move(bytes), raw_json_subtype);
}

// The view points into v's own bytes, so it lasts only while v is alive and unchanged. Any other
// binary, or one without the subtype, gives nullopt.
std::optional<std::string_view> raw_json_text(const Value& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& bytes = v.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != raw_json_subtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace launcher_lib::json
