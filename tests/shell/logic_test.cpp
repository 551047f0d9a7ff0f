// The shell's plain logic: serving embedded files, wildcard matching, grants, the opener's allow
// list, the bridge's sender check and routing, drops, hot-key masks and the exit rule.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>

#include <fstream>
#include <sstream>

#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/desktop.hpp"
#include "shell/glob.hpp"
#include "shell/permissions.hpp"
#include "shell_benchmark_urls.hpp"
#include "shell_permissions_data.hpp"

namespace launcher_shell::assets {
// Declared here without a header; the tests reach the fixture site's embedded table through it,
// and each entry's path begins with "/".
std::span<const EmbeddedFile> fixture_files();
}

namespace {

using launcher_lib::json::Value;
using namespace launcher_shell;

// Reads a whole fixture file in binary mode from the source tree. If the file cannot be opened,
// the result is an empty string rather than an exception, so the comparison that uses it fails
// instead of crashing the test.
std::string read_fixture(const std::string& rel) {
  std::ifstream in(std::string(ZOVA_SOURCE_DIR) + "/tests/shell/fixture_site/" + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- embedded files --------------------------------------------------------------------------

TEST(EmbeddedFiles, EveryFileRoundTripsByteExact) {
  auto table = assets::fixture_files();
  ASSERT_GE(table.size(), 7u);
  // Strictly increasing paths: the table must be sorted, and a duplicate path also fails here.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path) << "table must be sorted";
  for (const auto& f : table) {
    // lookup decodes the stored stream back to plain bytes, which must match the file on disk
    // exactly; substr(1) drops the leading "/" to get the path relative to the fixture folder.
    auto plain = assets::lookup(table, f.path);
    ASSERT_TRUE(plain) << f.path;
    EXPECT_EQ(*plain, read_fixture(std::string(f.path.substr(1)))) << f.path;
  }
}

TEST(EmbeddedFiles, RequestsResolveToFileAndType) {
  const std::string index = read_fixture("index.html");
  struct Case {
    const char* uri;
    std::string body;
    const char* type;
  };
  // Query and fragment are cut off before lookup. A path with no file falls back to index.html,
  // but its content type still comes from the requested path: "assets/missing.js" gets the index
  // body as text/javascript. Paths with ".." never reach a file outside the table. A URI of
  // another origin counts as an empty path, which serves the index.
  const Case cases[] = {
      {"zova://localhost/", index, "text/html"},
      {"zova://localhost", index, "text/html"},
      {"zova://localhost/index.html", index, "text/html"},
      {"zova://localhost/index.html#game-overlay", index, "text/html"},
      {"zova://localhost/index.html?x=1#y", index, "text/html"},
      {"zova://localhost/about", read_fixture("about.html"), "text/html"},       // ".html" candidate
      {"zova://localhost/docs/", read_fixture("docs/index.html"), "text/html"},  // "/index.html" candidate
      {"zova://localhost/library", index, "text/html"},                          // the document
      {"zova://localhost/assets/app.js", read_fixture("assets/app.js"), "text/javascript"},
      {"zova://localhost/assets/missing.js", index, "text/javascript"},  // type follows the request
      {"zova://localhost/assets/logo.png", read_fixture("assets/logo.png"), "image/png"},
      {"zova://localhost/assets/font.bin", read_fixture("assets/font.bin"), "application/font-woff"},
      {"zova://localhost/data.CSV", index, "text/csv"},  // lower-cased extension; lookup is exact
      {"zova://localhost/data.csv", read_fixture("data.csv"), "text/csv"},
      {"zova://localhost/with%20space/%C3%A9.txt", read_fixture("with space/é.txt"), "text/plain"},
      {"zova://localhost/../index.html", index, "text/html"},
      {"zova://localhost/assets/../../etc/passwd", index, "text/html"},
      {"http://evil.example/assets/app.js", index, "text/html"},      // another origin: empty path
      {"zova://localhost//assets/app.js", index, "text/javascript"},  // only one leading "/" dropped
  };
  // answer fails only when even the fallback cannot be served, so every case here must succeed.
  for (const auto& c : cases) {
    auto r = assets::answer(assets::fixture_files(), c.uri);
    ASSERT_TRUE(r) << c.uri;
    EXPECT_EQ(r->body, c.body) << c.uri;
    EXPECT_EQ(r->content_type, c.type) << c.uri;
  }
}

TEST(EmbeddedFiles, RequestPathDecoding) {
  // Percent escapes are decoded only when two hex digits follow. The decoded bytes then go through
  // a UTF-8 check that turns each bad or truncated sequence into U+FFFD. One trailing "/" is
  // removed and the query is dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"zova://localhost/a%2Fb", "a/b"},
      {"zova://localhost/%ff", "\xEF\xBF\xBD"},     // invalid UTF-8 becomes U+FFFD
      {"zova://localhost/%e2%82", "\xEF\xBF\xBD"},  // truncated sequence
      {"zova://localhost/%zz", "%zz"},              // not an escape
      {"zova://localhost/a%2", "a%2"},
      {"zova://localhost/x//", "x/"},  // one trailing "/" only
      {"zova://localhost/x?q=%20", "x"},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(assets::request_path(uri), path) << uri;
}

TEST(EmbeddedFiles, ContentTypesByExtensionThenBody) {
  // Each case pairs a path with a body. An unknown extension whose body carries no recognised
  // signature ends at text/html. Only the final path segment can have an extension, so
  // "/dir.v2/file" has none. "LESS" shows that extensions are compared lower-cased.
  const std::tuple<const char*, std::string, const char*> cases[] = {
      {"/a.css", "", "text/css"},
      {"/a.LESS", "", "text/css"},
      {"/a.sass", "", "text/css"},
      {"/a.styl", "", "text/css"},
      {"/a.mjs", "", "text/javascript"},
      {"/a.json", "", "application/json"},
      {"/a.jsonld", "", "application/ld+json"},
      {"/a.svg", "", "image/svg+xml"},
      {"/a.txt", "", "text/plain"},
      {"/a.png", std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"/a.woff2", "wOF2....", "application/font-woff"},
      {"/a.woff", "wOFF....", "application/font-woff"},
      {"/a.bin", "plain bytes", "text/html"},
      {"/dir.v2/file", "x", "text/html"},  // a dot in a folder is no extension
  };
  for (const auto& [path, body, type] : cases) EXPECT_EQ(assets::content_type(path, body), type) << path;
}

// The buffer starts at the encoder's worst-case size and is shrunk to the size the encoder wrote
// back through `size`.
std::string brotli(const std::string& plain) {
  size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const uint8_t*>(plain.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// The third field of EmbeddedFile is the decoded length. lookup rejects a stream that is cut
// short, and also one whose output differs from that length in either direction: "let a = 1;" is
// 10 bytes, so the stored sizes 9 and 11 both miss.
TEST(EmbeddedFiles, BadStreamsAreMissesAndFallThrough) {
  const std::string page = brotli("<p>index</p>");
  const std::string js = brotli("let a = 1;");
  const std::string corrupted = js.substr(0, js.size() - 2);  // cut short
  const assets::EmbeddedFile table[] = {
      {"/a.js", corrupted, 10},
      {"/b.js", js, 9},   // decodes to more than the stored size
      {"/c.js", js, 11},  // decodes to less
      {"/index.html", page, 12},
  };
  EXPECT_FALSE(assets::lookup(table, "/a.js"));
  EXPECT_FALSE(assets::lookup(table, "/b.js"));
  EXPECT_FALSE(assets::lookup(table, "/c.js"));
  // The broken "/a.js" falls through to the index, "<p>index</p>" (12 bytes, matching its stored
  // size). Its type still follows the requested ".js".
  auto r = assets::answer(table, "zova://localhost/a.js");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "<p>index</p>");
  EXPECT_EQ(r->content_type, "text/javascript");

  // With the index itself undecodable there is nothing left to fall back to, so the whole answer
  // fails.
  const assets::EmbeddedFile broken_index[] = {{"/index.html", "\xff\xfe not brotli", 10}};
  EXPECT_FALSE(assets::answer(broken_index, "zova://localhost/"));
}

TEST(EmbeddedFiles, ProgramTablesHoldTheIcons) {
  auto icon_file = [](const char* name) {
    std::ifstream in(std::string(ZOVA_SOURCE_DIR) + "/icons/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // The icon tables must hold the two PNG files from the icons folder byte for byte. lookup's
  // optional result is compared directly with the file's string.
  const std::string small = icon_file("32x32.png"), large = icon_file("128x128.png");
  ASSERT_FALSE(small.empty());
  ASSERT_FALSE(large.empty());
  EXPECT_EQ(assets::lookup(assets::icon_files(), "/128x128.png"), large);
  EXPECT_EQ(assets::lookup(assets::icon_files(), "/32x32.png"), small);

  // The page shows the same files: the document icon is the window icon, the logo the tray icon.
  auto page = assets::lookup(assets::web_files(), "/index.html");
  ASSERT_TRUE(page);
  // The search text ends at the "." of a relative href. For href="./x.png" the substring taken is
  // "/x.png", which is already in table form.
  const std::string link = "<link rel=\"icon\" type=\"image/png\" href=\".";
  auto at = page->find(link);
  if (at == std::string::npos) GTEST_SKIP() << "the stand-in page has no icon";
  at += link.size();
  EXPECT_EQ(assets::lookup(assets::web_files(), page->substr(at, page->find('"', at) - at)), small);
  bool logo = false;
  // At least one PNG of the web table must decode to the same bytes as the 128x128 icon.
  for (const auto& f : assets::web_files())
    if (f.path.ends_with(".png") && assets::lookup(assets::web_files(), f.path) == large) logo = true;
  EXPECT_TRUE(logo) << "the page's logo is the tray icon's file";
}

// Every script of the page has its hash carried with the table: each module, and first the inline
// early script of index.html.
TEST(EmbeddedFiles, ScriptHashesCoverTheInlineScript) {
  // Builds a Content-Security-Policy source expression. GLib returns SHA-256 as 64 hex characters;
  // each pair is turned back into one of 32 raw bytes, which are base64-encoded and wrapped as
  // 'sha256-…'.
  auto hash = [](std::string_view text) {
    gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_SHA256, text.data(), static_cast<gssize>(text.size()));
    guchar digest[32];
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<guchar>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    g_free(hex);
    gchar* b64 = g_base64_encode(digest, sizeof digest);
    std::string out = "'sha256-" + std::string(b64) + "'";
    g_free(b64);
    return out;
  };
  auto page = assets::lookup(assets::web_files(), "/index.html");
  ASSERT_TRUE(page);
  auto open = page->find("<script>");
  if (open == std::string::npos) GTEST_SKIP() << "the stand-in page has no inline script";
  // Skips the 8 characters of "<script>" so the hashed text starts right after the tag.
  open += 8;
  auto hashes = assets::web_files_script_hashes();
  ASSERT_FALSE(hashes.empty());
  // The first hash must cover exactly the text between the inline script's tags.
  EXPECT_EQ(hashes[0], hash(std::string_view(*page).substr(open, page->find("</script>", open) - open)));
  std::size_t modules = 0;
  for (const auto& f : assets::web_files()) modules += f.path.ends_with(".js");
  // One hash for each ".js" file of the table plus the inline script's, so a module without a
  // hash, or an extra hash, fails.
  EXPECT_EQ(hashes.size(), modules + 1);
}

// ---- wildcard matching -----------------------------------------------------------------------

TEST(Glob, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "Main", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "a/b/c", true},  // "*" crosses "/"
      {"a*c", "abbbc", true},
      {"a*c", "abbbd", false},
      {"a*b*c", "aXbYbZc", true},
      {"?", "é", true},  // one code point, not one byte
      {"?", "ab", false},
      {"??", "é", false},
      {"[0-9]*", "7abc", true},
      {"[0-9]*", "abc", false},
      {"[0-9]*", "", false},
      {"[!0-9]", "a", true},
      {"[!0-9]", "5", false},
      {"[^0-9]", "^", true},  // "^" is no negation here
      {"[^0-9]", "a", false},
      {"[?]", "?", true},
      {"[?]", "x", false},
      {"[]]", "]", true},
      {"[a-cx]", "x", true},
      {"[a-c]", "d", false},
      {"[é-ë]", "ê", true},
      {"[abc", "[abc", true},       // an unclosed bracket is literal
      {"\\*", "\\anything", true},  // backslash is literal
      {"\\*", "*", false},
      {".*", ".hidden", true},
      {"*.txt", "dir/.txt", true},
      {"https://a.test/app/*", "https://a.test/app/1091500/", true},
  };
  // The pattern comes first and the text second; the message shows both when a case fails.
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

// ---- grants ----------------------------------------------------------------------------------

TEST(Grants, CountsByFacility) {
  // The 98 granted commands are the sum of the per-facility counts below.
  const Grants& g = builtin_grants();
  EXPECT_EQ(g.granted.size(), 98u);
  std::map<std::string, int> per;
  for (const auto& [name, windows] : g.granted) {
    // Names have the form "plugin:<facility>|<command>". "plugin:" is 7 characters, so
    // "plugin:window|title" gives substr(7, 13 - 7) = "window".
    auto facility = name.substr(7, name.find('|') - 7);
    per[facility]++;
    // Only open_url is limited to the main window; every other grant covers both "main" and
    // "game-overlay".
    if (name == "plugin:opener|open_url") EXPECT_EQ(windows, std::vector<std::string>{"main"});
    else EXPECT_EQ(windows, (std::vector<std::string>{"main", "game-overlay"})) << name;
  }
  const std::map<std::string, int> expected{{"app", 8},     {"event", 4},  {"image", 5},     {"menu", 22},
                                            {"opener", 1},  {"path", 9},   {"resources", 1}, {"tray", 16},
                                            {"webview", 4}, {"window", 28}};
  EXPECT_EQ(per, expected);
  EXPECT_TRUE(g.refused.empty());
}

TEST(Grants, ByNameAndLabel) {
  const Grants& g = builtin_grants();
  struct Case {
    const char* name;
    const char* label;
    bool allowed;
  };
  // Labels are compared as exact, case-sensitive text. An unknown label such as "probe" gets no
  // shell command, and a command missing from the grants is refused for every window.
  const Case cases[] = {
      {"plugin:opener|open_url", "main", true},
      {"plugin:opener|open_url", "game-overlay", false},
      {"plugin:opener|open_url", "probe", false},
      {"plugin:window|is_visible", "main", true},
      {"plugin:window|is_visible", "game-overlay", true},
      {"plugin:window|is_visible", "probe", false},
      {"plugin:event|listen", "game-overlay", true},
      {"plugin:window|set_size", "main", false},
      {"plugin:window|close", "game-overlay", false},
      {"plugin:window|start_dragging", "main", false},
      {"plugin:webview|create_webview_window", "main", false},
      {"plugin:app|default_window_icon", "main", false},
      {"plugin:app|shell_version", "main", true},
      {"plugin:dialog|open", "main", false},
      {"plugin:window|title", "main*", false},  // labels are texts, not patterns
      {"plugin:window|title", "MAIN", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell_command_allowed(g, c.name, c.label), c.allowed) << c.name << " from " << c.label;
}

TEST(Grants, RefusedEntriesWinAndBadDataIsReported) {
  // The same command in both "granted" and "refused" is refused.
  auto g = parse_grants(R"({"windows":["main"],"granted":{"window":["title"]},"refused":{"window":["title"]}})");
  ASSERT_TRUE(g);
  EXPECT_FALSE(shell_command_allowed(*g, "plugin:window|title", "main"));
  // A grants text without "windows", a facility whose value is not a list, or text that is not
  // JSON is reported as an error instead of yielding grants.
  EXPECT_FALSE(parse_grants(R"({"granted":{}})"));
  EXPECT_FALSE(parse_grants(R"({"windows":["main"],"granted":{"window":"title"}})"));
  EXPECT_FALSE(parse_grants("{"));
}

// ---- the opener's allow list -----------------------------------------------------------------

TEST(Opener, AllowListFromBuildSettings) {
  auto patterns = allowed_url_patterns(
      {"steamcommunity.com", "store.steampowered.com", "search.example", "https://zova.example:8443/"});
  EXPECT_EQ(patterns, (std::vector<std::string>{
                          "https://steamcommunity.com/openid/login*", "https://store.steampowered.com/app/*",
                          "https://search.example/?q=[0-9]*", "https://zova.example:8443/account[?]launcher=*",
                          "http://127.0.0.1:3000/account[?]launcher=*"}));
  // No search host configured: its pattern is left out rather than matching "https:///…".
  EXPECT_EQ(allowed_url_patterns({"c", "s", "", "https://w"}).size(), 4u);
}

// Without brackets the "?" in the search pattern is a wildcard, so "xq=" passes as well as "?q=".
// "[0-9]*" needs at least one leading digit. The scheme, letter case and port must match as
// written, because nothing is normalised.
TEST(Opener, UrlDecisions) {
  auto patterns =
      allowed_url_patterns({"steamcommunity.com", "store.steampowered.com", "search.example", "https://zova.example"});
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://steamcommunity.com/openid/login?openid.mode=checkid_setup", true},
      {"https://store.steampowered.com/app/1091500/", true},
      {"http://store.steampowered.com/app/1091500/", false},   // plain HTTP
      {"https://Store.steampowered.com/app/1091500/", false},  // letter case
      {"https://store.steampowered.com/app", false},
      {"https://search.example/?q=1091500", true},
      {"https://search.example/xq=1091500", true},  // "?" is a wildcard there
      {"https://search.example/?q=abc", false},
      {"https://search.example/?q=", false},
      {"https://zova.example/account?launcher=1&channel=abc", true},
      {"https://zova.example/accountXlauncher=1", false},
      {"http://127.0.0.1:3000/account?launcher=1", true},
      {"http://127.0.0.1:3001/account?launcher=1", false},
      {"https://www.pcgamer.com/benchmarks/", false},
      {"mailto:someone@example.com", false},
      {"https://store.steampowered.com/app/1/ ", true},      // as sent: "*" takes the space too
      {"https://store.steampowered.com:443/app/1/", false},  // no normalisation
  };
  for (const auto& c : cases) {
    // url_refusal returns no text when the URL is allowed, and otherwise the refusal message.
    auto refusal = url_refusal(patterns, c.url, std::nullopt);
    EXPECT_EQ(!refusal, c.allowed) << c.url;
    if (refusal) {
      EXPECT_EQ(*refusal, std::string("Not allowed to open url ") + c.url);
    }
  }
  // When a program is named, it is appended to the refusal text after "with".
  EXPECT_EQ(url_refusal(patterns, "https://store.steampowered.com/app/1/", std::string("firefox")),
            "Not allowed to open url https://store.steampowered.com/app/1/ with firefox");
}

TEST(Opener, BenchmarkArticlesAreExactEntries) {
  // The generated build data holds the four articles of the storefront's benchmark table.
  ASSERT_EQ(benchmark_article_urls.size(), 4u);
  // Each article must be allowed and must appear exactly once as an exact entry, with no broader
  // pattern covering its site.
  const auto& patterns = builtin_url_patterns();
  for (std::string_view article : benchmark_article_urls) {
    std::string url(article);
    EXPECT_FALSE(url_refusal(patterns, url, std::nullopt)) << url;
    EXPECT_EQ(std::count(patterns.begin(), patterns.end(), url), 1) << url;
    // One character changed, or another page of the same site: refused.
    std::string changed = url;
    // Flips the last character to 'x', or to 'y' if it already was 'x', so the URL always changes.
    changed.back() = changed.back() == 'x' ? 'y' : 'x';
    EXPECT_TRUE(url_refusal(patterns, changed, std::nullopt)) << changed;
    EXPECT_TRUE(url_refusal(patterns, url + "/", std::nullopt)) << url;
  }
  // Another page of an article's site is refused, so nothing broader than the exact article is
  // allowed.
  EXPECT_TRUE(url_refusal(patterns, "https://www.computerbase.de/artikel/gaming/", std::nullopt));
  EXPECT_FALSE(url_refusal(patterns, "https://www.computerbase.de/artikel/gaming/hogwarts-legacy-benchmark-test.83313/",
                           std::nullopt));
  // Entries with glob characters never become patterns.
  UrlHosts hosts{"c", "s", "", "https://w", {"https://a.example/x", "https://a.example/*"}};
  auto list = allowed_url_patterns(hosts);
  EXPECT_EQ(list.size(), 5u);
  EXPECT_EQ(list.back(), "https://a.example/x");
}

TEST(Opener, ArgumentReading) {
  // "url" must be a string. "with" may be null or absent (no program) or a string. Any other type,
  // such as true, is an error.
  auto ok = bridge::read_open_url_args(Value{{"url", "https://x"}, {"with", nullptr}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->url, "https://x");
  EXPECT_FALSE(ok->with);
  auto with = bridge::read_open_url_args(Value{{"url", "https://x"}, {"with", "prog"}});
  ASSERT_TRUE(with);
  EXPECT_EQ(with->with, "prog");
  // Error texts name the argument and the command, followed by the reader's cause.
  EXPECT_EQ(bridge::read_open_url_args(Value::object()).error(),
            "invalid args `url` for command `open_url`: command open_url missing required key url");
  EXPECT_EQ(bridge::read_open_url_args(Value{{"url", 5}}).error(),
            "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string");
  EXPECT_FALSE(bridge::read_open_url_args(Value{{"url", "u"}, {"with", true}}));
}

// ---- the bridge ------------------------------------------------------------------------------

const std::string token = "0123456789abcdef0123456789abcdef";

// The first field says the message arrived as a JSON object. Arguments default to the text "{}"
// and stay unparsed text until accept reads them.
bridge::Message message(std::optional<std::string> t, std::optional<std::string> cmd,
                        std::optional<std::string> args = std::string("{}")) {
  return bridge::Message{true, std::move(t), std::move(cmd), std::move(args)};
}

TEST(Bridge, SenderCheck) {
  const Grants& g = builtin_grants();
  const bridge::Page page{"main", token, "zova://localhost/index.html"};
  struct Case {
    const char* what;
    bridge::Message m;
    bridge::Page page;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"good", message(token, "list_games"), page, ""},
      {"no token", message(std::nullopt, "list_games"), page, "Command list_games not allowed by ACL"},
      {"wrong token", message(std::string(32, '0'), "list_games"), page, "Command list_games not allowed by ACL"},
      {"token prefix", message(token.substr(0, 31), "list_games"), page, "Command list_games not allowed by ACL"},
      {"remote page",
       message(token, "list_games"),
       {"main", token, "http://127.0.0.1:3000/"},
       "Command list_games not allowed by ACL"},
      {"look-alike origin",
       message(token, "list_games"),
       {"main", token, "zova://localhost.evil/"},
       "Command list_games not allowed by ACL"},
      {"no page token",
       message(std::string(), "list_games"),
       {"main", "", "zova://localhost/"},
       "Command list_games not allowed by ACL"},
      {"no name", message(token, std::nullopt), page, "Command  not allowed by ACL"},
      {"not an object", bridge::Message{false, token, std::string("list_games"), std::nullopt}, page,
       "Command  not allowed by ACL"},
      {"shell command granted", message(token, "plugin:window|title"), page, ""},
      {"shell command refused", message(token, "plugin:window|set_size"), page,
       "Command plugin:window|set_size not allowed by ACL"},
      {"opener from overlay",
       message(token, "plugin:opener|open_url"),
       {"game-overlay", token, "zova://localhost/"},
       "Command plugin:opener|open_url not allowed by ACL"},
      {"own command from any label", message(token, "list_games"), {"probe", token, "zova://localhost/"}, ""},
      {"shell command from probe",
       message(token, "plugin:event|listen"),
       {"probe", token, "zova://localhost/"},
       "Command plugin:event|listen not allowed by ACL"},
      {"unknown name still checked first", message(std::nullopt, "no_such"), page,
       "Command no_such not allowed by ACL"},
  };
  for (const auto& c : cases) {
    // An empty expected error means the message must be accepted; the error is printed if it was
    // not.
    auto r = bridge::accept(c.m, c.page, g);
    if (c.error.empty()) EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error());
    else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

TEST(Bridge, ArgumentsAreParsedAfterTheChecks) {
  const Grants& g = builtin_grants();
  const bridge::Page page{"main", token, "zova://localhost/"};
  auto call = bridge::accept(message(token, "edit_game", R"({"id":"a","title":"</script>\u2028"})"), page, g);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args["title"], "</script>\xE2\x80\xA8");
  // Missing arguments become an empty object rather than an error.
  auto missing = bridge::accept(message(token, "list_games", std::nullopt), page, g);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->args, Value::object());
  auto broken = bridge::accept(message(token, "list_games", "{"), page, g);
  ASSERT_FALSE(broken);
  // A parse failure reports its position " at line ".
  EXPECT_NE(broken.error().find(" at line "), std::string::npos) << broken.error();
  // 100000 nested arrays exceed the parser's recursion limit, which is reported instead of
  // overflowing the stack.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto too_deep = bridge::accept(message(token, "list_games", deep), page, g);
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(too_deep.error().starts_with("recursion limit exceeded at line")) << too_deep.error();
  // A refused sender's arguments are never read.
  auto refused = bridge::accept(message(std::nullopt, "list_games", deep), page, g);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Command list_games not allowed by ACL");
}

TEST(Bridge, Envelopes) {
  // Success is written as {"ok":true,"value":…} and failure as {"ok":false,"error":…}. A raw_json
  // value is inserted as already-written JSON.
  EXPECT_EQ(bridge::envelope(Value(nullptr)), R"({"ok":true,"value":null})");
  EXPECT_EQ(bridge::envelope(Value::array()), R"({"ok":true,"value":[]})");
  EXPECT_EQ(bridge::envelope(launcher_lib::json::raw_json(R"([{"id":"a"}])")), R"({"ok":true,"value":[{"id":"a"}]})");
  EXPECT_EQ(bridge::envelope(std::unexpected(Value("Some text"))), R"({"ok":false,"error":"Some text"})");
  Value password{{"code", "passwordRequired"}, {"path", "/tmp/a.rar"}};
  EXPECT_EQ(bridge::envelope(std::unexpected(password)),
            R"({"ok":false,"error":{"code":"passwordRequired","path":"/tmp/a.rar"}})");
  // A text the page could mistake for markup or a line end stays inside the JSON string.
  auto text = bridge::envelope(Value("</script>\xE2\x80\xA8\""));
  auto parsed = launcher_lib::json::parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["value"], "</script>\xE2\x80\xA8\"");

  // A failure naming a path that is not UTF-8 keeps its cause, each bad byte written as U+FFFD;
  // a value that cannot be written is answered with the writer's text.
  EXPECT_EQ(
      bridge::envelope(std::unexpected(Value("Permission denied (os error 13) at path \"/h/\xff\xfe/.tmp1\""))),
      "{\"ok\":false,\"error\":\"Permission denied (os error 13) at path \\\"/h/\xEF\xBF\xBD\xEF\xBF\xBD/.tmp1\\\"\"}");
  Value bad_password{{"code", "badPassword"}, {"path", "/a/\xc3.rar"}};
  EXPECT_EQ(bridge::envelope(std::unexpected(bad_password)),
            "{\"ok\":false,\"error\":{\"code\":\"badPassword\",\"path\":\"/a/\xEF\xBF\xBD.rar\"}}");
  // In a success value, invalid UTF-8 cannot be written, so the answer turns into a failure
  // carrying the writer's fixed text.
  EXPECT_EQ(bridge::envelope(Value("/a/\xff")), R"({"ok":false,"error":"path contains invalid UTF-8 characters"})");
}

TEST(Bridge, Routing) {
  std::vector<std::string> seen;
  bridge::Routes routes;
  // Returning false means the route did not handle the call; the reply is then left to route.
  routes.shell_command = [&](const bridge::Call& c, const std::string& label, bridge::Reply r) {
    seen.push_back("shell " + c.name + " " + label);
    if (c.name == "plugin:event|listen") {
      r(Value(1));
      return true;
    }
    return false;
  };
  // This route answers only list_games, echoing each call it sees into `seen` with its window and
  // arguments.
  routes.own_command = [&](launcher_lib::CommandCall c) {
    seen.push_back("own " + c.name + " " + c.window + " " + c.args->dump());
    if (c.name != "list_games") return false;
    c.resolve(Value::array());
    return true;
  };
  std::vector<launcher_lib::Answer> answers;
  auto reply = [&](launcher_lib::Answer a) { answers.push_back(std::move(a)); };
  // Names with the "plugin:" prefix go only to shell_command, and all other names go only to
  // own_command, as `seen` shows. Every call gets exactly one answer; a route that declines gives
  // "Command <name> not found".
  bridge::route({"list_games", Value{{"k", 1}}}, "main", routes, reply);
  bridge::route({"no_such", Value::object()}, "game-overlay", routes, reply);
  bridge::route({"plugin:event|listen", Value::object()}, "main", routes, reply);
  bridge::route({"plugin:path|join", Value::object()}, "main", routes, reply);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(*answers[0], Value::array());
  EXPECT_EQ(answers[1].error(), "Command no_such not found");
  EXPECT_EQ(*answers[2], 1);
  EXPECT_EQ(answers[3].error(), "Command plugin:path|join not found");
  EXPECT_EQ(seen, (std::vector<std::string>{"own list_games main {\"k\":1}", "own no_such game-overlay {}",
                                            "shell plugin:event|listen main", "shell plugin:path|join main"}));
}

// Each token is 32 lowercase hex characters, and two calls in a row must differ.
TEST(Bridge, TokensAreFreshHex) {
  auto a = bridge::new_token(), b = bridge::new_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

// ---- drops, hot key, exit rule ---------------------------------------------------------------

TEST(Drops, UriListToPaths) {
  struct Case {
    const char* list;
    std::vector<std::string> paths;
  };
  // Lines are split on CRLF. Comment lines and schemes other than "file" are skipped, and the
  // scheme is matched case-insensitively. Paths are percent-decoded, and a path that is not UTF-8
  // after decoding is dropped. The host must be empty or "localhost".
  const Case cases[] = {
      {"file:///home/u/My%20Game.zip\r\nfile:///tmp/b.rar\r\n", {"/home/u/My Game.zip", "/tmp/b.rar"}},
      {"# a comment\r\nfile:///a\r\n", {"/a"}},
      {"https://example.com/x.zip\r\nfile:///a\r\n", {"/a"}},
      {"file:///caf%C3%A9.7z", {"/café.7z"}},
      {"file:///bad%FF.zip\r\nfile:///ok", {"/ok"}},  // not UTF-8: skipped
      {"FILE:///upper", {"/upper"}},
      {"file://remotehost/x\r\nfile://localhost/y", {"/y"}},  // another machine's file is no local path
      {"", {}},
      {"not a uri", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dropped_paths(c.list), c.paths) << c.list;
}

TEST(Hotkey, ModifierMasks) {
  // The masks are 0x5 combined with each mix of Caps Lock (0x2) and the given Num Lock mask. With
  // Num Lock mask 0, the last two entries repeat the first two.
  EXPECT_EQ(hotkey_grab_masks(0x10), (std::array<unsigned, 4>{0x5, 0x7, 0x15, 0x17}));
  EXPECT_EQ(hotkey_grab_masks(0), (std::array<unsigned, 4>{0x5, 0x7, 0x5, 0x7}));
  // 8 modifier rows of 2 keycodes: Num Lock (77) in row Mod2 (index 4).
  unsigned char map[16] = {50, 62, 66, 0, 37, 105, 64, 108, 77, 0, 0, 0, 133, 134, 92, 0};
  EXPECT_EQ(numlock_mask(map, 2, 77), 0x10u);
  EXPECT_EQ(numlock_mask(map, 2, 200), 0u);
  // Keycode 0 gives 0 even though the map has zero slots, and a null map gives 0.
  EXPECT_EQ(numlock_mask(map, 2, 0), 0u);  // no keycode for Num Lock: never matches an empty slot
  EXPECT_EQ(numlock_mask(nullptr, 2, 77), 0u);
}

TEST(ExitRule, Table) {
  struct Case {
    std::optional<int> code;
    bool games;
    std::optional<int> result;
  };
  // With no exit code, exit is allowed (0) only when no game runs and is vetoed (nullopt)
  // otherwise. An explicit code is always passed through, whether games run or not.
  const Case cases[] = {
      {std::nullopt, false, 0},
      {std::nullopt, true, std::nullopt},  // vetoed while a game runs
      {0, true, 0},                        // the tray's quit passes while games run
      {3, false, 3},
      {7, true, 7},  // a restart after an update
  };
  for (const auto& c : cases) EXPECT_EQ(exit_decision(c.code, c.games), c.result);
}

}  // namespace
