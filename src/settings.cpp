#include "settings.hpp"

#include <sys/stat.h>

#include "lib.hpp"
#include "storage.hpp"
#include "support/files.hpp"

namespace launcher_lib::settings {

std::expected<Settings, std::string> read_settings(const App& app) {
  return storage::with_json<Settings>(app, "settings", [](Settings s, const Path&) -> std::expected<Settings, std::string> {
    return s;
  });
}

std::expected<Path, std::string> directory_path(const Path& path) {
  if (!path.is_absolute()) return std::unexpected(std::string("Choose an absolute folder path."));
  auto canonical = support::canonical_path(path);
  if (!canonical) return std::unexpected("Could not access the folder: " + canonical.error());
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !support::is_valid_utf8(canonical->native()))
    return std::unexpected(std::string("Choose a folder with a valid path."));
  return *canonical;
}

}  // namespace launcher_lib::settings
