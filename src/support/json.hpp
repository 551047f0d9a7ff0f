// The one JSON layer of the native side.
//
// * `Value` holds dynamic JSON (command arguments, payloads stored verbatim). Objects keep the order
//   in which their members were read or added.
// * `parse` reads a whole document into a `Value`; `decode<T>` reads a whole document straight into a
//   typed record (a pull reader: no intermediate `Value`). Both refuse more than `max_depth - 1`
//   nested arrays/objects, skipped values included ("recursion limit exceeded"), never recurse
//   deeper than that, and answer reader texts that end with " at line L column C" (L = 1 + line
//   feeds before the point, C = bytes since the last line feed). Repeated keys in a `Value`: the
//   last value wins, in the first key's place.
// * `from_value<T>` converts an already parsed value (command arguments); its texts carry no position.
// * `encode` / `dump` write compact JSON; `encode_pretty` / `dump_pretty` the two-space pretty form
//   (no line feed at the end).
//
// Records declare their fields once through a `Record<T>` specialisation:
//
//   template <> struct json::Record<Settings> {
//     static constexpr std::string_view name = "Settings";
//     static constexpr auto fields = std::make_tuple(
//         json::field<&Settings::installDirectory>("installDirectory"),
//         json::field<&Settings::runtimeId>("runtimeId", json::skip_if_none));
//   };
//
// A record is read from an object (keys matched exactly after unescaping, unknown keys skipped, a
// known key twice refused) or from an array of its values in field order. In the object form a
// field may be left out when its type is `std::optional` (→ none) or it is declared
// `json::defaulted` or `json::key_defaulted` (→ the member's default value); in the array form only
// `json::defaulted` fields may be left out at the end. Null is refused unless the member is
// optional. Enumerations declare their spellings through `Enum<T>`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace launcher_lib::json {

using Value = nlohmann::ordered_json;

// 127 nested arrays/objects are read; the 128th opening bracket fails.
inline constexpr int max_depth = 128;

// ---- field declarations -------------------------------------------------------------------------

enum FieldFlags : unsigned {
  none = 0,
  defaulted = 1,      // missing (key or trailing array element) gives the member's default value
  skip_if_none = 2,   // an empty optional is left out when writing (otherwise written as null)
  key_defaulted = 4,  // a missing key gives the member's default value; the array form needs it
};

template <auto Member>
struct Field {
  std::string_view key;
  unsigned flags = none;
};

template <auto Member>
constexpr Field<Member> field(std::string_view key, unsigned flags = none) {
  return Field<Member>{key, flags};
}

// A file path kept as its text: read and written exactly as a `std::filesystem::path` member is
// ("path string" in mismatch texts, UTF-8 checked when written), but never split into components.
// Records read in bulk (the library) hold their paths this way until one of them is used.
struct PathText {
  std::string text;

  PathText() = default;
  PathText(std::string t) : text(std::move(t)) {}
  PathText(const char* t) : text(t) {}
  PathText(const std::filesystem::path& p) : text(p.native()) {}
  const std::string& native() const { return text; }
  std::filesystem::path path() const { return text; }
  bool operator==(const PathText&) const = default;
};

template <class T>
struct Record;  // specialise per record type

template <class T>
struct Enum;  // specialise: static constexpr std::array<std::pair<T, std::string_view>, N> values;

template <class T>
concept IsRecord = requires {
  Record<T>::fields;
  Record<T>::name;
};
template <class T>
concept IsEnum = requires {
  Enum<T>::values;
};

template <class M>
struct member_traits;
template <class C, class M>
struct member_traits<M C::*> {
  using owner = C;
  using type = M;
};

// ---- reading -----------------------------------------------------------------------------------

// Reads one whole JSON document (only white space may follow it).
std::expected<Value, std::string> parse(std::string_view text);
// The same with another nesting limit: the `depth_limit`-th nested opening bracket fails (a
// request envelope around command arguments reads with `max_depth + 1`, so that the arguments
// object itself gets the usual 127 levels).
std::expected<Value, std::string> parse(std::string_view text, int depth_limit);

// Typed reading of a whole document with positioned errors.
template <class T>
std::expected<T, std::string> decode(std::string_view text);
// The same with another nesting limit. Skipped values (unknown keys) are read without recursion,
// so a record type without dynamic members can be read from untrusted text with a limit far above
// `max_depth`: deep nesting inside an unknown key then costs no stack.
//
// With `Strings::hidden` the error texts never hold a string of the text: a string where another
// type belongs is "invalid type: string, expected …" (for files that hold secrets).
enum class Strings { quoted, hidden };
template <class T>
std::expected<T, std::string> decode(std::string_view text, int depth_limit, Strings strings = Strings::quoted);
// True for a stored type whose text may hold a secret: stores of it read with `Strings::hidden`.
template <class T>
inline constexpr bool holds_secret = false;

// Reads a document that must be a JSON array of T and answers it in the compact form: the text
// (and the failure) of `encode(decode<std::vector<T>>(text))`, with `capacity` bytes reserved. Each
// element is read into one reused T and written at once, so no list is built and the element's
// texts keep their storage from one element to the next.
template <class T>
std::expected<std::string, std::string> recode_array(std::string_view text, std::size_t capacity);

// Typed conversion of a parsed value; errors without positions
// (e.g. "invalid type: integer `1`, expected a string").
template <class T>
std::expected<T, std::string> from_value(const Value& v);

// The member `key` of `v` when `v` is an object and that member holds a T, one of the value's own
// types (`std::string`, `bool`, `std::uint64_t` for a non-negative integer, `std::int64_t`,
// `double`); none when `v` is not an object, has no such key or holds something else there.
template <class T>
const T* typed_member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : it->template get_ptr<const T*>();
}

// ---- writing -----------------------------------------------------------------------------------

// Writing fails only for text that is not valid UTF-8 ("path contains invalid UTF-8 characters").
// Strings escape only '"', '\\' and controls below U+0020; floating point numbers are written
// with their shortest round-trip digits, positionally, without exponent or ".0" (1.0 → 1,
// 1e21 → 1000000000000000000000, 1e-7 → 0.0000001; NaN and infinities → null).
std::expected<std::string, std::string> dump(const Value& v);
std::expected<std::string, std::string> dump_pretty(const Value& v);

template <class T>
std::expected<Value, std::string> to_value(const T& v);

template <class T>
std::expected<std::string, std::string> encode(const T& v);
template <class T>
std::expected<std::string, std::string> encode_pretty(const T& v);

// Appends `s` as a quoted JSON string (escapes '"', '\\' and controls below U+0020).
void append_quoted(std::string& out, std::string_view s);

// A value that holds already written compact JSON text; the writers copy it as it stands.
// Command answers use it so that large records are written once, straight to text.
Value raw_json(std::string_view compact_text);
// The text of a `raw_json` value (valid while `v` lives); none for every other value.
std::optional<std::string_view> raw_json_text(const Value& v);

// The value with every ill-formed UTF-8 part of its strings and keys as U+FFFD, so it can be
// written.
Value lossy(Value v);

// Describes a value the way mismatch texts do: "integer `5`", "string \"x\"", "null", "map", ...
std::string describe(const Value& v);

}  // namespace launcher_lib::json

#include "json_impl.hpp"
