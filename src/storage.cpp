#include "storage.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/errors.hpp"
#include "support/files.hpp"

namespace launcher_lib::storage {

std::optional<Path> home_folder(const support::Environment& env) {
  if (auto home = env.get_nonempty("HOME")) return Path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir)
    return Path(result->pw_dir);
  return std::nullopt;
}

namespace {

// The stores this thread holds, innermost last. A second lock of a held store from the same
// thread would wait for ever, because flock locks belong to open file descriptions.
struct HeldStore {
  std::string name;
  Path lock_path;
};
thread_local std::vector<HeldStore> held_stores;

// Registers one access for its whole duration.
class HoldGuard {
 public:
  HoldGuard(std::string_view name, const Path& lock_path) {
    held_stores.push_back(HeldStore{std::string(name), lock_path});
  }
  ~HoldGuard() { held_stores.pop_back(); }
  HoldGuard(const HoldGuard&) = delete;
  HoldGuard& operator=(const HoldGuard&) = delete;
};

// Checks the nesting rule before a lock is taken: a store already held by this thread is refused
// (the lock would never come), and the only legal nesting is "settings" inside "library".
std::expected<void, std::string> check_nesting(std::string_view name, const Path& lock_path) {
  if (held_stores.empty()) return {};
  bool reentry = false;
  for (const auto& h : held_stores)
    if (h.lock_path == lock_path) reentry = true;
  bool legal = !reentry && held_stores.size() == 1 && held_stores.front().name == "library" && name == "settings";
  if (legal) return {};
  std::string outer;
  for (const auto& h : held_stores) outer += (outer.empty() ? "" : ", ") + h.name;
  std::fprintf(stderr, "ZOVA store \"%.*s\" accessed while holding: %s\n", static_cast<int>(name.size()), name.data(),
               outer.c_str());
#ifndef NDEBUG
  std::abort();
#endif
  if (reentry) return std::unexpected("The " + std::string(name) + " store is already in use by this operation.");
  return {};
}

}  // namespace

std::optional<Path> user_data_dir(const support::Environment& env) {
  if (auto xdg = env.get("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return Path(*xdg);
  auto home = home_folder(env);
  if (!home) return std::nullopt;
  return *home / ".local/share";
}

std::expected<Path, std::string> app_data(const support::Environment& env) {
  auto base = user_data_dir(env);
  if (!base) return std::unexpected(std::string("Could not locate ZOVA's data folder: unknown path"));
  return *base / app_identifier;
}

std::expected<Path, std::string> store_file(const support::Environment& env, std::string_view name) {
  auto folder = app_data(env);
  if (!folder) return std::unexpected(folder.error());
  return *folder / (std::string(name) + ".json");
}

namespace detail {

std::uint64_t store_size_limit(std::string_view name) {
  constexpr std::uint64_t mib = 1024 * 1024;
  if (name == "library") return 64 * mib;
  if (name == "account-session") return 64 * 1024;
  return 4 * mib;  // "settings", and any other store
}

std::function<int(const Path& temp)> before_rename;

std::expected<void, std::string> locked(const support::Environment& env, std::string_view name,
                                        const std::function<std::expected<void, std::string>(const Path&)>& step) {
  auto folder = app_data(env);
  if (!folder) return std::unexpected(folder.error());
  Path lock_path = *folder / (std::string(name) + ".lock");
  if (auto nesting = check_nesting(name, lock_path); !nesting) return nesting;

  // The data folder (and any missing parent) is private: 0700. Existing folders keep their mode.
  if (auto made = support::create_dirs(*folder, 0700, *folder); !made) return std::unexpected(made.error());

  // Never written, truncated, deleted or chmod-ed; 0600 only when we create it. Opened without
  // blocking and refused unless it is a regular file, so nothing else in its place is waited on.
  auto not_regular = [&] { return std::unexpected(support::not_regular_file_text(lock_path)); };
  struct stat st {};
  // A folder in its place fails the open below with the OS text.
  if (::stat(lock_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return not_regular();
  auto lock = support::open_file(lock_path, O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY, 0600);
  if (!lock) return std::unexpected(lock.error());
  if (::fstat(lock->get(), &st) != 0 || !S_ISREG(st.st_mode)) return not_regular();
  while (::flock(lock->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(support::last_os_error());
  }
  HoldGuard hold(name, lock_path);

  auto file = store_file(env, name);
  if (!file) return std::unexpected(file.error());
  return step(*file);  // closing `lock` then releases it
}

std::expected<void, std::string> locked_access(
    const support::Environment& env, std::string_view name,
    const std::function<void(std::optional<std::string>&& text, const Path& data_path)>& step) {
  return locked(env, name, [&](const Path& data_path) -> std::expected<void, std::string> {
    auto text = support::read_regular_file(data_path, store_size_limit(name));
    if (!text) return std::unexpected(std::move(text.error()));
    step(std::move(*text), data_path);
    return {};
  });
}

}  // namespace detail

std::expected<void, std::string> atomic_write(const Path& path,
                                              const std::function<std::expected<std::string, std::string>()>& produce,
                                              Existing existing) {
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
  if (detail::before_rename)
    if (int e = detail::before_rename(temp->path); e != 0)
      return fail("failed to persist temporary file: " + support::os_error_text(e));
  if (existing == Existing::keep) {
    // Only if nothing is there yet; a file that appeared meanwhile stays.
    int moved = ::renameat2(AT_FDCWD, temp->path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {  // file systems without it
      moved = ::link(temp->path.c_str(), path.c_str());
      if (moved == 0) ::unlink(temp->path.c_str());
    }
    if (moved != 0 && errno == EEXIST) {
      ::unlink(temp->path.c_str());
      return {};
    }
    if (moved != 0) return fail("failed to persist temporary file: " + support::last_os_error());
  } else if (::rename(temp->path.c_str(), path.c_str()) != 0) {
    return fail("failed to persist temporary file: " + support::last_os_error());
  }
  // A write reported as done must survive a power cut: flush the folder's entry too.
  support::sync_folder(folder);
  return {};
}

}  // namespace launcher_lib::storage
