/*
 * Parses semantic version strings with one forward cursor and orders parsed versions by
 * precedence. parse_version hands the text to a Parser, which reads major, minor and patch, then
 * an optional "-" pre-release list and an optional "+" build list; each step advances i_ and
 * returns the first error it meets. run rejects any character left after the last part parsed.
 * version_precedence compares the numbers, then the pre-release lists through identifier_order,
 * and to_string writes a Version back in the same syntax.
 */
#include "support/semver.hpp"

#include <cstdio>

namespace launcher_lib::support {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

// Printable ASCII is quoted as it is; any other byte becomes a hex escape, so 0x09 gives '\x09'.
std::string quoted_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  char buf[16];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
  return buf;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<Version, std::string> run() {
    if (s_.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
    Version v;
    if (auto r = number("major version number", v.major); !r) return std::unexpected(r.error());
    if (auto r = dot("major version number", "minor version number"); !r) return std::unexpected(r.error());
    if (auto r = number("minor version number", v.minor); !r) return std::unexpected(r.error());
    if (auto r = dot("minor version number", "patch version number"); !r) return std::unexpected(r.error());
    if (auto r = number("patch version number", v.patch); !r) return std::unexpected(r.error());
    // Names the part parsed most recently, so trailing text in "1.2.3x" reports "unexpected
    // character 'x' after patch version number".
    std::string_view last = "patch version number";
    if (i_ < s_.size() && s_[i_] == '-') {
      ++i_;
      if (auto r = identifiers("pre-release identifier", true, v.pre); !r) return std::unexpected(r.error());
      last = "pre-release identifier";
    }
    if (i_ < s_.size() && s_[i_] == '+') {
      ++i_;
      if (auto r = identifiers("build metadata", false, v.build); !r) return std::unexpected(r.error());
      last = "build metadata";
    }
    if (i_ < s_.size())
      return std::unexpected("unexpected character " + quoted_char(s_[i_]) + " after " + std::string(last));
    return v;
  }

 private:
  // Consumes every digit before checking, so "01" fails as a leading zero instead of stopping
  // after "0" and blaming '1' later. The leading-zero check comes before the overflow check.
  std::expected<void, std::string> number(std::string_view what, std::uint64_t& out) {
    if (i_ >= s_.size()) return std::unexpected("unexpected end of input while parsing " + std::string(what));
    if (!is_digit(s_[i_]))
      return std::unexpected("unexpected character " + quoted_char(s_[i_]) + " while parsing " + std::string(what));
    std::size_t start = i_;
    std::uint64_t value = 0;
    bool overflow = false;
    while (i_ < s_.size() && is_digit(s_[i_])) {
      auto d = static_cast<std::uint64_t>(s_[i_] - '0');
      // value * 10 + d fits only while value <= (UINT64_MAX - d) / 10. Once the flag is set the
      // loop still consumes the remaining digits, so the error names this number.
      if (value > (UINT64_MAX - d) / 10) overflow = true;
      value = value * 10 + d;
      ++i_;
    }
    if (i_ - start > 1 && s_[start] == '0') return std::unexpected("invalid leading zero in " + std::string(what));
    if (overflow) return std::unexpected("value of " + std::string(what) + " exceeds u64::MAX");
    out = value;
    return {};
  }

  // End of input is blamed on the part expected next ("1.2" gives "unexpected end of input while
  // parsing patch version number"); a wrong character is blamed on the part before.
  std::expected<void, std::string> dot(std::string_view after, std::string_view next) {
    if (i_ >= s_.size()) return std::unexpected("unexpected end of input while parsing " + std::string(next));
    if (s_[i_] != '.')
      return std::unexpected("unexpected character " + quoted_char(s_[i_]) + " after " + std::string(after));
    ++i_;
    return {};
  }

  // Dot-separated non-empty identifiers of [0-9A-Za-z-], up to "+" or the end.
  std::expected<void, std::string> identifiers(std::string_view what, bool numeric_rule,
                                               std::vector<std::string>& out) {
    for (;;) {
      std::size_t start = i_;
      while (i_ < s_.size() && is_ident_char(s_[i_])) ++i_;
      std::string_view ident = s_.substr(start, i_ - start);
      // A character outside the identifier set is named. Otherwise, as in "1.0.0-a..b", "1.0.0-"
      // or "1.0.0-+x", the segment is reported as empty.
      if (ident.empty()) {
        if (i_ < s_.size() && s_[i_] != '.' && s_[i_] != '+')
          return std::unexpected("unexpected character " + quoted_char(s_[i_]) + " while parsing " + std::string(what));
        return std::unexpected("empty identifier segment in " + std::string(what));
      }
      // Only all-digit identifiers are held to this: "01" fails, while "0" and "0a" pass. Build
      // metadata passes false, so "+001" is kept.
      if (numeric_rule && ident.size() > 1 && ident[0] == '0' && all_digits(ident))
        return std::unexpected("invalid leading zero in " + std::string(what));
      out.emplace_back(ident);
      // Without a following '.', i_ is left on '+' or another character for run to handle.
      if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        continue;
      }
      return {};
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

std::strong_ordering identifier_order(std::string_view a, std::string_view b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // No leading zeros: the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier sorts below an alphanumeric one.
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

std::expected<Version, std::string> parse_version(std::string_view text) { return Parser(text).run(); }

std::strong_ordering version_precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // An empty pre-release list is a release and ranks above any pre-release with the same numbers.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (auto c = identifier_order(a.pre[i], b.pre[i]); c != 0) return c;
  // When the shared prefix is equal, the longer list is greater: 1.0.0-alpha < 1.0.0-alpha.1.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace launcher_lib::support
