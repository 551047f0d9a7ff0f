/*
 * Validates update URLs with libcurl's own URL parser and fetches them with one libcurl easy
 * transfer per call. parse_update_url holds the checks shared by base_url and trusted_artifact;
 * both answer libcurl's re-serialised URL, so the text that passed is the text later fetched.
 * https_get wires a Transfer record into the header and body callbacks, whose flags decide the
 * error reported after the transfer ends. global_init runs once per process before any URL or easy
 * handle is made.
 */
#include "update_http.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <memory>
#include <mutex>
#include <utility>

#include "support/files.hpp"
#include "support/text.hpp"

namespace launcher_lib::updates {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Any error or absent part gives none; the libcurl-allocated text is freed after it is copied.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

using support::ascii_lower;

// Only the haystack is lower-cased, so needle must already be lower case.
bool contains_ci(std::string_view haystack, std::string_view needle) {
  return ascii_lower(haystack).find(needle) != std::string::npos;
}

// Bytes that libcurl keeps or refuses but a WHATWG parser strips, encodes or reads as "/".
bool plain_ascii(std::string_view text) {
  // Refuses space, every control byte, DEL, all non-ASCII bytes and the backslash before libcurl
  // sees the text.
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7f || c == '\\') return false;
  return true;
}

// A path free of segments that a WHATWG parser would resolve as "." or "..", and of encoded
// separators that a server might decode into new segments.
bool safe_path(std::string_view path) {
  // An encoded slash or backslash anywhere fails in either case, e.g. "/a%2Fb".
  if (contains_ci(path, "%2f") || contains_ci(path, "%5c")) return false;
  std::size_t start = 0;
  // Using <= also visits the empty segment after a trailing "/"; only percent-encoded dot forms
  // are tested, so "/x/%2E%2e/y" lower-cases to "%2e%2e" and fails.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string segment = ascii_lower(path.substr(start, end - start));
    if (segment == "%2e" || segment == ".%2e" || segment == "%2e." || segment == "%2e%2e") return false;
    start = end + 1;
  }
  return true;
}

struct ParsedUrl {
  UrlHandle handle;
  std::string host;  // lower case
  std::uint64_t port = 0;
  std::string path;
};

// The parts every update URL must satisfy: https, no user or password, an ASCII host without
// percent signs, a safe path.
std::optional<ParsedUrl> parse_update_url(std::string_view text) {
  if (!plain_ascii(text)) return std::nullopt;
  global_init();
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  std::string owned(text);
  // curl_url_set needs a terminated string, hence the owned copy.
  if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (!scheme || ascii_lower(*scheme) != "https") return std::nullopt;
  char* out = nullptr;
  // Any answer other than 'no user' or 'no password' fails, and out is freed whatever was
  // returned.
  if (curl_url_get(u.get(), CURLUPART_USER, &out, 0) != CURLUE_NO_USER) {
    curl_free(out);
    return std::nullopt;
  }
  if (curl_url_get(u.get(), CURLUPART_PASSWORD, &out, 0) != CURLUE_NO_PASSWORD) {
    curl_free(out);
    return std::nullopt;
  }
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto path = url_part(u.get(), CURLUPART_PATH);
  // A percent sign in the host as libcurl returns it is refused outright.
  if (!host || host->empty() || host->find('%') != std::string::npos || !port || !path) return std::nullopt;
  ParsedUrl p;
  // The whole port text must be digits that fit 64 bits.
  if (auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), p.port);
      ec != std::errc() || end != port->data() + port->size())
    return std::nullopt;
  if (!safe_path(*path)) return std::nullopt;
  p.handle = std::move(u);
  p.host = ascii_lower(*host);
  p.path = std::move(*path);
  return p;
}

}  // namespace

std::optional<BaseUrl> base_url(std::string_view text) {
  // libcurl drops an empty fragment silently, so the raw text decides.
  if (text.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  auto p = parse_update_url(text);
  if (!p) return std::nullopt;
  if (p->path.empty() || !p->path.ends_with('/')) {
    p->path += '/';
    if (curl_url_set(p->handle.get(), CURLUPART_PATH, p->path.c_str(), 0) != CURLUE_OK) return std::nullopt;
  }
  auto url = url_part(p->handle.get(), CURLUPART_URL);
  if (!url) return std::nullopt;
  return BaseUrl{std::move(*url), std::move(p->host), p->port, std::move(p->path)};
}

std::string manifest_url(const BaseUrl& base, std::string_view channel) {
  return base.url + "launcher/" + std::string(channel) + "/latest.json";
}

// Path only, without scheme or host, for the prefix test in trusted_artifact.
std::string download_directory(const BaseUrl& base, std::string_view channel) {
  return base.path + "launcher/artifacts/" + std::string(channel) + "/";
}

std::optional<std::string> trusted_artifact(const BaseUrl& base, std::string_view channel,
                                            std::string_view download_url) {
  auto p = parse_update_url(download_url);
  // Ports are compared as numbers after the default-port fill, so ":443" matches a base written
  // without a port.
  if (!p || p->host != base.host || p->port != base.port) return std::nullopt;
  // The directory ends with "/", so channel "stable" does not admit
  // "/launcher/artifacts/stable2/x".
  if (!p->path.starts_with(download_directory(base, channel))) return std::nullopt;
  return url_part(p->handle.get(), CURLUPART_URL);
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  // from_chars reports a value over 64 bits as an error; the digit loop then requires every byte
  // to be a digit.
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  for (char c : value)
    if (c < '0' || c > '9') return std::nullopt;
  return n;
}

std::string status_text(long code) {
  static constexpr std::pair<long, std::string_view> phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // Linear search of the table; any code not listed gets the fixed unknown text.
  for (const auto& [c, phrase] : phrases)
    if (c == code) return std::to_string(code) + " " + std::string(phrase);
  return std::to_string(code) + " <unknown status code>";
}

namespace {

// Bytes below U+0020 and DEL written as \xNN, so that no server text can forge a line.
std::string escape_controls(std::string_view s) {
  // Example: a line feed becomes the four characters \x0a; bytes 0x80 and above pass unchanged.
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The system trust store. A libcurl built on one distribution knows only its own bundle path,
// so the first existing file of the usual places is named explicitly.
std::optional<std::string> system_ca_bundle() {
  static constexpr std::array<const char*, 5> candidates{
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // newer Fedora, RHEL
      "/etc/ssl/cert.pem",                                  // Alpine, Void
  };
  // The first readable file wins; with none, libcurl keeps its own default.
  for (const char* path : candidates)
    if (::access(path, R_OK) == 0) return std::string(path);
  return std::nullopt;
}

// Per-call state shared by on_header, on_body and https_get through the callback user pointers; it
// lives on https_get's stack for the whole transfer.
struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* handle = nullptr;
  std::string body;
  // Content-Length of the current response; none when absent or invalid.
  std::optional<std::uint64_t> total;
  bool started = false;     // the first body piece was seen
  long refused_status = 0;  // a status outside 2xx ended the transfer
  bool too_large = false;
};

// Trims leading blanks and trailing blanks plus the CR LF that ends each header line.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Every header block (1xx included) starts with a status line.
  if (line.starts_with("HTTP/")) {
    // Clearing the length at each status line keeps an interim 1xx response's Content-Length from
    // applying to the final response.
    t->total.reset();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Header names compare case-insensitively; an invalid value clears total.
    if (ascii_lower(line.substr(0, colon)) == "content-length")
      t->total = parse_content_length(trim_ows(line.substr(colon + 1)));
  }
  // Returning less than the full byte count would make libcurl abort the transfer.
  return size * count;
}

bool success(long status) { return status >= 200 && status <= 299; }

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  if (!t->started) {
    // libcurl hands over the body of a 404 or a 302 too: the status decides before any byte.
    t->started = true;
    long status = 0;
    // By the first body piece the headers are complete, so this is the final response code.
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (!success(status)) {
      t->refused_status = status;
      return CURL_WRITEFUNC_ERROR;
    }
    // An announced length above the limit fails before any byte is stored; otherwise it sizes the
    // buffer once.
    if (t->total && *t->total > t->request->max_body) {
      t->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (t->total) t->body.reserve(static_cast<std::size_t>(*t->total));
  }
  // Written as a subtraction so it cannot overflow; body.size() never exceeds max_body because
  // each append passes this test. Example: max_body 10, body 8, piece 3 gives 3 > 2 and fails.
  if (length > t->request->max_body - t->body.size()) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.append(data, length);
  if (t->request->on_piece) t->request->on_piece(length, t->total);
  return length;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::expected<HttpResponse, HttpError> https_get(const HttpRequest& request) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(HttpError{HttpError::Kind::failed, 0, "libcurl could not start a transfer"});
  CURL* h = easy.get();
  Transfer t;
  t.request = &request;
  t.handle = h;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // The list lives in headers until the function returns, so it outlasts curl_easy_perform.
  if (!request.accept.empty()) headers.reset(curl_slist_append(nullptr, ("Accept: " + request.accept).c_str()));

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are not followed, so a 3xx answer reaches on_body or the final status check and
  // becomes a status error.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  // NOSIGNAL keeps libcurl from using signals for time-outs, which matters when other threads call
  // this function.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Proxy CONNECT response headers are kept out of on_header, so their status line and length
  // never touch total.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (auto ca = request.ca_file ? request.ca_file : system_ca_bundle())
    curl_easy_setopt(h, CURLOPT_CAINFO, ca->c_str());
  if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(h);
  // The refused status is checked first: the body callback's error also gives rc a write error,
  // which would otherwise hide the status.
  if (t.refused_status) return std::unexpected(HttpError{HttpError::Kind::status, t.refused_status, {}});
  if (t.too_large)
    return std::unexpected(HttpError{HttpError::Kind::failed, 0,
                                     "the response is larger than " + std::to_string(request.max_body) + " bytes"});
  if (rc != CURLE_OK) {
    // errbuf holds libcurl's detailed text when it wrote one; otherwise the generic text for rc is
    // used.
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(HttpError{HttpError::Kind::failed, 0, std::move(text)});
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // An empty body never reached the write callback.
  if (!success(status)) return std::unexpected(HttpError{HttpError::Kind::status, status, {}});
  return HttpResponse{status, std::move(t.body)};
}

// The whole line is built first so write_all gets it as one buffer; its result is ignored.
void write_diagnostic(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line += prefix;
  line += escape_controls(text);
  line += '\n';
  (void)support::write_all(STDERR_FILENO, line);
}

}  // namespace launcher_lib::updates
