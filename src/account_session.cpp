/*
 * Validates and persists the signed-in session as one JSON record in the "account-session" store.
 * Loading returns the token only for a matching API URL. Saving either overwrites the record or,
 * on sign-out, unlinks its file. Both go through storage::with_json, whose callback receives the
 * decoded optional record and the store's file path.
 */
#include "account_session.hpp"

#include <unistd.h>

#include <cerrno>

#include "storage.hpp"
#include "support/errors.hpp"

namespace launcher_lib::account_session {

namespace {

constexpr std::string_view store_name = "account-session";
using Stored = std::optional<SavedSession>;

}  // namespace

bool valid_api_url(std::string_view url) {
  return url.size() <= 2048 && (url.starts_with("https://") || url.starts_with("http://"));
}

bool valid_token(std::string_view token) {
  if (token.size() != 43) return false;
  // Bytes are read as unsigned, so any non-ASCII byte falls outside every range and is refused.
  for (unsigned char c : token) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::optional<std::string>, std::string> load_account_session(const support::Environment& env,
                                                                            std::string_view api_url) {
  return storage::with_json<Stored>(
      env, store_name,
      [&](Stored stored, const storage::Path&) -> std::expected<std::optional<std::string>, std::string> {
        // No record, or one saved for another URL, is an empty optional rather than an error; the
        // token is moved out of the callback's own copy.
        if (stored && stored->api_url == api_url) return std::optional<std::string>(std::move(stored->token));
        return std::optional<std::string>{};
      });
}

std::expected<void, std::string> save_account_session(const support::Environment& env, std::string_view api_url,
                                                      const std::optional<std::string>& token,
                                                      const std::optional<std::string>& previous_token) {
  // Both checks run before the store is touched, so an invalid request leaves the file as it was,
  // and neither error text quotes the token.
  if (!valid_api_url(api_url)) return std::unexpected(std::string("Invalid ZOVA account API URL."));
  if (token && !valid_token(*token)) return std::unexpected(std::string("Invalid ZOVA account session."));
  return storage::with_json<Stored>(
      env, store_name, [&](Stored stored, const storage::Path& path) -> std::expected<void, std::string> {
        if (token) return storage::save_json(path, Stored(SavedSession{std::string(api_url), *token}));
        // Sign-out: only the holder of the stored token may remove it.
        if (!stored || stored->api_url != api_url || !previous_token || *previous_token != stored->token) return {};
        // A file already gone counts as success, as does a stale or foreign previous_token, which
        // returns before the unlink and removes nothing.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(support::last_os_error());
        return {};
      });
}

}  // namespace launcher_lib::account_session
