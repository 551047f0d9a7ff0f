// The JSON layer: reader texts and positions, typed records, argument conversion, writer forms,
// nesting limit, round trips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "discord_presence.hpp"
#include "headless_driver.hpp"
#include "library.hpp"
#include "settings.hpp"
#include "support/json.hpp"

namespace {

namespace json = launcher_lib::json;
using json::Value;
using launcher_lib::discord_presence::BrowsingActivity;
using launcher_lib::library::LocalGame;
using launcher_lib::settings::FolderKind;
using launcher_lib::settings::Settings;
using Games = std::vector<LocalGame>;

// "ok:" + compact re-encoding when accepted, the reader's text otherwise.
template <class T>
std::string outcome(const std::string& text) {
  // Decodes T straight from text, then writes it back in compact form. A reader failure returns
  // the reader's message unchanged, which is what the tables compare.
  auto v = json::decode<T>(text);
  if (!v) return v.error();
  auto e = json::encode(*v);
  return e ? "ok:" + *e : "encode failed: " + e.error();
}

// The three required fields of one game, left open. R is 40 characters long, so R + "}" runs out
// at column 41. Cases add members and closing brackets after it.
const std::string R = R"([{"id":"a","title":"t","executable":"/x")";
// The pretty form of default Settings: two-space indent, ": " after keys and no final newline. It
// serves both as the writer's expected output and as an accepted input.
const std::string default_settings_file =
    "{\n  \"installDirectory\": null,\n  \"gameDirectories\": [],\n  \"runtimeId\": null,\n"
    "  \"discordPresenceEnabled\": false\n}";
// Compact default Settings with outcome's "ok:" prefix.
const std::string settings_defaults =
    R"(ok:{"installDirectory":null,"gameDirectories":[],"runtimeId":null,"discordPresenceEnabled":false})";
const std::string settings_presence_on =
    R"(ok:{"installDirectory":null,"gameDirectories":[],"runtimeId":null,"discordPresenceEnabled":true})";
// A game with only the required fields, as written back. catalogId is left out, while lastPlayedAt
// is written as null and the other members take their defaults.
const std::string game_a =
    R"({"id":"a","title":"t","executable":"/x","lastPlayedAt":null,"favorite":false,"collections":[]})";

struct Case {
  char as;  // 'S' Settings, 'G' library list, 'V' dynamic value
  std::string text;
  std::string expected;
};

// 'S' and 'G' go through the typed reader; anything else goes through the dynamic reader and
// writer. Each path gives "ok:" plus compact text, or the reader's message.
std::string run(const Case& c) {
  switch (c.as) {
    case 'S': return outcome<Settings>(c.text);
    case 'G': return outcome<Games>(c.text);
    // Dynamic objects keep a repeated key in its first place with its last value, as the table's
    // final case shows.
    default: {
      auto v = json::parse(c.text);
      if (!v) return v.error();
      return "ok:" + json::dump(*v).value();
    }
  }
}

TEST(JsonReader, ReferenceTexts) {
  std::string tru_file = default_settings_file;
  tru_file.replace(tru_file.find("false"), 5, "tru");
  // Settings also reads from an array of exactly four values in field order. Unknown keys, even
  // repeated ones, are skipped; a known key given twice is refused, with key escapes decoded
  // before that check. Keys are case-sensitive. A game array needs three to seven values, and
  // missing ones take defaults. Integers beyond u64 become floating point and are refused for u64
  // fields.
  const std::vector<Case> cases = {
      // end of input
      {'S', "", "EOF while parsing a value at line 1 column 0"},
      {'S', " ", "EOF while parsing a value at line 1 column 1"},
      {'S', "\n", "EOF while parsing a value at line 2 column 0"},
      {'S', "{", "EOF while parsing an object at line 1 column 1"},
      {'S', R"({"a)", "EOF while parsing a string at line 1 column 3"},
      {'S', R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {'S', R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {'S', R"({"installDirectory":)", "EOF while parsing a value at line 1 column 20"},
      {'G', "[", "EOF while parsing a list at line 1 column 1"},
      {'G', R"([{"id":"a")", "EOF while parsing an object at line 1 column 10"},
      {'G', R + "}", "EOF while parsing a list at line 1 column 41"},
      {'V', "[1,-", "EOF while parsing a value at line 1 column 4"},
      {'V', "\"ab\\u12", "EOF while parsing a string at line 1 column 7"},
      // what may follow a value
      {'S', "{} x", "trailing characters at line 1 column 4"},
      {'S', "{}\n{}", "trailing characters at line 2 column 1"},
      {'S', "{} \f", "trailing characters at line 1 column 4"},
      {'G', "[] []", "trailing characters at line 1 column 4"},
      {'S', "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {'S', " \t\r\n{} \t\r\n", settings_defaults},
      // syntax
      {'S', R"({"a":1,})", "trailing comma at line 1 column 8"},
      {'G', R + "},]", "trailing comma at line 1 column 43"},
      {'V', "[1,]", "trailing comma at line 1 column 4"},
      {'S', "{'a':1}", "key must be a string at line 1 column 2"},
      {'S', "{\"installDirectory\":\"\xC3\xA9\",x}", "key must be a string at line 1 column 26"},
      {'S', R"({"runtimeId" 1})", "expected `:` at line 1 column 14"},
      {'S', R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {'S', R"({"x":[1,2})", "expected `,` or `]` at line 1 column 10"},
      {'S', R"({"x":[1,})", "expected value at line 1 column 9"},
      {'S', R"({"x":.5})", "expected value at line 1 column 6"},
      {'S', R"({"x":+1})", "expected value at line 1 column 6"},
      {'S', R"({"x":NaN})", "expected value at line 1 column 6"},
      {'S', tru_file, "expected ident at line 6 column 0"},
      {'S', R"({"x":nul})", "expected ident at line 1 column 9"},
      {'V', "nul", "EOF while parsing a value at line 1 column 3"},
      // numbers
      {'S', R"({"runtimeId":01})", "invalid number at line 1 column 15"},
      {'S', R"({"x":1.})", "invalid number at line 1 column 8"},
      {'S', R"({"x":-})", "invalid number at line 1 column 7"},
      {'S', R"({"x":1e})", "invalid number at line 1 column 8"},
      {'V', "1.", "EOF while parsing a value at line 1 column 2"},
      {'V', "-01", "invalid number at line 1 column 3"},
      {'S', R"({"runtimeId":1e999})", "number out of range at line 1 column 18"},
      {'V', "-1e999", "number out of range at line 1 column 6"},
      {'V', "[1e-999,-0,-9223372036854775808,18446744073709551615,18446744073709551616,1E2,0.5e+1]",
       "ok:[0,-0,-9223372036854775808,18446744073709551615,18446744073709552000,100,5]"},
      // strings
      {'S', "{\"runtimeId\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
      {'S', "{\"runtimeId\":\"\xFF\"}", "invalid unicode code point at line 1 column 16"},
      {'S', "{\"runtimeId\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 18"},
      {'S', R"({"runtimeId":"\x"})", "invalid escape at line 1 column 16"},
      {'S', R"({"runtimeId":"\u12"})", "invalid escape at line 1 column 19"},
      {'S', R"({"runtimeId":"\ud800"})", "unexpected end of hex escape at line 1 column 21"},
      {'S', R"({"runtimeId":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 20"},
      {'S', R"({"runtimeId":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 26"},
      {'V', R"(["\ud83d\ude00\u00e9\/\b\f\n\r\t\"\\\u0000"])",
       "ok:[\"\xF0\x9F\x98\x80\xC3\xA9/\\b\\f\\n\\r\\t\\\"\\\\\\u0000\"]"},
      // top-level shape of a record
      {'S', "null", "invalid type: null, expected struct Settings at line 1 column 4"},
      {'S', R"("x")", "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
      {'S', "1", "invalid type: integer `1`, expected struct Settings at line 1 column 1"},
      {'S', "true", "invalid type: boolean `true`, expected struct Settings at line 1 column 4"},
      {'S', "[]", "invalid length 0, expected struct Settings with 4 elements at line 1 column 2"},
      {'S', "[null,[],null]", "invalid length 3, expected struct Settings with 4 elements at line 1 column 14"},
      {'S', "[null,[],null,true]", settings_presence_on},
      {'S', "[null,[],null,true,5]", "trailing characters at line 1 column 20"},
      {'S', "[null,[],null,true,]", "trailing comma at line 1 column 20"},
      // keys
      {'S', R"({"runtimeId":"a","runtimeId":"b"})", "duplicate field `runtimeId` at line 1 column 28"},
      {'S', R"({"run\u0074imeId":"a","runtimeId":"b"})", "duplicate field `runtimeId` at line 1 column 33"},
      {'S', R"({"installDirectory":null,"installDirectory":null})",
       "duplicate field `installDirectory` at line 1 column 43"},
      {'S', R"({"x":1,"x":2})", settings_defaults},
      {'S', R"({"discordPresenceEnabled":true,"x":[1,{"y":null}]})", settings_presence_on},
      {'S', R"({"RuntimeId":5,"runtimeId":"w"})",
       R"(ok:{"installDirectory":null,"gameDirectories":[],"runtimeId":"w","discordPresenceEnabled":false})"},
      {'S', default_settings_file, settings_defaults},
      // member types
      {'S', R"({"discordPresenceEnabled":1})", "invalid type: integer `1`, expected a boolean at line 1 column 27"},
      {'S', R"({"discordPresenceEnabled":null})", "invalid type: null, expected a boolean at line 1 column 30"},
      {'S', R"({"discordPresenceEnabled":1.5})",
       "invalid type: floating point `1.5`, expected a boolean at line 1 column 29"},
      {'S', R"({"discordPresenceEnabled":[]})", "invalid type: sequence, expected a boolean at line 1 column 26"},
      {'S', R"({"discordPresenceEnabled":{}})", "invalid type: map, expected a boolean at line 1 column 26"},
      {'S', R"({"discordPresenceEnabled":"x\n\"y"})",
       "invalid type: string \"x\\n\\\"y\", expected a boolean at line 1 column 34"},
      {'S', R"({"gameDirectories":null})", "invalid type: null, expected a sequence at line 1 column 23"},
      {'S', R"({"gameDirectories":[1]})", "invalid type: integer `1`, expected path string at line 1 column 21"},
      {'S', R"({"installDirectory":5})", "invalid type: integer `5`, expected path string at line 1 column 21"},
      {'S', R"({"installDirectory":[]})", "invalid type: sequence, expected path string at line 1 column 20"},
      {'S', "  {\n  \"runtimeId\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 16"},
      {'S', R"({"runtimeId":"\u0001\u007f\u0085"})",
       "ok:{\"installDirectory\":null,\"gameDirectories\":[],\"runtimeId\":\"\\u0001\x7F\xC2\x85\","
       "\"discordPresenceEnabled\":false}"},
      {'S', R"({"discordPresenceEnabled":"\u0001\u007f\u0085\u0000\t"})",
       "invalid type: string \"\\u{1}\\u{7f}\\u{85}\\0\\t\", expected a boolean at line 1 column 54"},
      // the library list
      {'G', "{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {'G', "[null]", "invalid type: null, expected struct LocalGame at line 1 column 5"},
      {'G', R"(["a"])", "invalid type: string \"a\", expected struct LocalGame at line 1 column 4"},
      {'G', "[1 2]", "invalid type: integer `1`, expected struct LocalGame at line 1 column 2"},
      {'G', "[{}]", "missing field `id` at line 1 column 3"},
      {'G', R"([{"id":"a","title":"t"}])", "missing field `executable` at line 1 column 23"},
      {'G', R"([{"id":5}])", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {'G', R + R"(,"title":"u"}])", "duplicate field `title` at line 1 column 48"},
      {'G', R + R"(,"favorite":true,"favorite":1}])", "duplicate field `favorite` at line 1 column 67"},
      {'G', R + R"(,"lastPlayedAt":null,"lastPlayedAt":1}])", "duplicate field `lastPlayedAt` at line 1 column 75"},
      {'G', R + R"(,"favorite":null}])", "invalid type: null, expected a boolean at line 1 column 56"},
      {'G', R + R"(,"collections":null}])", "invalid type: null, expected a sequence at line 1 column 59"},
      {'G', R + R"(,"collections":["a",1]}])", "invalid type: integer `1`, expected a string at line 1 column 61"},
      {'G', R + R"(,"lastPlayedAt":-1}])", "invalid value: integer `-1`, expected u64 at line 1 column 58"},
      {'G', R + R"(,"lastPlayedAt":1.0}])", "invalid type: floating point `1`, expected u64 at line 1 column 59"},
      {'G', R + R"(,"lastPlayedAt":18446744073709551616}])",
       "invalid type: floating point `18446744073709552000`, expected u64 at line 1 column 76"},
      {'G', R + R"(,"lastPlayedAt":18446744073709551615}])",
       R"(ok:[{"id":"a","title":"t","executable":"/x","lastPlayedAt":18446744073709551615,"favorite":false,"collections":[]}])"},
      {'G', R + R"(,"ID":5}])", "ok:[" + game_a + "]"},
      {'G', "  [ ] ", "ok:[]"},
      {'G', "[[]]", "invalid length 0, expected struct LocalGame with 7 elements at line 1 column 3"},
      {'G', R"([["a","b"]])", "invalid length 2, expected struct LocalGame with 7 elements at line 1 column 10"},
      {'G', R"([["a","t","/x"]])", "ok:[" + game_a + "]"},
      {'G', R"([["a","b","/x",null,null,null]])", "invalid type: null, expected a boolean at line 1 column 29"},
      {'G', R"([["a","b","/x",null,null,true,[],99]])", "trailing characters at line 1 column 34"},
      {'G', R"([["a","b","/x","c",7,true,["d"]]])",
       R"(ok:[{"id":"a","title":"b","executable":"/x","catalogId":"c","lastPlayedAt":7,"favorite":true,"collections":["d"]}])"},
      // dynamic values: duplicate keys keep the first place and the last value
      {'V', R"({"b":1,"a":2,"b":{"c":[]}})", R"(ok:{"b":{"c":[]},"a":2})"},
  };
  // On failure each case reports its kind letter and its text.
  for (const auto& c : cases) EXPECT_EQ(run(c), c.expected) << c.as << " " << c.text;
}

// A record whose field has no default, read as an optional document.
struct Session {
  // api_url has no default, so an object without it is refused.
  std::string api_url;
};
}  // namespace
template <>
struct launcher_lib::json::Record<Session> {
  static constexpr std::string_view name = "Session";
  // fields pairs the member with the key "api_url"; name is the record's name as the JSON layer
  // uses it.
  static constexpr auto fields = std::make_tuple(field<&Session::api_url>("api_url"));
};
namespace {

TEST(JsonReader, OptionalDocument) {
  // An optional document reads "null", even with spaces around it, as empty. Any other value must
  // be a whole Session.
  auto none = json::decode<std::optional<Session>>(" null ");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // The missing field is reported at column 2, after the closing brace has been read.
  EXPECT_EQ(json::decode<std::optional<Session>>("{}").error(), "missing field `api_url` at line 1 column 2");
  auto some = json::decode<std::optional<Session>>(R"({"api_url":"u"})");
  ASSERT_TRUE(some.has_value() && some->has_value());
  EXPECT_EQ((*some)->api_url, "u");
}

// Forty members, then k3 twice more and k30 once. The parsed object keeps k3 in its first place
// with the last value "last", and k30 in its place holding [].
TEST(JsonReader, LargeObjectsKeepOrderAndLastValue) {
  std::string text = "{", expected = "{";
  for (int i = 0; i < 40; ++i) {
    std::string key = "\"k" + std::to_string(i) + "\":";
    text += key + std::to_string(i) + ",";
    // The expected text lists each key once, in first-seen order, with its final value.
    expected += key + (i == 3 ? std::string("\"last\"") : i == 30 ? std::string("[]") : std::to_string(i)) + ",";
  }
  text += R"("k3":"first again","k30":[],"k3":"last"})";
  // Turns the trailing comma into the closing brace.
  expected.back() = '}';
  auto v = json::parse(text);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(json::dump(*v).value(), expected);
}

// A FolderKind reads from a bare text, or from an object with one key whose value is null. Names
// are case-sensitive, and a second member is refused as soon as its comma is seen.
TEST(JsonReader, EnumerationsInText) {
  struct Row {
    std::string text, expected;
  };
  for (const auto& [text, expected] : std::vector<Row>{
           {R"("existing")", R"(ok:"existing")"},
           {R"( {"install" : null} )", R"(ok:"install")"},
           {R"("Install")", "unknown variant `Install`, expected `install` or `existing` at line 1 column 9"},
           {"[]", "invalid type: sequence, expected string or map at line 1 column 0"},
           {R"({"install":1})", "invalid type: integer `1`, expected unit at line 1 column 12"},
           {R"({"install":null,"x":1})", "expected value at line 1 column 15"},
       }) {
    EXPECT_EQ(outcome<FolderKind>(text), expected) << text;
  }
}

TEST(JsonReader, NestingLimit) {
  // nested(n) gives n opening brackets, the inner text, then n closing brackets.
  auto nested = [](int n, std::string_view inner = "") {
    return std::string(static_cast<std::size_t>(n), '[') + std::string(inner) +
           std::string(static_cast<std::size_t>(n), ']');
  };
  // 127 levels are accepted. The 128th opening bracket is refused at its own column.
  EXPECT_TRUE(json::parse(nested(127)).has_value());
  EXPECT_EQ(json::parse(nested(128)).error(), "recursion limit exceeded at line 1 column 128");
  // Skipped and typed values count from the document's top.
  EXPECT_EQ(outcome<Settings>(R"({"x":)" + nested(126) + "}"), settings_defaults);
  EXPECT_EQ(outcome<Settings>(R"({"x":)" + nested(127) + "}"), "recursion limit exceeded at line 1 column 132");
  // A list of 127 arrays fails on type before depth matters: the second bracket is read as a game
  // in array form, whose first value must be text.
  EXPECT_EQ(outcome<Games>(nested(127)), "invalid type: sequence, expected a string at line 1 column 2");
  // {"a":{"b": is ten characters and two levels, so the 126th array is the 128th level, at column
  // 10 + 126 = 136.
  EXPECT_EQ(json::parse(R"({"a":{"b":)" + nested(126) + "}}").error(), "recursion limit exceeded at line 1 column 136");
  // Arguments inside a request envelope get their own 127 levels.
  EXPECT_TRUE(json::parse(R"({"args":)" + nested(127) + "}", json::max_depth + 1).has_value());

  // Far beyond the limit nothing overflows the stack.
  std::string deep = nested(100000);
  // 100000 levels fail at the same column as 128, so nothing is read past the limit.
  EXPECT_EQ(json::parse(deep).error(), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(outcome<Settings>(R"({"x":)" + deep + "}"), "recursion limit exceeded at line 1 column 132");
  // A deep value under an unknown member of a game hits the same limit at the same place.
  EXPECT_EQ(outcome<Games>(R"([{"x":)" + deep + "}]"), "recursion limit exceeded at line 1 column 132");
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  // Each {"a": is five characters, so the 128th object opens at column 127 × 5 + 1 = 636.
  EXPECT_EQ(json::parse(objects).error(), "recursion limit exceeded at line 1 column 636");
  // Unclosed brackets hit the limit before the end of input is seen.
  EXPECT_EQ(json::parse(std::string(100000, '[')).error(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, DeepCommandArgumentsAreRefused) {
  zova_test::Headless h;
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string answer = h.call_raw(R"({"id":1,"cmd":"remove_game","args":{"id":)" + deep + "}}");
  // Only the message is checked here, because the column depends on the envelope in front of the
  // arguments.
  EXPECT_NE(answer.find("recursion limit exceeded at line 1 column"), std::string::npos) << answer.substr(0, 200);
  // The process is still there and answers the next request.
  EXPECT_EQ(h.call_raw(R"({"id":2,"cmd":"list_games"})"), R"({"id":2,"ok":[]})");
}

// ---- argument conversion -------------------------------------------------------------------------

template <class T>
std::string convert(const std::string& text) {
  // The "parse: " prefix marks reader failures, so they cannot be mistaken for conversion
  // failures, which carry no position.
  auto v = json::parse(text);
  if (!v) return "parse: " + v.error();
  auto r = json::from_value<T>(*v);
  if (!r) return r.error();
  auto e = json::encode(*r);
  return e ? "ok:" + *e : "encode failed";
}

// Conversion gives the typed reader's messages without the position. A floating point value is
// never an integer, even 2.0, 1e3 or -0, and integers past u64 arrive as floats. An array one
// value too long for Settings reads "expected fewer elements in array" here, where the text reader
// says "trailing characters". An empty object is not a FolderKind.
TEST(JsonArguments, ConversionTexts) {
  using Path = std::filesystem::path;
  struct Row {
    // One instance of convert per row, chosen by the target type.
    std::string (*as)(const std::string&);
    std::string text;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {convert<std::string>, "null", "invalid type: null, expected a string"},
      {convert<std::string>, "5", "invalid type: integer `5`, expected a string"},
      {convert<std::string>, "{}", "invalid type: map, expected a string"},
      {convert<std::string>, "[]", "invalid type: sequence, expected a string"},
      {convert<std::string>, R"("a\"b")", R"(ok:"a\"b")"},
      {convert<Path>, "1", "invalid type: integer `1`, expected path string"},
      {convert<std::vector<Path>>, R"(["/a",1])", "invalid type: integer `1`, expected path string"},
      {convert<bool>, R"("true")", "invalid type: string \"true\", expected a boolean"},
      {convert<bool>, "1.5", "invalid type: floating point `1.5`, expected a boolean"},
      {convert<bool>, "-5", "invalid type: integer `-5`, expected a boolean"},
      {convert<std::uint32_t>, "-1", "invalid value: integer `-1`, expected u32"},
      {convert<std::uint32_t>, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {convert<std::uint32_t>, "4294967295", "ok:4294967295"},
      {convert<std::uint32_t>, "1.5", "invalid type: floating point `1.5`, expected u32"},
      {convert<std::uint32_t>, "2.0", "invalid type: floating point `2`, expected u32"},
      {convert<std::uint32_t>, "1e3", "invalid type: floating point `1000`, expected u32"},
      {convert<std::uint32_t>, "-0", "invalid type: floating point `-0`, expected u32"},
      {convert<std::uint32_t>, "18446744073709551616",
       "invalid type: floating point `18446744073709552000`, expected u32"},
      {convert<std::uint32_t>, R"("7")", "invalid type: string \"7\", expected u32"},
      {convert<std::uint32_t>, "true", "invalid type: boolean `true`, expected u32"},
      {convert<std::uint32_t>, "null", "invalid type: null, expected u32"},
      {convert<std::uint32_t>, "{}", "invalid type: map, expected u32"},
      {convert<std::int64_t>, "18446744073709551615", "invalid value: integer `18446744073709551615`, expected i64"},
      {convert<std::int32_t>, "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {convert<double>, "1", "ok:1"},
      {convert<std::vector<std::string>>, R"("a")", "invalid type: string \"a\", expected a sequence"},
      {convert<std::vector<std::string>>, "{}", "invalid type: map, expected a sequence"},
      {convert<std::vector<std::string>>, R"(["a",1])", "invalid type: integer `1`, expected a string"},
      {convert<FolderKind>, R"("Install")", "unknown variant `Install`, expected `install` or `existing`"},
      {convert<FolderKind>, R"("")", "unknown variant ``, expected `install` or `existing`"},
      {convert<FolderKind>, "1", "invalid type: integer `1`, expected string or map"},
      {convert<FolderKind>, "null", "invalid type: null, expected string or map"},
      {convert<FolderKind>, "[]", "invalid type: sequence, expected string or map"},
      {convert<FolderKind>, R"("existing")", R"(ok:"existing")"},
      {convert<FolderKind>, R"({"install":null})", R"(ok:"install")"},
      {convert<FolderKind>, R"({"install":1})", "invalid type: integer `1`, expected unit"},
      {convert<FolderKind>, "{}", "invalid value: map, expected map with a single key"},
      {convert<BrowsingActivity>, R"("Library")",
       "unknown variant `Library`, expected one of `launcher`, `library`, `profile`, `discover`"},
      {convert<Settings>, R"({"runtimeId":"r"})",
       R"(ok:{"installDirectory":null,"gameDirectories":[],"runtimeId":"r","discordPresenceEnabled":false})"},
      {convert<Settings>, "[null,[],null]", "invalid length 3, expected struct Settings with 4 elements"},
      {convert<Settings>, "[null,[],null,true,1]", "invalid length 5, expected fewer elements in array"},
      {convert<Settings>, "7", "invalid type: integer `7`, expected struct Settings"},
      {convert<LocalGame>, R"({"id":"a"})", "missing field `title`"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.as(row.text), row.expected) << row.text;
}

// A member taken only when the value is an object and the member holds the asked type; a negative
// integer is no unsigned one, a whole-number double no integer.
TEST(JsonArguments, TypedMembers) {
  // d is written as 7.0, so it is held as floating point, not as an integer.
  const Value v = *json::parse(R"({"s":"x","b":true,"u":7,"n":-7,"d":7.0,"z":null})");
  EXPECT_EQ(*json::typed_member<std::string>(v, "s"), "x");
  EXPECT_EQ(*json::typed_member<bool>(v, "b"), true);
  EXPECT_EQ(*json::typed_member<std::uint64_t>(v, "u"), 7u);
  EXPECT_EQ(*json::typed_member<std::int64_t>(v, "n"), -7);
  // -7 is no unsigned value and 7.0 is no integer, so both give nullptr rather than a converted
  // value.
  EXPECT_EQ(json::typed_member<std::uint64_t>(v, "n"), nullptr);
  EXPECT_EQ(json::typed_member<std::uint64_t>(v, "d"), nullptr);
  EXPECT_EQ(json::typed_member<std::string>(v, "b"), nullptr);
  // A null member, a missing member and a value that is not an object all give nullptr.
  EXPECT_EQ(json::typed_member<std::string>(v, "z"), nullptr);
  EXPECT_EQ(json::typed_member<std::string>(v, "missing"), nullptr);
  EXPECT_EQ(json::typed_member<std::string>(*json::parse(R"(["s"])"), "s"), nullptr);
  EXPECT_EQ(json::typed_member<std::string>(Value("s"), "s"), nullptr);
}

TEST(JsonArguments, ThroughTheDispatcher) {
  zova_test::Headless h;
  EXPECT_EQ(
      h.call_raw(R"({"id":1,"cmd":"remove_game_folder","args":{"kind":"Install"}})"),
      R"({"id":1,"err":"invalid args `kind` for command `remove_game_folder`: unknown variant `Install`, expected `install` or `existing`"})");
  EXPECT_EQ(
      h.call_raw(R"({"id":2,"cmd":"set_discord_presence","args":{"enabled":1.5}})"),
      R"({"id":2,"err":"invalid args `enabled` for command `set_discord_presence`: invalid type: floating point `1.5`, expected a boolean"})");
}

// ---- typed reading of text and values agree with the writer -----------------------------------

TEST(JsonRecords, WrittenFormsReadBack) {
  // a has no optional values, plus a title with quotes, a newline and a non-ASCII letter. b has
  // every optional value, including an empty collection name.
  LocalGame a{"id-1", "Tïtle \"quoted\"\n", "/games/a b/run.exe", std::nullopt, std::nullopt, false, {}};
  LocalGame b{"id-2", "B", "/b", "steam:10", 1700000000, true, {"x", "Ω", ""}};
  Games games{a, b};
  auto compact = json::encode(games);
  ASSERT_TRUE(compact.has_value());
  // An unset catalogId is left out, while an unset lastPlayedAt is written as null. Non-ASCII text
  // stays raw.
  EXPECT_EQ(*compact,
            R"([{"id":"id-1","title":"Tïtle \"quoted\"\n","executable":"/games/a b/run.exe","lastPlayedAt":null,)"
            R"("favorite":false,"collections":[]},{"id":"id-2","title":"B","executable":"/b","catalogId":"steam:10",)"
            R"("lastPlayedAt":1700000000,"favorite":true,"collections":["x","Ω",""]}])");
  auto pretty = json::encode_pretty(games);
  ASSERT_TRUE(pretty.has_value());
  // Records written directly and through a dynamic value come out the same.
  EXPECT_EQ(json::dump(json::to_value(games).value()).value(), *compact);
  EXPECT_EQ(json::dump_pretty(json::to_value(games).value()).value(), *pretty);
  // Both written forms read back to the same compact text, typed from the text and through a
  // dynamic value.
  for (const std::string* text : {&*compact, &*pretty}) {
    auto back = json::decode<Games>(*text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(json::encode(*back).value(), *compact);
    auto value = json::parse(*text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(json::encode(json::from_value<Games>(*value).value()).value(), *compact);
  }
}

// ---- writer --------------------------------------------------------------------------------------

TEST(JsonWriter, Forms) {
  EXPECT_EQ(json::encode_pretty(Settings{}).value(), default_settings_file);
  // substr(3) drops the "ok:" prefix.
  EXPECT_EQ(json::encode(Settings{}).value(), settings_defaults.substr(3));

  Value v = json::parse(R"({"a":[],"b":{},"c":[1,{"d":null,"e":[true,false]}],"f":"x"})").value();
  EXPECT_EQ(json::dump(v).value(), R"({"a":[],"b":{},"c":[1,{"d":null,"e":[true,false]}],"f":"x"})");
  EXPECT_EQ(json::dump_pretty(v).value(),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": null,\n      \"e\": [\n"
            "        true,\n        false\n      ]\n    }\n  ],\n  \"f\": \"x\"\n}");
  // An empty array stays on one line in pretty form, and a lone scalar is written as in compact
  // form.
  EXPECT_EQ(json::dump_pretty(Value::array()).value(), "[]");
  EXPECT_EQ(json::dump_pretty(Value("s")).value(), "\"s\"");

  // Only '"', '\\' and controls are escaped; "/", DEL, C1 and other text stay raw.
  std::string all = "\"\\/\b\f\n\r\t";
  all += '\0';
  all += "\x01\x1f\x7f\xC2\x85\xE2\x80\xA8\xF0\x9F\x98\x80";
  EXPECT_EQ(json::dump(Value(all)).value(),
            "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\x7f\xC2\x85\xE2\x80\xA8\xF0\x9F\x98\x80\"");

  struct F {
    double d;
    const char* text;
  };
  // Doubles take the shortest digits that read back to the same value, with no exponent. -0 keeps
  // its sign, and NaN and infinity are written as null.
  for (auto [d, text] :
       {F{1.0, "1"}, F{-0.0, "-0"}, F{0.5, "0.5"}, F{-1e-7, "-0.0000001"}, F{1.5e20, "150000000000000000000"},
        F{123456.789, "123456.789"}, F{0.1 + 0.2, "0.30000000000000004"}, F{std::nan(""), "null"}, F{INFINITY, "null"}})
    EXPECT_EQ(json::dump(Value(d)).value(), text) << text;
  // 1e300 comes out as a 1 followed by 300 zeros, not in exponent form.
  EXPECT_EQ(json::dump(Value(1e300)).value(), "1" + std::string(300, '0'));
  EXPECT_EQ(json::dump(Value(std::int64_t{-5})).value(), "-5");
  EXPECT_EQ(json::dump(Value(std::uint64_t{18446744073709551615u})).value(), "18446744073709551615");
}

// Strings are scanned a word at a time: a byte that needs a closer look is found wherever it
// sits in a word, and plain runs of any length around it are kept whole.
TEST(JsonStrings, SpecialBytesAtEveryOffset) {
  struct Special {
    std::string raw;      // the byte(s) in the value
    std::string written;  // how the writer quotes them
  };
  const std::vector<Special> specials = {{"\"", "\\\""},
                                         {"\\", "\\\\"},
                                         {"\n", "\\n"},
                                         {std::string(1, '\0'), "\\u0000"},
                                         {"\x1f", "\\u001f"},
                                         {"\x7f", "\x7f"},
                                         {"\xC3\xA9", "\xC3\xA9"},
                                         {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}};
  // before covers 0 to 17 bytes and after takes 0, 1, 7, 8, 9 and 17. Each special thus sits at
  // every offset up to 17, with plain runs of several lengths behind it.
  for (const auto& sp : specials)
    for (std::size_t before = 0; before < 18; ++before)
      for (std::size_t after : {0, 1, 7, 8, 9, 17}) {
        std::string value = std::string(before, 'a') + sp.raw + std::string(after, 'b');
        std::string quoted = "\"" + std::string(before, 'a') + sp.written + std::string(after, 'b') + "\"";
        EXPECT_EQ(json::encode(value).value(), quoted) << before << " " << after;
        // Controls cannot stand raw in the text; everything else reads back from the written form.
        EXPECT_EQ(json::decode<std::string>(quoted).value(), value) << before << " " << after;
        if (sp.raw[0] == '\n') {
          std::string raw = "\"" + value + "\"";
          EXPECT_EQ(json::decode<std::string>(raw).error(),
                    "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0");
        }
      }
  // Text that is not UTF-8 is refused by the reader and the writer wherever it sits.
  for (std::size_t before = 0; before < 18; ++before) {
    // 0xFF at each offset, followed by nine plain bytes.
    std::string value = std::string(before, 'a') + "\xFF" + std::string(9, 'b');
    EXPECT_FALSE(json::decode<std::string>("\"" + value + "\"").has_value()) << before;
    EXPECT_FALSE(json::encode(value).has_value()) << before;
  }
}

TEST(JsonWriter, InvalidUtf8Fails) {
  const std::string bad_path = "/games/\xff.exe";
  const std::string utf8_text = "path contains invalid UTF-8 characters";
  Settings s;
  s.gameDirectories.push_back(bad_path);
  // The typed writer, conversion to a value and both value writers all fail with the same text.
  EXPECT_EQ(json::encode_pretty(s).error(), utf8_text);
  EXPECT_EQ(json::to_value(s).error(), utf8_text);
  // C0 80 is an overlong form and ED A0 80 encodes a surrogate. Both are refused, in values and in
  // keys alike.
  EXPECT_EQ(json::dump(Value::array({Value("\xC0\x80")})).error(), utf8_text);  // overlong
  Value key = Value::object();
  key["\xED\xA0\x80"] = 1;  // surrogate
  EXPECT_EQ(json::dump_pretty(key).error(), utf8_text);
}

// ---- round trip ----------------------------------------------------------------------------------

class RandomValues {
 public:
  // A fixed seed makes every run generate the same values.
  explicit RandomValues(unsigned seed) : rng_(seed) {}

  Value make(int depth) {
    // At depth 0 only kinds 0 to 6 are drawn, so the tree ends there; above it, arrays and objects
    // may appear.
    switch (pick(depth > 0 ? 9 : 7)) {
      case 0: return nullptr;
      case 1: return pick(2) == 1;
      // A 64-bit value shifted left by 0 to 32 bits, which adds low zero bits and drops high ones.
      case 2: return static_cast<std::uint64_t>(rng_()) << pick(33);
      // rng_() >> 1 lies in 0 to 2^63 − 1, so the result runs from −1 down to −2^63 and is never
      // zero or positive.
      case 3: return -static_cast<std::int64_t>(rng_() >> 1) - 1;
      case 4: {
        std::uniform_real_distribution<double> mantissa(-1, 1);
        // A mantissa in [−1, 1) scaled by 2 to a power from −1000 to 999 spreads doubles over a
        // wide range of sizes.
        return std::ldexp(mantissa(rng_), static_cast<int>(pick(2000)) - 1000);
      }
      // A half and a whole double; the whole one is written like an integer.
      case 5: return pick(2) ? 0.5 : 3.0;
      case 6: return text();
      case 7: {
        Value a = Value::array();
        // Zero to four items, each one level shallower.
        for (unsigned n = pick(5); n > 0; --n) a.push_back(make(depth - 1));
        return a;
      }
      default: {
        Value o = Value::object();
        // A repeated key overwrites its member, so an object holds at most four members.
        for (unsigned n = pick(5); n > 0; --n) o[text()] = make(depth - 1);
        return o;
      }
    }
  }

 private:
  unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }
  std::string text() {
    // Pieces that need escaping, controls and multibyte characters. "u0041" after a "\\" piece
    // looks like an escape in raw text, so it reads back only if the writer escapes the backslash.
    static const char* pieces[] = {"a",
                                   "Z",
                                   " ",
                                   "\"",
                                   "\\",
                                   "/",
                                   "\n",
                                   "\t",
                                   "\x01",
                                   "\x1f",
                                   "\x7f",
                                   "\xC3\xA9",
                                   "\xE2\x82\xAC",
                                   "\xF0\x9F\x98\x80",
                                   "u0041",
                                   "\xC2\x85"};
    std::string s;
    // Up to seven pieces, and one time in ten a NUL byte at the end.
    for (unsigned n = pick(8); n > 0; --n) s += pieces[pick(std::size(pieces))];
    if (pick(10) == 0) s += std::string(1, '\0');
    return s;
  }
  std::mt19937_64 rng_;
};

// Same structure and values; a whole floating point number may come back as an integer.
// (Another reader may read "-0" as the integer 0: `zero_sign` false lets that pass.)
bool same(const Value& a, const Value& b, bool zero_sign = true) {
  if (a.is_number_float()) {
    if (!b.is_number()) return false;
    // get<double> turns an integer b into a double so that both sides compare as numbers.
    double x = a.get<double>(), y = b.get<double>();
    return x == y && (!zero_sign || std::signbit(x) == std::signbit(y)) && (b.is_number_float() || x == std::trunc(x));
  }
  if (a.type() != b.type()) return false;
  if (a.is_array() || a.is_object()) {
    // Different sizes end the comparison before the paired walk below.
    if (a.size() != b.size()) return false;
    auto i = a.begin(), j = b.begin();
    for (; i != a.end(); ++i, ++j)
      if ((a.is_object() && i.key() != j.key()) || !same(*i, *j, zero_sign)) return false;
    return true;
  }
  return a == b;
}

TEST(JsonRoundTrip, WrittenValuesReadBackUnchanged) {
  RandomValues gen(20261213);
  for (int i = 0; i < 2000; ++i) {
    Value v = gen.make(4);
    for (bool pretty : {false, true}) {
      // Both the compact and pretty forms must read back unchanged. Rewriting the read-back value
      // must also give the original compact text, so a whole double that came back as an integer
      // writes the same digits.
      auto text = pretty ? json::dump_pretty(v) : json::dump(v);
      ASSERT_TRUE(text.has_value());
      auto back = json::parse(*text);
      ASSERT_TRUE(back.has_value()) << back.error() << "\n" << *text;
      EXPECT_TRUE(same(v, *back)) << *text;
      EXPECT_EQ(json::dump(*back).value(), json::dump(v).value());
      // nlohmann reads our text the same way.
      EXPECT_TRUE(same(v, Value::parse(*text))) << *text;
    }
  }
}

// Damaged documents: our reader and nlohmann-json accept and refuse the same texts, and read the
// same values from the accepted ones.
TEST(JsonRoundTrip, MutatedDocumentsAgreeWithAnotherReader) {
  RandomValues gen(7);
  std::mt19937 rng(11);
  // Bytes that matter to a JSON reader, plus a control, DEL, an accented letter and 0xFF.
  const char bytes[] = "{}[],:\"\\-+.eE0159 \t\n\rnutlfasx\x01\x7f\xC3\xA9\xFF/";
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    // Each starting text is the valid compact form of a value up to depth 3.
    std::string text = json::dump(gen.make(3)).value();
    // k starts at 0, 1 or 2, giving one to three edits.
    for (int k = rng() % 3; k >= 0; --k) {
      // at may equal the size, so an insert may append; erase and replace are skipped there.
      std::size_t at = rng() % (text.size() + 1);
      char b = bytes[rng() % (sizeof bytes - 1)];
      switch (rng() % 3) {
        case 0: text.insert(at, 1, b); break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = b;
      }
    }
    auto ours = json::parse(text);
    bool theirs = Value::accept(text);
    // Both readers must agree on whether each text is valid.
    ASSERT_EQ(ours.has_value(), theirs) << text << "\n" << (ours ? "" : ours.error());
    if (ours) {
      ++accepted;
      // zero_sign false because the other reader may read -0 as the integer 0.
      EXPECT_TRUE(same(*ours, Value::parse(text), false)) << text;
    }
  }
  // At least 100 texts must be accepted for the value checks to mean something.
  EXPECT_GT(accepted, 100);
}

// One or two bytes of a library text inserted or replaced by bytes that matter to the reader.
std::string damaged(std::mt19937& rng, std::string text) {
  const char bytes[] = "{}[],:\"\\-.e0159 \nnulltrueIDid\xC3\xA9\xFF";
  // One or two edits.
  for (int k = rng() % 2; k >= 0; --k) {
    // at stays below the size, so every edit falls inside the text.
    std::size_t at = rng() % text.size();
    char b = bytes[rng() % (sizeof bytes - 1)];
    if (rng() % 2) text.insert(at, 1, b);
    else text[at] = b;
  }
  return text;
}

// Damaged library files: the typed reader never accepts what the dynamic reader plus conversion
// refuses, and both read the same games (skipped values are only checked for syntax, so text
// that is not UTF-8 may pass there).
TEST(JsonRoundTrip, MutatedLibrariesReadAlikeTypedAndDynamic) {
  std::mt19937 rng(5);
  // Two games: one with every optional member, one with none and a non-ASCII title.
  const std::string base =
      json::encode_pretty(Games{LocalGame{"a", "Title", "/g/a", "steam:1", 5, true, {"x", "y"}},
                                LocalGame{"b", "B\u00e9", "/g/b", std::nullopt, std::nullopt, false, {}}})
          .value();
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text = damaged(rng, base);
    auto typed = json::decode<Games>(text);
    // Texts the typed reader refuses are not checked further.
    if (!typed) continue;
    ++accepted;
    auto dynamic = json::parse(text);
    // The typed reader checks only syntax in values it skips, so bytes that are not UTF-8 may pass
    // there. In that case the text must hold a byte of 0x80 or above.
    if (!dynamic) {
      EXPECT_TRUE(std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
          << text << "\n"
          << dynamic.error();
      continue;
    }
    auto converted = json::from_value<Games>(*dynamic);
    // Whatever the typed reader accepted, the dynamic reader plus conversion must accept too and
    // give the same games.
    ASSERT_TRUE(converted.has_value()) << text << "\n" << converted.error();
    EXPECT_EQ(json::encode(*converted).value(), json::encode(*typed).value()) << text;
  }
  EXPECT_GT(accepted, 100);
}

// The list answer written a game at a time through one reused record gives the text (or the
// failure) of reading the whole list and writing it: members a game leaves out never keep the
// previous game's values.
TEST(JsonRoundTrip, RecodedListsMatchReadThenWritten) {
  // recode_array writes the list a game at a time. A failure gives its message so it can be
  // compared with outcome's.
  auto recoded = [](const std::string& text) {
    auto r = json::recode_array<LocalGame>(text, 0);
    return r ? "ok:" + *r : r.error();
  };
  // Covers members in another order, unknown members, games in array form, and a game missing
  // optional members after one that set them. Also covered: a bad second game, a repeated id,
  // trailing text, a trailing comma, an object in place of a list, and empty input.
  const std::vector<std::string> texts = {
      "[]",
      " [ ] ",
      R"([{"id":"a","title":"A long title that needs its own storage","executable":"/g/a","catalogId":"steam:1",)"
      R"("lastPlayedAt":5,"favorite":true,"collections":["x","y"]},{"id":"b","title":"B","executable":"/b"},)"
      R"(["c","C","/c"],["d","D","/d","e",7,true,["z"]],{"executable":"/e\u00e9","title":"E\n","id":"e",)"
      R"("catalogId":null,"other":[1,{"k":2}]}])",
      R"([{"id":"a","title":"t","executable":"/x","favorite":true},{"id":"b","title":"t"}])",
      R"([{"id":"a","title":"t","executable":"/x"},{"id":"b","title":"t","executable":1}])",
      R"([{"id":"a","title":"t","executable":"/x","id":"b"}])",
      R"([{"id":"a","title":"t","executable":"/x"}] x)",
      R"([{"id":"a","title":"t","executable":"/x"},])",
      R"({"id":"a"})",
      "",
  };
  for (const auto& text : texts) EXPECT_EQ(recoded(text), outcome<Games>(text)) << text;

  std::mt19937 rng(7);
  // b follows a game that set every optional member, and c sets lastPlayedAt but not catalogId.
  // Any value kept over from the game before would show in their text.
  const std::string base =
      json::encode_pretty(Games{LocalGame{"a", "Title", "/g/a", "steam:1", 5, true, {"x", "y"}},
                                LocalGame{"b", "B\u00e9", "/g/b", std::nullopt, std::nullopt, false, {}},
                                LocalGame{"c", "C", "/g/c", std::nullopt, 9, false, {"z"}}})
          .value();
  // 3000 damaged lists, each checked against reading the whole list and writing it.
  for (int i = 0; i < 3000; ++i) {
    std::string text = damaged(rng, base);
    EXPECT_EQ(recoded(text), outcome<Games>(text)) << text;
  }
}

}  // namespace
