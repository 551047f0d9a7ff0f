// Unicode-aware text rules shared by the modules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace launcher_lib::support {

// Unicode White_Space (25 code points).
bool is_white_space(std::uint32_t cp);
// Below U+0020 or U+007F..U+009F.
bool is_control(std::uint32_t cp);
// Trims White_Space from both ends (input must be UTF-8; invalid bytes are kept as they are).
std::string_view trim(std::string_view s);
// Number of Unicode scalar values.
std::size_t char_count(std::string_view s);
bool has_control(std::string_view s);
// Cuts to at most `max_chars` characters, never inside a UTF-8 sequence.
std::string truncate_chars(std::string_view s, std::size_t max_chars);
// Locale-independent lower-casing (ICU root locale).
std::string to_lower(std::string_view s);
// Whether two valid UTF-8 texts are canonically equivalent: equal once both are decomposed (NFD),
// as "\u00E9" and "e\u0301" are. False when either is not valid UTF-8.
bool canonically_equivalent(std::string_view a, std::string_view b);
// Appends one code point as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);
// Decodes one code point at `i` (advancing `i`); invalid bytes give U+FFFD and advance by one.
std::uint32_t next_code_point(std::string_view s, std::size_t& i);
// The text with each maximal ill-formed UTF-8 subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
// The value of one hexadecimal digit (either case); -1 for any other character.
int hex_value(char c);
// ASCII letters lower-cased, every other byte kept.
char ascii_lower(char c);
std::string ascii_lower(std::string_view s);

// Calls `f(line)` for each line: split at LF, one CR before the LF dropped, a last line without
// LF included. Stops when `f` answers true.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (f(line)) return;
    if (lf == std::string_view::npos) return;
    text.remove_prefix(lf + 1);
  }
}

}  // namespace launcher_lib::support
