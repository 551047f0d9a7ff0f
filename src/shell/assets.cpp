/*
 * Answers requests from tables of embedded files. request_path reduces an address to a plain
 * relative path, and answer tries fallback names in order. lookup binary-searches a table sorted
 * by path and Brotli-decodes the entry, and content_type picks the type from the requested path,
 * not from the entry that was found.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "support/text.hpp"

namespace launcher_shell::assets {

std::optional<std::string> lookup(std::span<const EmbeddedFile> table, std::string_view path) {
  // The table must be sorted by path in string_view order; the equality check then rejects the
  // nearest larger entry.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == table.end() || it->path != path) return std::nullopt;
  std::string plain(it->plain_size, '\0');
  // One spare byte: a stream that decodes to more than the stored size is refused, not cut.
  plain.push_back('\0');
  size_t size = plain.size();
  auto result = BrotliDecoderDecompress(it->packed.size(), reinterpret_cast<const uint8_t*>(it->packed.data()), &size,
                                        reinterpret_cast<uint8_t*>(plain.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != it->plain_size) return std::nullopt;
  // Drops the spare byte.
  plain.resize(size);
  return plain;
}

std::string request_path(std::string_view uri) {
  auto cut = uri.find_first_of("?#");
  if (cut != std::string_view::npos) uri = uri.substr(0, cut);
  std::string_view rest;
  // An address outside the origin leaves the path empty, which later falls back to "/index.html".
  if (uri.starts_with(origin)) rest = uri.substr(origin.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string decoded;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // A "%" needs two following characters that are both hex digits; "%zz" or a trailing "%4" are
    // kept literally.
    if (rest[i] == '%' && i + 2 < rest.size()) {
      int h = launcher_lib::support::hex_value(rest[i + 1]), l = launcher_lib::support::hex_value(rest[i + 2]);
      if (h >= 0 && l >= 0) {
        decoded += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    decoded += rest[i];
  }
  // Decoded bytes need not be UTF-8, so they are made valid before use.
  decoded = launcher_lib::support::lossy_utf8(decoded);
  if (!decoded.empty() && decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::string content_type(std::string_view requested_path, std::string_view body) {
  auto slash = requested_path.rfind('/');
  auto dot = requested_path.rfind('.');
  // A dot counts only after the last slash, so "/a.b/c" has no extension; "APP.JS" lowercases to
  // js.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(requested_path.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
    if (ext == "csv") return "text/csv";
    if (ext == "html") return "text/html";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "json") return "application/json";
    if (ext == "jsonld") return "application/ld+json";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "txt") return "text/plain";
  }
  if (body.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (body.starts_with("wOF2") || body.starts_with("wOFF")) return "application/font-woff";
  // The default also types extensionless routes such as "/launcher", served from "/launcher.html".
  return "text/html";
}

std::optional<Response> answer(std::span<const EmbeddedFile> table, std::string_view uri) {
  std::string p = request_path(uri);
  // The last entry makes every unknown path serve the front end's index; for an empty path the
  // first three names are "/", "/.html" and "//index.html".
  const std::string candidates[] = {"/" + p, "/" + p + ".html", "/" + p + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    if (auto body = lookup(table, candidate)) {
      // The type comes from the requested path, so a fallback index.html body is sniffed or
      // defaulted to text/html.
      std::string type = content_type("/" + p, *body);
      return Response{std::move(*body), std::move(type)};
    }
  }
  return std::nullopt;
}

}  // namespace launcher_shell::assets
