#include "storage.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lib.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"

namespace launcher_lib::storage {

using support::Fd;

std::optional<Path> home_folder(const App& app) {
  if (auto home = app.env.get_nonempty("HOME")) return Path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir)
    return Path(result->pw_dir);
  return std::nullopt;
}

std::expected<Path, std::string> app_data(const App& app) {
  if (auto xdg = app.env.get("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    return Path(*xdg) / app_identifier;
  auto home = home_folder(app);
  if (!home) return std::unexpected(std::string("Could not locate ZOVA's data folder: unknown path"));
  return *home / ".local/share" / app_identifier;
}

namespace detail {

std::expected<void, std::string> locked_access(
    const App& app, std::string_view name,
    const std::function<void(std::optional<std::string>&& text, const Path& data_path)>& step) {
  auto folder = app_data(app);
  if (!folder) return std::unexpected(folder.error());
  if (auto made = support::create_dirs(*folder, 0777, *folder); !made) return std::unexpected(made.error());

  Path lock_path = *folder / (std::string(name) + ".lock");
  auto lock = support::open_file(lock_path, O_RDWR | O_CREAT, 0600);
  if (!lock) return std::unexpected(lock.error());
  for (;;) {
    if (::flock(lock->get(), LOCK_EX) == 0) break;
    if (errno == EINTR) continue;
    return std::unexpected(support::last_os_error());
  }

  Path data_path = *folder / (std::string(name) + ".json");
  std::optional<std::string> text;
  {
    auto data = support::open_file(data_path, O_RDONLY);
    if (!data) {
      if (errno != ENOENT) return std::unexpected(data.error());
    } else {
      auto read = support::read_all(data->get());
      if (!read) return std::unexpected(read.error());
      text = std::move(*read);
    }
  }
  step(std::move(text), data_path);
  return {};  // closing `lock` releases it
}

}  // namespace detail

std::expected<void, std::string> atomic_write(
    const Path& path, const std::function<std::expected<std::string, std::string>()>& produce) {
  Path folder = path.parent_path();
  if (folder.empty()) return std::unexpected(std::string("Could not locate the data folder."));
  auto temp = support::new_temp_file(folder);
  if (!temp) return std::unexpected(temp.error());
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    ::unlink(temp->path.c_str());
    return std::unexpected(std::move(text));
  };
  auto text = produce();
  if (!text) return fail(text.error());
  if (auto w = support::write_all(temp->fd.get(), *text); !w) return fail(w.error());
  if (::fsync(temp->fd.get()) != 0) return fail(support::last_os_error());
  if (::rename(temp->path.c_str(), path.c_str()) != 0)
    return fail("failed to persist temporary file: " + support::last_os_error());
  support::sync_folder(folder);
  return {};
}

}  // namespace launcher_lib::storage
