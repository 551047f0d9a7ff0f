// Template part of json.hpp; include json.hpp instead.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <limits>
#include <utility>

namespace launcher_lib::json {

namespace detail {

// Matches only `std::optional<T>`; `read`, `convert`, `build` and `write` test it before every
// other case, so an optional member is handled as "null or the inner type" whatever that inner
// type is.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
// The allocator is a parameter too, so a vector with any allocator takes the sequence branch.
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class F>
struct field_info;
// Takes the member pointer out of a `Field<&R::m>` declaration, so `member` is `&R::m` and `type`
// is the member's declared type, e.g. `std::optional<std::string>`.
template <auto M>
struct field_info<Field<M>> {
  static constexpr auto member = M;
  using type = typename member_traits<decltype(M)>::type;
};

// The number of `field(...)` entries in the record's `fields` tuple; every per-field fold below
// expands over `0 .. field_count - 1`.
template <class T>
inline constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(Record<T>::fields)>>;

template <class T, std::size_t I>
using field_type = typename field_info<std::decay_t<decltype(std::get<I>(Record<T>::fields))>>::type;

template <class T, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> record_keys(std::index_sequence<I...>) {
  return {std::get<I>(Record<T>::fields).key...};
}

// One key per field, in declaration order, built at compile time; index K here is field K of
// `fields`, which is how a key found in the text is turned back into a member.
template <class T>
inline constexpr auto keys_of = record_keys<T>(std::make_index_sequence<field_count<T>>{});

// May the field be left out of the object form / the array form?
template <class T, std::size_t I>
constexpr bool may_miss_key() {
  // Optional members may always be absent from an object; other members only with `defaulted` or
  // `key_defaulted`, and then they keep the value they already held.
  constexpr unsigned flags = std::get<I>(Record<T>::fields).flags;
  return is_optional<field_type<T, I>>::value || (flags & (defaulted | key_defaulted)) != 0;
}
template <class T, std::size_t I>
constexpr bool may_miss_element() {
  // The array form asks only for `defaulted`: a trailing element may be absent, while a
  // `key_defaulted` or merely optional field still needs its element.
  return (std::get<I>(Record<T>::fields).flags & defaulted) != 0;
}

// Name of an integer type in mismatch texts: "u32", "i64", ...
template <class T>
constexpr std::string_view integer_name() {
  // The size picks the bit count, e.g. `std::int32_t` → "i32", `unsigned char` → "u8", and any
  // 8-byte type falls to the default case ("i64" / "u64").
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

std::string mismatch(const Value& v, std::string_view expected);
std::string expected_record(std::string_view name);
std::string enum_expectation(const std::string_view* names, std::size_t count);
std::expected<std::string, std::string> path_text(const std::string& p);

// A number as the reader found it.
struct Number {
  // `kind` says which of `u`, `i` or `f` holds the number; the other two stay 0.
  enum Kind { unsigned_integer, signed_integer, floating } kind = unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};
// "integer `5`", "floating point `1.5`"
std::string describe_number(const Number& n);

// The pull reader over one document. Positions count bytes from the start of the text; an error
// is placed either at the cursor ("here") or just after the byte at the cursor ("peek"), or left
// for the enclosing array/object to place once it has looked for its closing bracket ("later").
class Reader {
 public:
  // `begin_` stays at the start of the text so that error positions are byte offsets from it;
  // `limit_` is the nesting level that `enter` refuses.
  explicit Reader(std::string_view text, int depth_limit = max_depth)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), limit_(depth_limit) {}

  // The byte after white space (SP, TAB, LF, CR), or -1 at the end.
  int peek_ws() {
    while (p_ != end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      // The byte is compared as unsigned, so bytes of 0x80 and above come back as positive values
      // and never collide with the -1 end marker.
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++p_;
        continue;
      }
      return c;
    }
    return -1;
  }
  void eat() { ++p_; }

  bool fail_peek(std::string_view message);
  bool fail_here(std::string_view message);
  bool fail_later(std::string message);
  // An error is "positioned" once an offset was recorded for it; `close_with` relies on this to
  // tell a placed error from one still left for later.
  bool positioned() const { return position_ != unplaced; }
  void place_here() {
    // Only the first placement counts, so an error placed deeper inside keeps its offset when
    // outer levels call this again.
    if (position_ == unplaced) position_ = static_cast<std::size_t>(p_ - begin_);
  }
  // "<message> at line L column C"
  std::string error_text() const;

  // The rest of a literal whose first byte was eaten.
  bool ident(const char* rest);
  // A string whose opening quote was eaten. The view stays valid until the next string is read.
  bool string(std::string_view& out);
  // A number starting at the cursor (after an eaten '-' when !positive).
  bool number(bool positive, Number& out);
  // A number at the cursor, whose first byte `c` ('-' or a digit) was peeked.
  bool signed_number(int c, Number& out) {
    // The '-' is consumed here, so `number` starts at the first digit and learns the sign from
    // `positive`.
    if (c != '-') return number(true, out);
    eat();
    return number(false, out);
  }
  // At '[' or '{' (not eaten): counts one nesting level, refusing the one at the limit.
  bool enter();
  // Must follow each successful `enter`, including on error paths that return through `close_seq`
  // or `close_map`, so the depth count matches the brackets opened.
  void leave() { --depth_; }
  // Element and member stepping: 1 = one follows (at a key's '"' for objects), 0 = end, -1 = error.
  int next_element(bool& first) { return next_item<']'>(first); }
  int next_key(bool& first) { return next_item<'}'>(first); }
  bool colon();
  // Closing brackets. With report=false nothing is reported (used after an error left for later).
  bool end_seq(bool report = true);
  bool end_map(bool report = true);
  // Reads and drops one value (syntax checked).
  bool skip_value();
  // Reads one dynamic value.
  bool value(Value& out);
  // Reports that the value at the cursor is not `expected`, after reading it when it is a scalar.
  bool invalid_type(std::string_view expected);
  // Only white space may follow.
  bool end_document();
  // Reports a text that names no value of an enumeration (left for later, placed here).
  bool unknown_variant(std::string_view name, const std::string& choices);
  // From now on error texts describe a string of the text as "string", without its content
  // (for files that hold secrets).
  void hide_strings() { quote_strings_ = false; }

 private:
  // Marks `position_` as "no offset yet"; the largest `size_t` cannot be the offset of a byte in
  // the text.
  static constexpr std::size_t unplaced = static_cast<std::size_t>(-1);
  // The step of an array (Close = ']') or an object (Close = '}').
  template <char Close>
  int next_item(bool& first);
  bool escape();
  bool hex4(unsigned& out);
  bool skip_string();
  bool skip_number();
  bool fail_at(std::size_t offset, std::string_view message);

  const char* begin_;
  const char* p_;
  const char* end_;
  int limit_;
  // Count of arrays/objects currently open; `enter` compares it with `limit_`.
  int depth_ = 0;
  std::string scratch_;
  std::string message_;
  // Byte offset of the reported error, or `unplaced` while none is recorded.
  std::size_t position_ = unplaced;
  // Turned off by `hide_strings`, so that error texts stop quoting string contents.
  bool quote_strings_ = true;
};

// The text used wherever a value was expected but only white space or nothing remained.
inline constexpr std::string_view eof_value = "EOF while parsing a value";

template <class T>
bool read(Reader& r, T& out);

// Closes an array (`end` = &Reader::end_seq) or an object (&Reader::end_map) after its contents
// were read (or failed); places an error left for later at the point where the closing bracket
// was looked for.
inline bool close_with(Reader& r, bool ok, bool (Reader::*end)(bool)) {
  // On success the closing bracket itself is checked and any fault there is reported where it is
  // found.
  if (ok) return (r.*end)(true);
  if (!r.positioned()) {
    (r.*end)(false);
    // An error left for later, such as "missing field", is moved to the place where the closing
    // bracket was looked for. For `{"a":1}` missing field `b`, it lands on the '}'. Calling
    // `end(false)` first advances the cursor there without raising a second error.
    r.place_here();
  }
  return false;
}
inline bool close_seq(Reader& r, bool ok) { return close_with(r, ok, &Reader::end_seq); }
inline bool close_map(Reader& r, bool ok) { return close_with(r, ok, &Reader::end_map); }

template <class T, std::size_t I>
bool read_member(Reader& r, T& out) {
  constexpr auto member = field_info<std::decay_t<decltype(std::get<I>(Record<T>::fields))>>::member;
  return read(r, out.*member);
}

template <class T, std::size_t... I>
bool read_member_at(Reader& r, T& out, std::size_t index, std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I ? (ok = read_member<T, I>(r, out), true) : false) || ...);
  return ok;
}

template <class T, std::size_t... I>
bool check_missing(Reader& r, const std::array<bool, sizeof...(I)>& seen, std::index_sequence<I...>) {
  bool ok = true;
  (void)((seen[I] || may_miss_key<T, I>() ||
          (ok = r.fail_later("missing field `" + std::string(keys_of<T>[I]) + "`"), false)) &&
         ...);
  return ok;
}

template <class T>
bool read_record_map(Reader& r, T& out) {
  constexpr std::size_t n = field_count<T>;
  std::array<bool, n> seen{};
  bool first = true;
  for (;;) {
    // `next_key` takes care of the commas and whether this is the first member; 1 means the cursor
    // is at the key's opening quote.
    int step = r.next_key(first);
    if (step < 0) return false;
    if (step == 0) break;
    r.eat();
    std::string_view key;
    if (!r.string(key)) return false;
    std::size_t index = 0;
    while (index < n && keys_of<T>[index] != key) ++index;
    if (index == n) {
      // Unknown keys still need their colon and a value that is valid JSON, but the value is
      // dropped without being stored.
      if (!r.colon() || !r.skip_value()) return false;
      continue;
    }
    // Refused as soon as the second copy of the key is seen, before its value is read; the error
    // is left for later so it is placed at the enclosing '}'.
    if (seen[index]) return r.fail_later("duplicate field `" + std::string(keys_of<T>[index]) + "`");
    if (!r.colon() || !read_member_at(r, out, index, std::make_index_sequence<n>{})) return false;
    // Set only after the member was read, so a failed read ends the loop without marking the field
    // as seen.
    seen[index] = true;
  }
  // Runs only after the closing '}' was reached, so absent keys are checked once every member
  // present has been read.
  return check_missing<T>(r, seen, std::make_index_sequence<n>{});
}

template <class T, std::size_t... I>
bool read_record_seq(Reader& r, T& out, std::index_sequence<I...>) {
  bool first = true;
  // Reads element K into field K. An array that ends early is accepted only when field K is
  // `defaulted`. Otherwise, for a three-field record and `[1]`, K = 1 gives "invalid length 1,
  // expected … with 3 elements".
  auto element = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) -> bool {
    int step = r.next_element(first);
    if (step < 0) return false;
    if (step == 0) {
      if constexpr (may_miss_element<T, K>()) return true;
      return r.fail_later("invalid length " + std::to_string(K) + ", expected " + expected_record(Record<T>::name) +
                          " with " + std::to_string(field_count<T>) + " elements");
    }
    return read_member<T, K>(r, out);
  };
  // Elements are consumed strictly in field order; the fold stops at the first failure.
  return (element(std::integral_constant<std::size_t, I>{}) && ...);
}

template <class T>
bool read_record(Reader& r, T& out) {
  // The record's form is chosen by its first byte: '{' for the keyed form, '[' for the positional
  // form, and anything else is a type mismatch that names the record.
  int c = r.peek_ws();
  if (c == '{') {
    if (!r.enter()) return false;
    r.eat();
    bool ok = close_map(r, read_record_map(r, out));
    r.leave();
    return ok;
  }
  if (c == '[') {
    if (!r.enter()) return false;
    r.eat();
    bool ok = close_seq(r, read_record_seq(r, out, std::make_index_sequence<field_count<T>>{}));
    r.leave();
    return ok;
  }
  if (c < 0) return r.fail_peek(eof_value);
  return r.invalid_type(expected_record(Record<T>::name));
}

template <class E>
std::string enum_choices() {
  constexpr auto& values = Enum<E>::values;
  // Collects the spellings in declaration order so the unknown-variant text lists them in that
  // same order.
  std::array<std::string_view, values.size()> names{};
  for (std::size_t i = 0; i < values.size(); ++i) names[i] = values[i].second;
  return enum_expectation(names.data(), names.size());
}

template <class E>
bool enum_from_name(std::string_view name, E& out) {
  // A linear search comparing the exact spelling; when no spelling matches, `out` is left
  // untouched.
  for (const auto& [value, spelling] : Enum<E>::values)
    if (name == spelling) {
      out = value;
      return true;
    }
  return false;
}

template <class E>
bool read_enum(Reader& r, E& out) {
  int c = r.peek_ws();
  // Either the plain form `"variant"` or the single-key map form `{"variant": null}`; the map's
  // value must be null (a unit).
  if (c == '"') {
    r.eat();
    std::string_view name;
    if (!r.string(name)) return false;
    if (enum_from_name(name, out)) return true;
    return r.unknown_variant(name, enum_choices<E>());
  }
  if (c == '{') {  // {"variant": null}
    if (!r.enter()) return false;
    r.eat();
    c = r.peek_ws();
    if (c != '"') {
      if (c < 0) return r.fail_peek(eof_value);
      // A map form needs its variant name as the first key; an empty `{}` or a non-string key ends
      // up here.
      return r.invalid_type("variant identifier");
    }
    r.eat();
    std::string_view name;
    if (!r.string(name)) return false;
    // The name is checked before the colon and value, so an unknown variant is reported even when
    // the rest of the map is malformed.
    if (!enum_from_name(name, out)) return r.unknown_variant(name, enum_choices<E>());
    if (!r.colon()) return false;
    c = r.peek_ws();
    if (c == 'n') {
      r.eat();
      if (!r.ident("ull")) return false;
    } else if (c < 0) {
      return r.fail_peek(eof_value);
    } else {
      return r.invalid_type("unit");
    }
    c = r.peek_ws();
    // Exactly one key is allowed: anything other than '}' after the null, including a ',' for a
    // second key, fails at the cursor.
    if (c != '}') return r.fail_here(c < 0 ? "EOF while parsing an object" : "expected value");
    r.eat();
    r.leave();
    return true;
  }
  if (c < 0) return r.fail_peek(eof_value);
  return r.invalid_type("string or map");
}

// Reads a number token; anything else fails with the reader's text for `name`.
inline bool read_number(Reader& r, std::string_view name, Number& n) {
  int c = r.peek_ws();
  // Only '-' or a digit can begin a JSON number; any other byte is reported against `name`, e.g.
  // "u32", after a scalar there is read.
  if (c == '-' || (c >= '0' && c <= '9')) return r.signed_number(c, n);
  if (c < 0) return r.fail_peek(eof_value);
  return r.invalid_type(name);
}

template <class I>
bool read_integer(Reader& r, I& out) {
  constexpr std::string_view name = integer_name<I>();
  Number n;
  if (!read_number(r, name, n)) return false;
  bool fits = false;
  if (n.kind == Number::unsigned_integer) {
    // Non-negative numbers are compared with the type's maximum in 64-bit unsigned form. For
    // `std::uint8_t`, 300 > 255 gives "invalid value: integer `300`, expected u8".
    fits = n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max());
    if (fits) out = static_cast<I>(n.u);
  } else if (n.kind == Number::signed_integer) {
    if constexpr (std::is_signed_v<I>) {
      // Only the lower bound is tested for this kind. For an unsigned target the `if constexpr`
      // leaves `fits` false, so -1 read as u32 becomes "invalid value …".
      fits = n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min());
      if (fits) out = static_cast<I>(n.i);
    }
  } else {
    // A fractional or exponent number is refused as an integer with "invalid type" rather than
    // "invalid value", even when its value is whole.
    r.fail_later("invalid type: " + describe_number(n) + ", expected " + std::string(name));
    r.place_here();
    return false;
  }
  if (fits) return true;
  // Both messages are left for later and then placed at the cursor, which sits just past the
  // number at this point.
  r.fail_later("invalid value: " + describe_number(n) + ", expected " + std::string(name));
  r.place_here();
  return false;
}

template <class F>
bool read_float(Reader& r, F& out) {
  constexpr std::string_view name = sizeof(F) == 4 ? "f32" : "f64";
  Number n;
  if (!read_number(r, name, n)) return false;
  // Every number kind is accepted and converted; a u64 or i64 wider than the float's mantissa is
  // rounded by the cast.
  out = n.kind == Number::floating         ? static_cast<F>(n.f)
        : n.kind == Number::signed_integer ? static_cast<F>(n.i)
                                           : static_cast<F>(n.u);
  return true;
}

template <class T>
bool read_text(Reader& r, T& out, std::string_view expected) {
  int c = r.peek_ws();
  if (c == '"') {
    r.eat();
    std::string_view s;
    if (!r.string(s)) return false;
    // `std::string` reuses its existing storage through `assign`; other types such as
    // `std::filesystem::path` are built from the view.
    if constexpr (std::is_same_v<T, std::string>) out.assign(s);
    else out = T(s);
    return true;
  }
  if (c < 0) return r.fail_peek(eof_value);
  return r.invalid_type(expected);
}

template <class T>
bool read(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, Value>) {
    return r.value(out);
  } else if constexpr (is_optional<T>::value) {
    // Null empties the optional; any other value is read into the contained object. That object is
    // emplaced only when it is empty, so a value that is already there (e.g. a default) is
    // overwritten in place.
    if (r.peek_ws() == 'n') {
      r.eat();
      if (!r.ident("ull")) return false;
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return read(r, *out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    int c = r.peek_ws();
    if (c == '"') {
      r.eat();
      std::string_view s;
      if (!r.string(s)) return false;
      out.assign(s);
      return true;
    }
    if (c < 0) return r.fail_peek(eof_value);
    return r.invalid_type("a string");
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return read_text(r, out, "path string");
  } else if constexpr (std::is_same_v<T, PathText>) {
    return read_text(r, out.text, "path string");
  } else if constexpr (std::is_same_v<T, bool>) {
    int c = r.peek_ws();
    if (c == 't') {
      r.eat();
      out = true;
      return r.ident("rue");
    }
    if (c == 'f') {
      r.eat();
      out = false;
      return r.ident("alse");
    }
    if (c < 0) return r.fail_peek(eof_value);
    return r.invalid_type("a boolean");
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer(r, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    return read_float(r, out);
  } else if constexpr (is_vector<T>::value) {
    int c = r.peek_ws();
    if (c == '[') {
      if (!r.enter()) return false;
      r.eat();
      // The vector is cleared first, so decoding into a vector that already holds elements
      // replaces them.
      out.clear();
      bool first = true;
      bool ok = true;
      for (;;) {
        int step = r.next_element(first);
        if (step <= 0) {
          ok = step == 0;
          break;
        }
        // Each element is default-constructed in the vector and then read in place, so no
        // temporary is moved in.
        out.emplace_back();
        if (!read(r, out.back())) {
          ok = false;
          break;
        }
      }
      // The closing ']' is handled even after a failure, so that an error left for later is placed
      // at the bracket.
      ok = close_seq(r, ok);
      r.leave();
      return ok;
    }
    if (c < 0) return r.fail_peek(eof_value);
    return r.invalid_type("a sequence");
  } else if constexpr (IsEnum<T>) {
    return read_enum(r, out);
  } else if constexpr (IsRecord<T>) {
    return read_record(r, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON conversion for this type");
  }
}

// ---- conversion of parsed values ----------------------------------------------------------------

template <class T>
std::expected<T, std::string> convert(const Value& v);

template <class T, std::size_t I>
bool convert_member(const Value& v, T& out, std::string& error) {
  constexpr auto member = field_info<std::decay_t<decltype(std::get<I>(Record<T>::fields))>>::member;
  using M = field_type<T, I>;
  // The member is converted as its declared type; for an optional member a present null becomes
  // none.
  auto r = convert<M>(v);
  if (!r) {
    error = std::move(r.error());
    return false;
  }
  out.*member = std::move(*r);
  return true;
}

template <class T, std::size_t... I>
std::expected<T, std::string> convert_record(const Value& v, std::index_sequence<I...>) {
  using R = Record<T>;
  constexpr std::size_t count = sizeof...(I);
  // Fields that are absent and may be missed keep the value they have in a default-constructed
  // `T`.
  T out{};
  std::string error;
  // Keys are looked up in field order, not in the order of the object, so the first missing field
  // is reported in declaration order. Extra keys are never looked at. Repeated keys have already
  // collapsed in the parsed value.
  if (v.is_object()) {
    auto member = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) -> bool {
      auto it = v.find(keys_of<T>[K]);
      if (it == v.end()) {
        if constexpr (may_miss_key<T, K>()) return true;
        error = "missing field `" + std::string(keys_of<T>[K]) + "`";
        return false;
      }
      return convert_member<T, K>(*it, out, error);
    };
    if (!(member(std::integral_constant<std::size_t, I>{}) && ...)) return std::unexpected(std::move(error));
    return out;
  }
  if (v.is_array()) {
    auto element = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) -> bool {
      // Like the reader: a short array is accepted only when the fields it lacks are `defaulted`.
      // For a two-field record and `[]`, "invalid length 0, expected … with 2 elements" is
      // returned.
      if (K >= v.size()) {
        if constexpr (may_miss_element<T, K>()) return true;
        error = "invalid length " + std::to_string(v.size()) + ", expected " + expected_record(R::name) + " with " +
                std::to_string(count) + " elements";
        return false;
      }
      return convert_member<T, K>(v[K], out, error);
    };
    if (!(element(std::integral_constant<std::size_t, I>{}) && ...)) return std::unexpected(std::move(error));
    // Unlike the object form, extra array elements are refused once all fields were converted,
    // e.g. "invalid length 4, expected fewer elements in array" for a three-field record.
    if (v.size() > count)
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    return out;
  }
  return std::unexpected(mismatch(v, expected_record(R::name)));
}

template <class T>
std::expected<T, std::string> convert(const Value& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (is_optional<T>::value) {
    // Null becomes an empty optional; any other value must convert as the inner type, and that
    // conversion's error is passed on unchanged.
    if (v.is_null()) return T{};
    auto r = convert<typename T::value_type>(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return T{std::move(*r)};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return std::unexpected(mismatch(v, "a string"));
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    if (!v.is_string()) return std::unexpected(mismatch(v, "path string"));
    return std::filesystem::path(v.get_ref<const std::string&>());
  } else if constexpr (std::is_same_v<T, PathText>) {
    if (!v.is_string()) return std::unexpected(mismatch(v, "path string"));
    return PathText(v.get<std::string>());
  } else if constexpr (std::is_same_v<T, bool>) {
    // As in `read`, `bool` is tested before the integral case.
    if (!v.is_boolean()) return std::unexpected(mismatch(v, "a boolean"));
    return v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    constexpr std::string_view name = integer_name<T>();
    auto invalid_value = [&] {
      return std::unexpected("invalid value: " + describe(v) + ", expected " + std::string(name));
    };
    // The value library marks non-negative integers as unsigned, so this path handles 0 and above
    // whichever way the value was stored.
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid_value();
      return static_cast<T>(n);
    }
    // Signed storage can still hold a non-negative number, e.g. one built from an `int`; it gets
    // the same bound check as the unsigned path.
    if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if (n >= 0) {
        if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return invalid_value();
        return static_cast<T>(n);
      }
      // A negative value fails for every unsigned target and is range-checked against the minimum
      // for signed targets. For example, -200 read as i8 gives "invalid value: integer `-200`,
      // expected i8".
      if constexpr (std::is_unsigned_v<T>) {
        return invalid_value();
      } else {
        if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return invalid_value();
        return static_cast<T>(n);
      }
    }
    // Floats, strings, null and containers all fall through to a type mismatch that names the
    // integer type.
    return std::unexpected(mismatch(v, name));
  } else if constexpr (std::is_floating_point_v<T>) {
    // Any number is accepted, integers included, and converted by the value library.
    if (!v.is_number()) return std::unexpected(mismatch(v, sizeof(T) == 4 ? "f32" : "f64"));
    return v.get<T>();
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return std::unexpected(mismatch(v, "a sequence"));
    T out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = convert<typename T::value_type>(e);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  } else if constexpr (IsEnum<T>) {
    const Value* unit = nullptr;
    const std::string* name = nullptr;
    if (v.is_string()) {
      name = &v.get_ref<const std::string&>();
    } else if (v.is_object()) {  // {"variant": null}
      // The map form must hold exactly one key, which is the variant's name; `{}` and maps with
      // two keys fail before the name is looked at.
      if (v.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
      name = &v.begin().key();
      unit = &v.begin().value();
    } else {
      return std::unexpected(mismatch(v, "string or map"));
    }
    T out{};
    if (!enum_from_name(*name, out))
      return std::unexpected("unknown variant `" + *name + "`, expected " + enum_choices<T>());
    // The name is checked first, so `{"bad": 1}` reports the unknown variant, while `{"good": 1}`
    // reports its value as not a unit.
    if (unit && !unit->is_null()) return std::unexpected(mismatch(*unit, "unit"));
    return out;
  } else if constexpr (IsRecord<T>) {
    return convert_record<T>(v, std::make_index_sequence<field_count<T>>{});
  } else {
    static_assert(sizeof(T) == 0, "no JSON conversion for this type");
  }
}

// ---- building values ---------------------------------------------------------------------------

template <class T>
std::expected<Value, std::string> build(const T& v);

template <class T, std::size_t... I>
std::expected<Value, std::string> build_record(const T& v, std::index_sequence<I...>) {
  // Members are appended in field order to the object's underlying list, so the written object
  // keeps declaration order.
  Value out = Value::object();
  std::string error;
  auto write_field = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) -> bool {
    constexpr auto& f = std::get<K>(Record<T>::fields);
    constexpr auto member = field_info<std::decay_t<decltype(f)>>::member;
    using M = field_type<T, K>;
    if constexpr (is_optional<M>::value) {
      // `skip_if_none` only has an effect on optional members; an empty optional without it
      // becomes null.
      if (!(v.*member) && (f.flags & skip_if_none)) return true;
    }
    auto r = build(v.*member);
    if (!r) {
      error = std::move(r.error());
      return false;
    }
    out.get_ref<Value::object_t&>().emplace_back(std::string(f.key), std::move(*r));
    return true;
  };
  if (!(write_field(std::integral_constant<std::size_t, I>{}) && ...)) return std::unexpected(std::move(error));
  return out;
}

template <class T>
std::expected<Value, std::string> build(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (is_optional<T>::value) {
    if (!v) return Value(nullptr);
    return build(*v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, std::filesystem::path> || std::is_same_v<T, PathText>) {
    // Path texts pass through `path_text`, which can fail; plain strings are stored without that
    // step, and their UTF-8 is checked only when the value is dumped.
    auto text = path_text(v.native());
    if (!text) return std::unexpected(std::move(text.error()));
    return Value(std::move(*text));
  } else if constexpr (is_vector<T>::value) {
    Value out = Value::array();
    auto& items = out.get_ref<Value::array_t&>();
    items.reserve(v.size());
    for (const auto& e : v) {
      auto r = build(e);
      if (!r) return std::unexpected(std::move(r.error()));
      items.push_back(std::move(*r));
    }
    return out;
  } else if constexpr (IsEnum<T>) {
    // A value that has no spelling in `Enum<T>::values` is stored as null instead of failing.
    for (const auto& [value, spelling] : Enum<T>::values)
      if (value == v) return Value(std::string(spelling));
    return Value(nullptr);
  } else if constexpr (IsRecord<T>) {
    return build_record(v, std::make_index_sequence<field_count<T>>{});
  } else {
    static_assert(sizeof(T) == 0, "no JSON conversion for this type");
  }
}

// ---- writing records straight to text -----------------------------------------------------------

// Writes `v` (dynamic) at nesting `level`; indent 0 = compact. False for text that is not UTF-8.
bool write_dynamic(std::string& out, const Value& v, int indent, int level);
bool write_text(std::string& out, std::string_view s);
void write_float(std::string& out, double d);
void write_break(std::string& out, int indent, int level);

template <class T>
bool write(std::string& out, const T& v, int indent, int level);

// Record keys are the code's own names, printable ASCII without '"' or '\\' (checked when the
// record is compiled), so they are written as they stand.
constexpr bool plain_key(std::string_view key) {
  // A `constexpr` test, so `write_record`'s `static_assert` refuses a key with a control byte,
  // non-ASCII byte, quote or backslash at compile time.
  for (char c : key)
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  return true;
}

// `,"key":` per field, written with one append in the compact form (the comma left off for the
// first member written).
template <class T, std::size_t... I>
const std::array<std::string, sizeof...(I)>& compact_keys(std::index_sequence<I...>) {
  // Built once per record type, as a function-local static, and shared by every compact write of
  // that type.
  static const std::array<std::string, sizeof...(I)> keys{(",\"" + std::string(keys_of<T>[I]) + "\":")...};
  return keys;
}

template <class T, std::size_t... I>
bool write_record(std::string& out, const T& v, int indent, int level, std::index_sequence<I...>) {
  // Because of this check the keys can be written without escaping; `write_text` is needed only
  // for values.
  static_assert((plain_key(keys_of<T>[I]) && ...), "record keys must be plain ASCII");
  const auto& compact = compact_keys<T>(std::index_sequence<I...>{});
  bool first = true;
  out += '{';
  auto member = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) -> bool {
    constexpr auto& f = std::get<K>(Record<T>::fields);
    constexpr auto m = field_info<std::decay_t<decltype(f)>>::member;
    if constexpr (is_optional<field_type<T, K>>::value) {
      if (!(v.*m) && (f.flags & skip_if_none)) return true;
    }
    if (!indent) {
      // `first` counts as 0 or 1, so the first member skips the leading comma. For key `id`, the
      // first member appends `"id":` and later members append `,"id":`.
      out.append(compact[K].data() + first, compact[K].size() - first);
    } else {
      if (!first) out += ',';
      // The pretty form puts each member on its own line at one level deeper, with the comma at
      // the end of the previous line.
      write_break(out, indent, level + 1);
      out += '"';
      out += f.key;
      out += "\": ";
    }
    // Cleared only once a member's key is actually written, so a skipped leading optional does not
    // cause a stray comma.
    first = false;
    return write(out, v.*m, indent, level + 1);
  };
  if (!(member(std::integral_constant<std::size_t, I>{}) && ...)) return false;
  // A record with no members written stays `{}` on one line; otherwise the '}' goes on its own
  // line at the record's level.
  if (!first && indent) write_break(out, indent, level);
  out += '}';
  return true;
}

template <class T>
bool write(std::string& out, const T& v, int indent, int level) {
  if constexpr (std::is_same_v<T, Value>) {
    return write_dynamic(out, v, indent, level);
  } else if constexpr (is_optional<T>::value) {
    if (!v) {
      out += "null";
      return true;
    }
    return write(out, *v, indent, level);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return write_text(out, v);
  } else if constexpr (std::is_same_v<T, std::filesystem::path> || std::is_same_v<T, PathText>) {
    return write_text(out, v.native());
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    // 24 bytes hold any 64-bit integer, since the longest form is 20 characters with its sign.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    write_float(out, static_cast<double>(v));
    return true;
  } else if constexpr (is_vector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      if (indent) write_break(out, indent, level + 1);
      if (!write(out, e, indent, level + 1)) return false;
    }
    // An empty vector is written as `[]` with no line break in between.
    if (!first && indent) write_break(out, indent, level);
    out += ']';
    return true;
  } else if constexpr (IsEnum<T>) {
    for (const auto& [value, spelling] : Enum<T>::values)
      if (value == v) return write_text(out, spelling);
    // As in `build`, a value with no declared spelling is written as null.
    out += "null";
    return true;
  } else if constexpr (IsRecord<T>) {
    return write_record(out, v, indent, level, std::make_index_sequence<field_count<T>>{});
  } else {
    static_assert(sizeof(T) == 0, "no JSON conversion for this type");
  }
}

std::string invalid_utf8_error();

// The array step of `recode_array`. `written` turns false when an element could not be written;
// reading goes on, so that a reader failure later in the text is still the one answered.
template <class T>
bool recode_elements(Reader& r, std::string& out, bool& written) {
  int c = r.peek_ws();
  if (c != '[') {
    if (c < 0) return r.fail_peek(eof_value);
    return r.invalid_type("a sequence");
  }
  if (!r.enter()) return false;
  r.eat();
  out += '[';
  // Built once per T and copied into `item` before each element. Members an element leaves out
  // therefore take the defaults, not the previous element's values, while the strings already in
  // `item` reuse their storage through copy assignment.
  static const T defaults{};
  T item{};
  bool first = true;
  bool ok = true;
  // Separate from `first`, which `next_element` uses for the text being read; `any` tracks commas
  // in the output.
  bool any = false;
  for (;;) {
    int step = r.next_element(first);
    if (step <= 0) {
      ok = step == 0;
      break;
    }
    item = defaults;  // members a record leaves out take their defaults; texts keep their storage
    if (!read(r, item)) {
      ok = false;
      break;
    }
    if (written) {
      if (any) out += ',';
      any = true;
      // After the first write failure, `written` stays false and nothing more is appended, but
      // each remaining element is still read and checked.
      written = write(out, item, 0, 0);
    }
  }
  ok = close_seq(r, ok);
  r.leave();
  // The ']' is appended even on failure; `recode_array` then discards `out`.
  out += ']';
  return ok;
}

}  // namespace detail

template <class T>
std::expected<T, std::string> from_value(const Value& v) {
  return detail::convert<T>(v);
}

template <class T>
std::expected<T, std::string> decode(std::string_view text) {
  // The default limit gives up to 127 nested levels, and string contents are quoted in error
  // texts.
  return decode<T>(text, max_depth, Strings::quoted);
}

template <class T>
std::expected<T, std::string> decode(std::string_view text, int depth_limit, Strings strings) {
  detail::Reader r(text, depth_limit);
  if (strings == Strings::hidden) r.hide_strings();
  // `T` must be default-constructible. Fields that are left out keep the values `T{}` gives them.
  T out{};
  // `end_document` runs only after a successful read, so trailing bytes are reported only when the
  // value itself was read without error.
  if (!detail::read(r, out) || !r.end_document()) return std::unexpected(r.error_text());
  return out;
}

template <class T>
std::expected<std::string, std::string> recode_array(std::string_view text, std::size_t capacity) {
  detail::Reader r(text, max_depth);
  std::string out;
  out.reserve(capacity);
  bool written = true;
  // Reader errors are checked first and win over a write failure, even one that happened earlier
  // in the text.
  if (!detail::recode_elements<T>(r, out, written) || !r.end_document()) return std::unexpected(r.error_text());
  if (!written) return std::unexpected(detail::invalid_utf8_error());
  return out;
}

template <class T>
std::expected<Value, std::string> to_value(const T& v) {
  return detail::build(v);
}

template <class T>
std::expected<std::string, std::string> encode(const T& v) {
  std::string out;
  // The reason for failure is not returned by `write`; invalid UTF-8 is the only way writing
  // fails, so that text is answered.
  if (!detail::write(out, v, 0, 0)) return std::unexpected(detail::invalid_utf8_error());
  return out;
}

template <class T>
std::expected<std::string, std::string> encode_pretty(const T& v) {
  std::string out;
  // An indent of 2 selects the pretty form; the text ends without a line feed because nothing is
  // appended after the top-level value.
  if (!detail::write(out, v, 2, 0)) return std::unexpected(detail::invalid_utf8_error());
  return out;
}

}  // namespace launcher_lib::json
