// Launcher updates: where the update host's files may come from, and the HTTPS client that
// fetches them (libcurl).
//
// URL rules. The update host's base URL and every download URL are parsed with libcurl's own URL
// parser, the same one that later sends the request. A browser-style (WHATWG) parser resolves more
// than libcurl does ("%2e%2e" segments, backslashes, stripped tabs and line feeds), and so may many
// servers and proxies; every form that such a parser could move outside the channel's folder is
// refused here, so the trust rule is at least as strict as a WHATWG resolution would be.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace launcher_lib::updates {

// An accepted base URL of the update host.
struct BaseUrl {
  std::string url;         // normalised; its path ends with "/"
  std::string host;        // ASCII lower case
  std::uint64_t port = 0;  // the explicit port, or the scheme's
  std::string path;        // ends with "/"
};

// Accepts an absolute https URL without user, password, query or fragment (an empty "?" or "#"
// counts as present); a "/" is appended to a path that does not end with one.
std::optional<BaseUrl> base_url(std::string_view text);

// "<base>launcher/<channel>/latest.json".
std::string manifest_url(const BaseUrl& base, std::string_view channel);

// The channel's download directory: base path + "launcher/artifacts/<channel>/".
std::string download_directory(const BaseUrl& base, std::string_view channel);

// The download-location rule. When `download_url` has the base's origin (host compared in ASCII
// lower case, ports as numbers), no user or password, and a path that lies in the channel's
// download directory, answers the normalised URL: the exact text to fetch later. None otherwise,
// also for backslashes, percent-encoded dots, slashes or backslashes in the path, non-ASCII,
// white space or control characters anywhere. The host is compared as libcurl decodes it, and
// the answer is libcurl's normalised text, so what passed is exactly what is fetched.
std::optional<std::string> trusted_artifact(const BaseUrl& base, std::string_view channel,
                                            std::string_view download_url);

// Content-Length: one or more ASCII digits that fit 64 bits; none for anything else.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// "404 Not Found", "302 Found", "599 <unknown status code>": the code and its reference phrase.
std::string status_text(long code);

struct HttpRequest {
  std::string url;      // fetched exactly as given
  long timeout_ms = 0;  // total: name lookup, connection, TLS and body
  // A certificate bundle trusted instead of the system's (tests). None: the system trust store.
  std::optional<std::string> ca_file;
  std::string accept;
  std::string user_agent;
  std::uint64_t max_body = 0;  // a longer body (or a longer announced length) fails
  // Called for each piece of a success answer's body: its length and the announced length.
  std::function<void(std::uint64_t piece, std::optional<std::uint64_t> total)> on_piece;
};

struct HttpResponse {
  long status = 0;  // 2xx
  std::string body;
};

struct HttpError {
  enum class Kind {
    status,  // the server answered with a status outside 2xx (redirects are never followed)
    failed,  // transport, TLS, time limit, a body over the limit
  } kind = Kind::failed;
  long status = 0;
  std::string text;  // for `failed`: what went wrong (libcurl's text or ours), never a URL
};

// One GET over HTTPS with the server verified; redirects are answered, not followed.
std::expected<HttpResponse, HttpError> https_get(const HttpRequest& request);

// Writes one diagnostic line to the standard error stream with a single write.
void write_diagnostic(std::string_view prefix, std::string_view text);

}  // namespace launcher_lib::updates
