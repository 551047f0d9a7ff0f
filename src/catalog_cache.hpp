// The catalog cache: per API URL, the last document the front end stored under each key.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "games_db.hpp"
#include "support/env.hpp"
#include "support/json.hpp"

namespace launcher_lib::catalog_cache {

using Path = std::filesystem::path;

// Creates the data folder when missing (created levels get mode 0700), opens games.sqlite and
// ensures the table catalog_cache (only that one). The folder failure answers the OS text, the
// others the SQLite text.
std::expected<games_db::Connection, std::string> open(const Path& data);

// The size limit in bytes of the compact text stored under `key` (inclusive), or none for a key
// that is not valid.
std::optional<std::size_t> key_limit(std::string_view key);

// "Invalid catalog cache key." for a bad API URL or key.
std::expected<void, std::string> validate(std::string_view api_url, std::string_view key);

// Stores `document` (sorted in place) under (api_url, key). A refused write opens nothing.
std::expected<void, std::string> write(const Path& data, std::string_view api_url, std::string_view key,
                                       json::Value& document);

// The document stored under (api_url, key); none when nothing is stored.
std::expected<std::optional<json::Value>, std::string> read(const Path& data, std::string_view api_url,
                                                            std::string_view key);

// The commands: the data folder is located here, the work runs on the pool for blocking work.
std::expected<void, std::string> write_catalog_cache(const support::Environment& env, const std::string& api_url,
                                                     const std::string& key, json::Value document);
std::expected<std::optional<json::Value>, std::string> read_catalog_cache(const support::Environment& env,
                                                                          const std::string& api_url,
                                                                          const std::string& key);

}  // namespace launcher_lib::catalog_cache
