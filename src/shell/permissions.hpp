// Which shell commands a window's page may call, and which external URLs the opener may open.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher_shell {

struct Grants {
  // Full name ("plugin:window|title") → window-label patterns, in grant order.
  std::map<std::string, std::vector<std::string>, std::less<>> granted;
  std::map<std::string, std::vector<std::string>, std::less<>> refused;
};

// Reads the grant data (config/permissions.json, compiled in).
std::expected<Grants, std::string> parse_grants(std::string_view json_text);
// The compiled-in grants.
const Grants& builtin_grants();

// "Command {name} not allowed by ACL"
std::string acl_refusal(std::string_view name);

// The permission test of a shell command ("plugin:…") from a local page: refused entries win,
// then a granted entry whose window pattern matches the calling label.
bool shell_command_allowed(const Grants& grants, std::string_view name, std::string_view window_label);

// The opener's allow list, built from the build settings (empty hosts leave their pattern out).
struct UrlHosts {
  std::string steam_community_host;
  std::string steam_store_host;
  std::string source_search_host;
  std::string web_origin;
  /** Whole addresses allowed as they are (the benchmark articles): no glob characters. */
  std::vector<std::string> exact_urls = {};
};
std::vector<std::string> allowed_url_patterns(const UrlHosts& hosts);
const std::vector<std::string>& builtin_url_patterns();

// Null when `url` (as sent, not normalised) matches a pattern and no program is named; else
// "Not allowed to open url {url}" or "… with {program}".
std::optional<std::string> url_refusal(const std::vector<std::string>& patterns, std::string_view url,
                                       const std::optional<std::string>& with);

}  // namespace launcher_shell
