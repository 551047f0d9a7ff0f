/*
 * Matches a shell-style pattern against a whole text after decoding both into code points, so "?"
 * and bracket sets take one code point, not one byte. glob_match walks pattern and text together
 * and, on a mismatch, backtracks only to the last "*". match_bracket tests one bracket expression
 * and returns where the pattern continues.
 */
#include "shell/glob.hpp"

#include <string>

#include "support/text.hpp"

namespace launcher_shell {

namespace {

constexpr std::size_t npos = std::u32string::npos;

std::u32string decode(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) out.push_back(launcher_lib::support::next_code_point(s, i));
  return out;
}

// Matches one code point against the bracket expression starting at p[at] == '['. Answers the
// index after the closing ']', or npos when the bracket is not closed (then '[' is literal).
std::size_t match_bracket(const std::u32string& p, std::size_t at, char32_t c, bool& matched) {
  std::size_t i = at + 1;
  bool negate = false;
  // "!" right after "[" negates the set.
  if (i < p.size() && p[i] == U'!') {
    negate = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  // The first member may be "]" itself, so "[]a]" matches "]" or "a".
  while (i < p.size() && (first || p[i] != U']')) {
    first = false;
    char32_t lo = p[i];
    // A range needs an end that is not "]": in "[a-]" the "-" is a plain member. With "[a-c]" and
    // "b", lo is "a" and hi is "c", so it hits.
    if (i + 2 < p.size() && p[i + 1] == U'-' && p[i + 2] != U']') {
      char32_t hi = p[i + 2];
      if (lo <= c && c <= hi) hit = true;
      i += 3;
    } else {
      if (lo == c) hit = true;
      ++i;
    }
  }
  if (i >= p.size()) return npos;
  // For "[!0-9]" and "x", hit is false and negate is true, so matched is true.
  matched = hit != negate;
  return i + 1;
}

}  // namespace

bool glob_match(std::string_view pattern_text, std::string_view text_bytes) {
  const std::u32string p = decode(pattern_text), t = decode(text_bytes);
  std::size_t pi = 0, ti = 0;
  std::size_t star = npos, star_text = 0;  // last "*" seen and where its run ends now
  while (ti < t.size()) {
    if (pi < p.size()) {
      char32_t pc = p[pi];
      if (pc == U'*') {
        // The star first matches nothing; mismatches later widen its run.
        star = pi++;
        star_text = ti;
        continue;
      }
      if (pc == U'?') {
        ++pi;
        ++ti;
        continue;
      }
      if (pc == U'[') {
        bool matched = false;
        std::size_t next = match_bracket(p, pi, t[ti], matched);
        if (next != npos) {
          if (matched) {
            pi = next;
            ++ti;
            continue;
          }
        } else if (t[ti] == U'[') {
          ++pi;
          ++ti;
          continue;
        }
      } else if (pc == t[ti]) {
        ++pi;
        ++ti;
        continue;
      }
    }
    // Backtracking: the last star takes one more code point. For "a*c" against "abbc" its run
    // grows from "" to "b" to "bb" before "c" matches.
    if (star == npos) return false;
    pi = star + 1;
    ti = ++star_text;
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

}  // namespace launcher_shell
