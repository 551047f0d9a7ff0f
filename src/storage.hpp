// The per-user data folder and the locked JSON store files in it.
//
// A store is `<name>.json` guarded by the exclusive flock of `<name>.lock`, both directly in the
// data folder. Every access opens, locks, reads and closes its files anew; nothing is cached here
// (the library keeps its last `list_games` answer, checked against the file under the lock).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_config.hpp"
#include "support/env.hpp"
#include "support/json.hpp"

namespace launcher_lib::storage {

using Path = std::filesystem::path;

inline constexpr std::string_view app_identifier = app_config::identifier;

// The home folder: a non-empty HOME, else the current user's entry in the password database.
std::optional<Path> home_folder(const support::Environment& env);

// The user's data folder: $XDG_DATA_HOME (when absolute) or $HOME/.local/share (HOME, else the
// password database); none when neither is known. Only computes the path.
std::optional<Path> user_data_dir(const support::Environment& env);

// The user's data folder joined with the identifier. Only computes the path; never creates it.
std::expected<Path, std::string> app_data(const support::Environment& env);

// The data file of store `name` ("library" → <app data>/library.json). Only computes the path.
std::expected<Path, std::string> store_file(const support::Environment& env, std::string_view name);

namespace detail {
// The most bytes a store's data file may hold: "library" 64 MiB, "account-session" 64 KiB, any
// other ("settings") 4 MiB. A larger file fails every access, like a damaged one.
std::uint64_t store_size_limit(std::string_view name);

// Runs `step(data_path)` while the exclusive lock of `<name>.lock` is held, without opening the
// data file; answers what the step answers. Fails (step not run) when the folder or the lock
// cannot be had.
std::expected<void, std::string> locked(const support::Environment& env, std::string_view name,
                                        const std::function<std::expected<void, std::string>(const Path&)>& step);

// Runs `step(text_or_none, data_path)` while the exclusive lock of `<name>.lock` is held; none
// when `<name>.json` does not exist. Fails (step not run) when the folder, the lock or the data
// file cannot be had, or either is not a regular file (never waited on), or the data file is
// larger than the store's limit.
std::expected<void, std::string> locked_access(
    const support::Environment& env, std::string_view name,
    const std::function<void(std::optional<std::string>&& text, const Path& data_path)>& step);

// Test seam for the failed-write path: when set, it is called with the temporary file's path
// right before the rename; a non-zero errno it answers makes the rename fail with that error.
extern std::function<int(const Path& temp)> before_rename;
// Test seam: false makes writes use named temporary files, as on a file system without O_TMPFILE.
extern bool unnamed_temp_files;
}  // namespace detail

// The locked access to one store: reads `<name>.json` (absent → T's default) and runs
// `change(value, data_path)` while `<name>.lock` is held. A file that does not decode fails
// every access with the reader's text; `change` then does not run.
//
// A `change` must not reach its own store again (the second lock would wait for ever); the only
// nesting allowed is a "settings" access inside a "library" one. Debug builds abort on any other
// nesting; release builds refuse a re-entry with a text.
template <class T, class F>
auto with_json(const support::Environment& env, std::string_view name, F&& change)
    -> std::invoke_result_t<F, T, const Path&> {
  using R = std::invoke_result_t<F, T, const Path&>;
  std::optional<R> result;
  auto access = detail::locked_access(env, name, [&](std::optional<std::string>&& text, const Path& path) {
    if (!text) {
      result.emplace(change(T{}, path));
      return;
    }
    auto value =
        json::decode<T>(*text, json::max_depth, json::holds_secret<T> ? json::Strings::hidden : json::Strings::quoted);
    text.reset();
    if (!value) {
      result.emplace(std::unexpected(std::move(value.error())));
      return;
    }
    result.emplace(change(std::move(*value), path));
  });
  if (!access) return std::unexpected(std::move(access.error()));
  return std::move(*result);
}

// The same locked access for a step that reads the stored text itself: `step(text, data_path)`
// gets the whole file (none when it does not exist) and its result is answered.
template <class F>
auto with_json_text(const support::Environment& env, std::string_view name, F&& step)
    -> std::invoke_result_t<F, std::optional<std::string>&&, const Path&> {
  using R = std::invoke_result_t<F, std::optional<std::string>&&, const Path&>;
  std::optional<R> result;
  auto access = detail::locked_access(env, name, [&](std::optional<std::string>&& text, const Path& path) {
    result.emplace(step(std::move(text), path));
  });
  if (!access) return std::unexpected(std::move(access.error()));
  return std::move(*result);
}

// What an atomic write does with a file already at its path: replace it, or keep it (the write
// then drops its temporary file and succeeds).
enum class Existing { replace, keep };

// Atomic write over `path`: a temporary file in the same folder (mode 0600, locked while the
// write runs, and without a name until it is complete where the file system allows; its name is
// ".tmp" + 6 random characters), filled with what `produce` answers (called after the temporary
// file exists, so a folder problem is reported before an encoding problem), synced, renamed over
// `path`, and the folder synced. On failure the temporary file is removed and `path` keeps its
// content.
std::expected<void, std::string> atomic_write(const Path& path,
                                              const std::function<std::expected<std::string, std::string>()>& produce,
                                              Existing existing = Existing::replace);

// Removes the temporary files of writes in `folder` whose writer is gone (killed during a write):
// those of the ".tmp" pattern whose lock nobody holds. A running write's file is never touched.
void remove_abandoned_temp_files(const Path& folder);

// Writes `value` in the pretty form atomically over `path` (no line feed after the value), and
// first clears what killed writers left beside it.
template <class T>
std::expected<void, std::string> save_json(const Path& path, const T& value) {
  remove_abandoned_temp_files(path.parent_path());
  return atomic_write(path, [&] { return json::encode_pretty(value); });
}

}  // namespace launcher_lib::storage
