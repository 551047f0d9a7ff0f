// Semantic versions: parsing, precedence, and the build's own configured values.
#include <gtest/gtest.h>

#include "app_config.hpp"
#include "support/semver.hpp"

namespace {

using launcher_lib::support::parse_version;
using launcher_lib::support::version_precedence;

// Each row is parsed, split into its numeric parts, pre-release and build identifiers, and must
// print back to the exact same text; the last row is the largest 64-bit major.
TEST(Semver, ParsesValidVersions) {
  struct Row {
    std::string text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  for (const Row& r : std::vector<Row>{
           {"0.1.0-alpha.4.0", 0, 1, 0, {"alpha", "4", "0"}, {}},
           {"1.2.3", 1, 2, 3, {}, {}},
           {"10.20.30", 10, 20, 30, {}, {}},
           {"1.0.0-0A.is.legal", 1, 0, 0, {"0A", "is", "legal"}, {}},
           {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, {}},
           {"1.0.0+001", 1, 0, 0, {}, {"001"}},
           {"1.0.0-rc.1+build.1-a", 1, 0, 0, {"rc", "1"}, {"build", "1-a"}},
           {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, {}, {}},
       }) {
    auto v = parse_version(r.text);
    ASSERT_TRUE(v) << r.text << ": " << v.error();
    EXPECT_EQ(v->major, r.major) << r.text;
    EXPECT_EQ(v->minor, r.minor) << r.text;
    EXPECT_EQ(v->patch, r.patch) << r.text;
    EXPECT_EQ(v->pre, r.pre) << r.text;
    EXPECT_EQ(v->build, r.build) << r.text;
    EXPECT_EQ(v->to_string(), r.text);
  }
}

// Every refusal is checked by its exact message. Leading zeros are refused in numbers and numeric
// pre-release identifiers but "0A" is allowed above, one more than the 64-bit maximum overflows,
// and a non-ASCII byte is reported as its escaped first byte.
TEST(Semver, RefusesInvalidVersionsWithAReason) {
  for (auto [text, reason] : std::vector<std::pair<std::string, std::string>>{
           {"", "empty string, expected a semver version"},
           {"1", "unexpected end of input while parsing minor version number"},
           {"1.2", "unexpected end of input while parsing patch version number"},
           {"1.2.", "unexpected end of input while parsing patch version number"},
           {"v1.2.3", "unexpected character 'v' while parsing major version number"},
           {" 1.2.3", "unexpected character ' ' while parsing major version number"},
           {"1.2.3 ", "unexpected character ' ' after patch version number"},
           {"01.2.3", "invalid leading zero in major version number"},
           {"1.02.3", "invalid leading zero in minor version number"},
           {"1.2.03", "invalid leading zero in patch version number"},
           {"1.2.3-01", "invalid leading zero in pre-release identifier"},
           {"1.2.3-", "empty identifier segment in pre-release identifier"},
           {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
           {"1.2.3-a.", "empty identifier segment in pre-release identifier"},
           {"1.2.3+", "empty identifier segment in build metadata"},
           {"1.2.3-a_b", "unexpected character '_' after pre-release identifier"},
           {"1.2.3+a+b", "unexpected character '+' after build metadata"},
           {"1.2.3-é", "unexpected character '\\xc3' while parsing pre-release identifier"},
           {"1.2-3", "unexpected character '-' after minor version number"},
           {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
       }) {
    auto v = parse_version(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error(), reason) << text;
  }
}

// Every pair is compared and the result must equal i <=> j, so the list checks equality with
// itself and both directions of each pair. Numeric identifiers compare as numbers ("4.1" below
// "10") and sort below alphanumeric ones, a shorter identifier list ranks lower, "A" precedes "a"
// by byte value, and a release outranks its pre-releases.
TEST(Semver, Precedence) {
  // Each version has strictly lower precedence than the next.
  std::vector<std::string> ordered{"0.1.0-alpha.4.0", "0.1.0-alpha.4.1", "0.1.0-alpha.10", "0.1.0-alpha.beta",
                                   "0.1.0-beta",      "0.1.0-beta.2",    "0.1.0-beta.11",  "0.1.0-rc.1",
                                   "0.1.0",           "0.2.0-nightly.1", "0.2.0",          "0.10.0",
                                   "1.0.0-1",         "1.0.0-2",         "1.0.0-10",       "1.0.0-A",
                                   "1.0.0-a",         "1.0.0",           "1.0.1",          "18446744073709551615.0.0"};
  for (std::size_t i = 0; i < ordered.size(); ++i)
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      auto a = parse_version(ordered[i]), b = parse_version(ordered[j]);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(version_precedence(*a, *b), i <=> j) << ordered[i] << " vs " << ordered[j];
    }
  // Long numeric identifiers compare as numbers, build metadata is ignored.
  for (auto [x, y] : std::vector<std::pair<std::string, std::string>>{
           {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000"}, {"1.0.0-9", "1.0.0-10"}})
    EXPECT_EQ(version_precedence(*parse_version(x), *parse_version(y)), std::strong_ordering::less) << x;
  // Precedence ignores build metadata, yet the next line shows that equality of two versions does
  // not.
  EXPECT_EQ(version_precedence(*parse_version("1.0.0+a"), *parse_version("1.0.0+b")), std::strong_ordering::equal);
  EXPECT_NE(*parse_version("1.0.0+a"), *parse_version("1.0.0+b"));
}

// Pins the configured identity, the version string, which must parse and print back unchanged, and
// the main window's label, address, title and sizes.
TEST(Configuration, IdentityAndMainWindow) {
  namespace c = launcher_lib::app_config;
  EXPECT_EQ(c::identifier, "com.kemro.zova");
  EXPECT_EQ(c::product_name, "ZOVA Launcher");
  auto v = parse_version(c::version);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->to_string(), "0.1.0-alpha.4.0");
  EXPECT_EQ(v->pre.front(), "alpha");  // the nightly channel
  EXPECT_TRUE(v->build.empty());
  EXPECT_EQ(c::main_window.label, "main");
  EXPECT_EQ(c::main_window.url, "index.html");
  EXPECT_EQ(c::main_window.title, "ZOVA Launcher");
  EXPECT_EQ(std::make_pair(c::main_window.width, c::main_window.height), std::make_pair(1360, 860));
  EXPECT_EQ(std::make_pair(c::main_window.min_width, c::main_window.min_height), std::make_pair(720, 520));
  EXPECT_EQ(c::package_name, "zova-launcher");
  EXPECT_EQ(c::description, "ZOVA Engine desktop launcher");
}

}  // namespace
