// The embedded front end and icons: Brotli streams compiled into the executable, and how a
// zova:// address is answered from them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace launcher_shell::assets {

struct EmbeddedFile {
  std::string_view path;    // "/assets/App-x.js"
  std::string_view packed;  // one Brotli stream
  std::size_t plain_size = 0;
};

// Generated tables, sorted by path.
std::span<const EmbeddedFile> web_files();
std::span<const EmbeddedFile> icon_files();
// The script hashes ('sha256-…') of the front end: the inline start-up script of index.html,
// shared module, launcher page, root, overlay.
// Carried with the table; no response sends them.
std::span<const std::string_view> web_files_script_hashes();

inline constexpr std::string_view origin = "zova://localhost";

// The plain bytes of `path` in `table`; none when absent or when its stream does not decode to
// exactly the stored size.
std::optional<std::string> lookup(std::span<const EmbeddedFile> table, std::string_view path);

// The path part of a request address: cut at "?"/"#", the rest after the origin (else empty),
// one trailing "/" dropped, percent-decoded as UTF-8 (bad bytes become U+FFFD), one leading "/"
// dropped.
std::string request_path(std::string_view uri);

// The content type from the requested path's extension, else from the body.
std::string content_type(std::string_view requested_path, std::string_view body);

struct Response {
  std::string body;
  std::string content_type;
};

// Answers a request address from `table`: the first of "/p", "/p.html", "/p/index.html",
// "/index.html" that decodes. None only when even "/index.html" fails.
std::optional<Response> answer(std::span<const EmbeddedFile> table, std::string_view uri);

}  // namespace launcher_shell::assets
