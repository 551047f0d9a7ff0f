// The per-user data folder and the locked JSON store files in it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace launcher_lib {
struct App;
}

namespace launcher_lib::storage {

using Path = std::filesystem::path;

inline constexpr std::string_view app_identifier = "com.kemro.zova";

// The home folder: a non-empty HOME, else the current user's entry in the password database.
std::optional<Path> home_folder(const App& app);

// $XDG_DATA_HOME (when absolute) or $HOME/.local/share, joined with the identifier.
// Only computes the path.
std::expected<Path, std::string> app_data(const App& app);

namespace detail {
// Runs `step(text_or_none, data_path)` under the exclusive lock of `<name>.lock`.
std::expected<void, std::string> locked_access(
    const App& app, std::string_view name,
    const std::function<void(std::optional<std::string>&& text, const Path& data_path)>& step);
}

// The locked access to one store: reads `<name>.json` (absent → T's default) and runs
// `change(value, data_path)` while `<name>.lock` is held.
template <class T, class F>
auto with_json(const App& app, std::string_view name, F&& change)
    -> std::invoke_result_t<F, T, const Path&> {
  using R = std::invoke_result_t<F, T, const Path&>;
  std::optional<R> result;
  auto access = detail::locked_access(app, name, [&](std::optional<std::string>&& text, const Path& path) {
    if (!text) {
      result.emplace(change(T{}, path));
      return;
    }
    auto value = json::decode<T>(*text);
    if (!value) {
      result.emplace(std::unexpected(std::move(value.error())));
      return;
    }
    result.emplace(change(std::move(*value), path));
  });
  if (!access) return std::unexpected(std::move(access.error()));
  return std::move(*result);
}

// Atomic write over `path`: a temporary file in the same folder, written with what `produce`
// answers (called after the temporary file exists), synced, renamed over `path`, folder synced.
std::expected<void, std::string> atomic_write(
    const Path& path, const std::function<std::expected<std::string, std::string>()>& produce);

// Writes `value` in the pretty form atomically over `path`.
template <class T>
std::expected<void, std::string> save_json(const Path& path, const T& value) {
  return atomic_write(path, [&] { return json::encode_pretty(value); });
}

}  // namespace launcher_lib::storage
