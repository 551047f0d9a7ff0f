// Semantic Versioning 2.0.0: parsing and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace launcher_lib::support {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers ("alpha", "4", "0"); empty: a release
  std::vector<std::string> build;  // build metadata identifiers; ignored by precedence

  std::string to_string() const;
  // Exact equality, build metadata included.
  bool operator==(const Version&) const = default;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly (no "v", no white space, no leading zeros in
// numbers or numeric pre-release identifiers). Failure texts say what was wrong and where, e.g.
// "invalid leading zero in minor version number".
std::expected<Version, std::string> parse_version(std::string_view text);

// Precedence: major, minor, patch numerically; a pre-release sorts before its release; pre-release
// identifiers compare one by one (numbers numerically and below texts, texts by ASCII order, a
// shorter list first when all before are equal). Build metadata is ignored, so versions that
// differ only in it are equivalent.
std::strong_ordering version_precedence(const Version& a, const Version& b);

}  // namespace launcher_lib::support
