// Template part of json.hpp; include json.hpp instead.
#pragma once

#include <array>
#include <charconv>
#include <limits>

namespace launcher_lib::json {

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

std::string mismatch(const Value& v, std::string_view expected);
std::string expected_record(std::string_view name);
std::string enum_expectation(const std::string_view* names, std::size_t count);
std::expected<std::string, std::string> path_text(const std::filesystem::path& p);

template <class T>
std::expected<T, std::string> convert(const Value& v);

template <class T>
std::expected<T, std::string> convert_record(const Value& v) {
  using R = Record<T>;
  T out{};
  constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(R::fields)>>;
  std::string error;
  if (v.is_object()) {
    auto read_field = [&](const auto& f) -> bool {
      using F = std::decay_t<decltype(f)>;
      return [&]<auto M>(const Field<M>&) -> bool {
        using MT = typename member_traits<decltype(M)>::type;
        auto it = v.find(std::string(f.key));
        if (it == v.end()) {
          if constexpr (is_optional<MT>::value) return true;
          if (f.flags & defaulted) return true;
          error = "missing field `" + std::string(f.key) + "`";
          return false;
        }
        auto r = convert<MT>(*it);
        if (!r) {
          error = std::move(r.error());
          return false;
        }
        out.*M = std::move(*r);
        return true;
      }(static_cast<const F&>(f));
    };
    bool ok = std::apply([&](const auto&... f) { return (read_field(f) && ...); }, R::fields);
    if (!ok) return std::unexpected(std::move(error));
    return out;
  }
  if (v.is_array()) {
    std::size_t index = 0;
    auto read_element = [&](const auto& f) -> bool {
      using F = std::decay_t<decltype(f)>;
      return [&]<auto M>(const Field<M>&) -> bool {
        using MT = typename member_traits<decltype(M)>::type;
        if (index >= v.size()) {
          if constexpr (is_optional<MT>::value) return true;
          if (f.flags & defaulted) return true;
          error = "invalid length " + std::to_string(v.size()) + ", expected " +
                  expected_record(R::name) + " with " + std::to_string(count) + " elements";
          return false;
        }
        auto r = convert<MT>(v[index++]);
        if (!r) {
          error = std::move(r.error());
          return false;
        }
        out.*M = std::move(*r);
        return true;
      }(static_cast<const F&>(f));
    };
    bool ok = std::apply([&](const auto&... f) { return (read_element(f) && ...); }, R::fields);
    if (!ok) return std::unexpected(std::move(error));
    if (v.size() > count) return std::unexpected(std::string("trailing characters"));
    return out;
  }
  return std::unexpected(mismatch(v, expected_record(R::name)));
}

template <class T>
std::expected<T, std::string> convert(const Value& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) return T{};
    auto r = convert<typename T::value_type>(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return T{std::move(*r)};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return std::unexpected(mismatch(v, "a string"));
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    if (!v.is_string()) return std::unexpected(mismatch(v, "path string"));
    return std::filesystem::path(v.get<std::string>());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return std::unexpected(mismatch(v, "a boolean"));
    return v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    constexpr std::string_view name = std::is_same_v<T, std::uint32_t>   ? "u32"
                                      : std::is_same_v<T, std::uint64_t> ? "u64"
                                      : std::is_same_v<T, std::int64_t>  ? "i64"
                                      : std::is_same_v<T, std::int32_t>  ? "i32"
                                                                         : "an integer";
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected("invalid value: " + describe(v) + ", expected " + std::string(name));
      return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        return std::unexpected("invalid value: " + describe(v) + ", expected " + std::string(name));
      } else {
        if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
          return std::unexpected("invalid value: " + describe(v) + ", expected " + std::string(name));
        return static_cast<T>(n);
      }
    }
    return std::unexpected(mismatch(v, name));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return std::unexpected(mismatch(v, "f64"));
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
    constexpr auto& values = Enum<T>::values;
    if (!v.is_string()) return std::unexpected(mismatch(v, "string or map"));
    const auto& s = v.get_ref<const std::string&>();
    for (const auto& [value, spelling] : values)
      if (s == spelling) return value;
    std::array<std::string_view, values.size()> names{};
    for (std::size_t i = 0; i < values.size(); ++i) names[i] = values[i].second;
    return std::unexpected("unknown variant `" + s + "`, expected " +
                           enum_expectation(names.data(), names.size()));
  } else if constexpr (IsRecord<T>) {
    return convert_record<T>(v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON conversion for this type");
  }
}

template <class T>
std::expected<Value, std::string> build(const T& v);

template <class T>
std::expected<Value, std::string> build_record(const T& v) {
  using R = Record<T>;
  Value out = Value::object();
  std::string error;
  auto write_field = [&](const auto& f) -> bool {
    using F = std::decay_t<decltype(f)>;
    return [&]<auto M>(const Field<M>&) -> bool {
      using MT = typename member_traits<decltype(M)>::type;
      if constexpr (is_optional<MT>::value) {
        if (!(v.*M) && (f.flags & skip_if_none)) return true;
      }
      auto r = build(v.*M);
      if (!r) {
        error = std::move(r.error());
        return false;
      }
      out[std::string(f.key)] = std::move(*r);
      return true;
    }(static_cast<const F&>(f));
  };
  bool ok = std::apply([&](const auto&... f) { return (write_field(f) && ...); }, R::fields);
  if (!ok) return std::unexpected(std::move(error));
  return out;
}

template <class T>
std::expected<Value, std::string> build(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (is_optional<T>::value) {
    if (!v) return Value(nullptr);
    return build(*v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                       std::is_arithmetic_v<T>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    auto text = path_text(v);
    if (!text) return std::unexpected(std::move(text.error()));
    return Value(std::move(*text));
  } else if constexpr (is_vector<T>::value) {
    Value out = Value::array();
    for (const auto& e : v) {
      auto r = build(e);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  } else if constexpr (IsEnum<T>) {
    for (const auto& [value, spelling] : Enum<T>::values)
      if (value == v) return Value(std::string(spelling));
    return Value(nullptr);
  } else if constexpr (IsRecord<T>) {
    return build_record(v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON conversion for this type");
  }
}

}  // namespace detail

template <class T>
std::expected<T, std::string> from_value(const Value& v) {
  return detail::convert<T>(v);
}

template <class T>
std::expected<T, std::string> decode(std::string_view text) {
  auto v = parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return detail::convert<T>(*v);
}

template <class T>
std::expected<Value, std::string> to_value(const T& v) {
  return detail::build(v);
}

template <class T>
std::expected<std::string, std::string> encode(const T& v) {
  auto value = detail::build(v);
  if (!value) return std::unexpected(std::move(value.error()));
  return dump(*value);
}

template <class T>
std::expected<std::string, std::string> encode_pretty(const T& v) {
  auto value = detail::build(v);
  if (!value) return std::unexpected(std::move(value.error()));
  return dump_pretty(*value);
}

}  // namespace launcher_lib::json
