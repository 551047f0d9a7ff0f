// The signed-in account: the session token and the API URL it belongs to, kept in the
// "account-session" store (account-session.json). The token never appears in any log line or
// error text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/env.hpp"
#include "support/json.hpp"

namespace launcher_lib::account_session {

struct SavedSession {
  std::string api_url;
  std::string token;
};

// The API URL rule shared with the catalog cache: at most 2048 bytes, beginning with exactly
// "https://" or "http://".
bool valid_api_url(std::string_view url);
// Exactly 43 bytes from [A-Za-z0-9_-].
bool valid_token(std::string_view token);

// The saved token when the saved session belongs to exactly `api_url`; none otherwise. One
// locked read; never writes.
std::expected<std::optional<std::string>, std::string> load_account_session(const support::Environment& env,
                                                                            std::string_view api_url);

// With a token: saves {api_url, token} over whatever was stored. Without one (sign-out): removes
// the stored session only when it belongs to `api_url` and `previous_token` equals its token.
std::expected<void, std::string> save_account_session(const support::Environment& env, std::string_view api_url,
                                                      const std::optional<std::string>& token,
                                                      const std::optional<std::string>& previous_token);

}  // namespace launcher_lib::account_session

namespace launcher_lib::json {
template <>
struct Record<account_session::SavedSession> {
  using S = account_session::SavedSession;
  static constexpr std::string_view name = "SavedSession";
  static constexpr auto fields = std::make_tuple(field<&S::api_url>("api_url"), field<&S::token>("token"));
};
// The session file's reading errors never quote its token.
template <>
inline constexpr bool holds_secret<std::optional<account_session::SavedSession>> = true;
}  // namespace launcher_lib::json
