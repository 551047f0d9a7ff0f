#include "support/json.hpp"

#include <cstdio>

namespace launcher_lib::json {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned c = b[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

void append_number(std::string& out, double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

bool write_value(std::string& out, const Value& v, int indent, int level) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; return true;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return true;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return true;
    case Value::value_t::number_float: append_number(out, v.get<double>()); return true;
    case Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (!valid_utf8(s)) return false;
      append_quoted(out, s);
      return true;
    }
    case Value::value_t::array:
    case Value::value_t::object: {
      bool object = v.is_object();
      out += object ? '{' : '[';
      if (v.empty()) {
        out += object ? '}' : ']';
        return true;
      }
      bool first = true;
      auto newline = [&](int lvl) {
        if (indent <= 0) return;
        out += '\n';
        out.append(static_cast<std::size_t>(indent * lvl), ' ');
      };
      if (object) {
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out += ',';
          first = false;
          newline(level + 1);
          if (!valid_utf8(it.key())) return false;
          append_quoted(out, it.key());
          out += indent > 0 ? ": " : ":";
          if (!write_value(out, it.value(), indent, level + 1)) return false;
        }
      } else {
        for (const auto& e : v) {
          if (!first) out += ',';
          first = false;
          newline(level + 1);
          if (!write_value(out, e, indent, level + 1)) return false;
        }
      }
      newline(level);
      out += object ? '}' : ']';
      return true;
    }
    default: out += "null"; return true;
  }
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) {
  bool too_deep = false;
  auto cb = [&](int depth, nlohmann::detail::parse_event_t ev, Value&) {
    if ((ev == nlohmann::detail::parse_event_t::object_start ||
         ev == nlohmann::detail::parse_event_t::array_start) &&
        depth >= max_depth - 1)
      too_deep = true;
    return true;
  };
  try {
    Value v = Value::parse(text.begin(), text.end(), cb, true, false);
    if (too_deep) return std::unexpected(std::string("recursion limit exceeded at line 1 column 0"));
    return v;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()) + " at line 1 column 0");
  }
}

std::expected<std::string, std::string> dump(const Value& v) {
  std::string out;
  if (!write_value(out, v, 0, 0)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  return out;
}

std::expected<std::string, std::string> dump_pretty(const Value& v) {
  std::string out;
  if (!write_value(out, v, 2, 0)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  return out;
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float: {
      std::string s;
      append_number(s, v.get<double>());
      return "floating point `" + s + "`";
    }
    case Value::value_t::string: {
      std::string s = "string ";
      append_quoted(s, v.get_ref<const std::string&>());
      return s;
    }
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

namespace detail {

std::string mismatch(const Value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::string expected_record(std::string_view name) { return "struct " + std::string(name); }

std::string enum_expectation(const std::string_view* names, std::size_t count) {
  std::string out;
  if (count == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

std::expected<std::string, std::string> path_text(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (!valid_utf8(s)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  return s;
}

}  // namespace detail

}  // namespace launcher_lib::json
