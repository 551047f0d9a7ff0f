/*
 * Parses the compiled-in grant JSON into maps from command name to window-label patterns, decides
 * whether a window may call a shell command, and builds and checks the URL patterns the opener may
 * open. parse_grants feeds builtin_grants, which parses once and aborts on bad data.
 * shell_command_allowed consults the refused map before the granted one. allowed_url_patterns
 * feeds builtin_url_patterns, and url_refusal matches a requested URL against that list with
 * glob_match.
 */
#include "shell/permissions.hpp"

#include <cstdio>
#include <cstdlib>

#include "build_settings.hpp"
#include "shell/glob.hpp"
#include "shell_benchmark_urls.hpp"
#include "shell_permissions_data.hpp"
#include "support/json.hpp"

namespace launcher_shell {

using launcher_lib::json::Value;

// Expects an object with a "windows" list of text patterns and optional "granted", "main_only" and
// "refused" objects, each mapping a facility to a list of command texts. Any wrongly typed part
// returns an error text and no partial Grants.
std::expected<Grants, std::string> parse_grants(std::string_view json_text) {
  auto parsed = launcher_lib::json::parse(json_text);
  if (!parsed) return std::unexpected(parsed.error());
  const Value& d = *parsed;
  if (!d.is_object() || !d.contains("windows") || !d["windows"].is_array())
    return std::unexpected(std::string("the grant data needs a \"windows\" list"));
  std::vector<std::string> windows;
  for (const auto& w : d["windows"]) {
    if (!w.is_string()) return std::unexpected(std::string("a window pattern must be a text"));
    windows.push_back(w.get<std::string>());
  }
  Grants g;
  // Appends the given labels to the entry of every listed command, and returns success when the
  // section is absent. For example, "granted": {"window": ["title"]} with windows ["main",
  // "over*"] appends both patterns to granted["plugin:window|title"].
  auto read_section =
      [&](const char* key, const std::vector<std::string>& labels,
          std::map<std::string, std::vector<std::string>, std::less<>>& into) -> std::expected<void, std::string> {
    auto it = d.find(key);
    if (it == d.end()) return {};
    if (!it->is_object()) return std::unexpected("\"" + std::string(key) + "\" must be an object");
    for (const auto& [facility, commands] : it->items()) {
      if (!commands.is_array()) return std::unexpected("the commands of " + facility + " must be a list");
      for (const auto& c : commands) {
        if (!c.is_string()) return std::unexpected("a command of " + facility + " must be a text");
        // operator[] creates the entry on first use. A command listed twice, or in both granted
        // and main_only, therefore accumulates every pattern, duplicates included.
        auto& entry = into["plugin:" + facility + "|" + c.get<std::string>()];
        entry.insert(entry.end(), labels.begin(), labels.end());
      }
    }
    return {};
  };
  if (auto r = read_section("granted", windows, g.granted); !r) return std::unexpected(r.error());
  // main_only grants to the label "main" alone, whatever the windows list holds, and writes into
  // the same granted map as the section above.
  if (auto r = read_section("main_only", {"main"}, g.granted); !r) return std::unexpected(r.error());
  if (auto r = read_section("refused", windows, g.refused); !r) return std::unexpected(r.error());
  return g;
}

const Grants& builtin_grants() {
  // Parsed on the first call only. Initialisation of a function-local static is thread-safe in
  // C++, so concurrent first callers all see the one result.
  static const Grants grants = [] {
    auto g = parse_grants(permissions_json);
    if (!g) {
      // A broken grant file is a build fault; the unit tests read the same data.
      std::fprintf(stderr, "ZOVA permission data is invalid: %s\n", g.error().c_str());
      std::abort();
    }
    return std::move(*g);
  }();
  return grants;
}

std::string acl_refusal(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

// A matching refused pattern wins even when a granted pattern also matches. A name absent from
// granted, or with no matching pattern, is denied.
bool shell_command_allowed(const Grants& grants, std::string_view name, std::string_view window_label) {
  if (auto r = grants.refused.find(name); r != grants.refused.end()) {
    for (const auto& pattern : r->second)
      if (glob_match(pattern, window_label)) return false;
  }
  auto it = grants.granted.find(name);
  if (it == grants.granted.end()) return false;
  for (const auto& pattern : it->second)
    if (glob_match(pattern, window_label)) return true;
  return false;
}

std::vector<std::string> allowed_url_patterns(const UrlHosts& hosts) {
  std::vector<std::string> patterns;
  if (!hosts.steam_community_host.empty())
    patterns.push_back("https://" + hosts.steam_community_host + "/openid/login*");
  if (!hosts.steam_store_host.empty()) patterns.push_back("https://" + hosts.steam_store_host + "/app/*");
  if (!hosts.source_search_host.empty()) patterns.push_back("https://" + hosts.source_search_host + "/?q=[0-9]*");
  // The sign-in page lives on the web site's host; the front end builds it from the same setting.
  std::string_view origin = hosts.web_origin;
  if (auto scheme = origin.find("://"); scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
  while (origin.ends_with('/')) origin.remove_suffix(1);
  if (!origin.empty()) patterns.push_back("https://" + std::string(origin) + "/account[?]launcher=*");
  patterns.push_back("http://127.0.0.1:3000/account[?]launcher=*");
  // Exact URLs containing any of * ? [ ] are dropped without notice, since they would otherwise be
  // matched as patterns.
  for (const auto& url : hosts.exact_urls)
    if (url.find_first_of("*?[]") == std::string::npos) patterns.push_back(url);
  return patterns;
}

const std::vector<std::string>& builtin_url_patterns() {
  namespace b = launcher_lib::build_settings;
  static const std::vector<std::string> patterns = allowed_url_patterns(
      UrlHosts{b::steam_community_host, b::steam_store_host, b::source_search_host, b::web_origin,
               std::vector<std::string>(benchmark_article_urls.begin(), benchmark_article_urls.end())});
  return patterns;
}

// Naming a program through `with` always refuses, even for an allowed URL. Otherwise the first
// matching pattern allows, and a URL with no match is refused.
std::optional<std::string> url_refusal(const std::vector<std::string>& patterns, std::string_view url,
                                       const std::optional<std::string>& with) {
  if (!with) {
    for (const auto& p : patterns)
      if (glob_match(p, url)) return std::nullopt;
  }
  std::string text = "Not allowed to open url " + std::string(url);
  if (with) text += " with " + *with;
  return text;
}

}  // namespace launcher_shell
