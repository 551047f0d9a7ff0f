#include "storage.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
bool unnamed_temp_files = true;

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

namespace {

// The name of a writer's temporary file: ".tmp" and 6 characters from [A-Za-z0-9].
bool temp_name(std::string_view name) {
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  for (char c : name.substr(4))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

Path new_temp_path(const Path& folder) { return folder / (".tmp" + support::random_alnum(6)); }

// A write's temporary file. Its descriptor holds an exclusive flock for as long as the write
// runs, and where the file system allows it the file has no name at all until its content is
// complete (O_TMPFILE), so a temporary file whose lock can be taken was left by a writer that is
// gone. Without O_TMPFILE the file is named at once and locked right after.
struct WriteFile {
  support::Fd fd;
  Path path;           // its name once it has one; the planned name before
  bool named = false;  // whether `path` exists and is ours to remove

  ~WriteFile() {
    if (named) ::unlink(path.c_str());
  }
};

std::expected<void, std::string> open_write_file(const Path& folder, WriteFile& out) {
  // Naming an unnamed file goes through /proc/self/fd (linkat's AT_EMPTY_PATH needs privileges).
  static const bool proc_fd = ::access("/proc/self/fd", X_OK) == 0;
  if (proc_fd && detail::unnamed_temp_files) {
    out.path = new_temp_path(folder);
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      out.fd.reset(fd);
      (void)::flock(fd, LOCK_EX | LOCK_NB);  // nobody else can reach it yet
      return {};
    }
    int e = errno;
    // The file system (or the kernel) has no unnamed files: use a named one.
    if (e != EOPNOTSUPP && e != EISDIR && e != EINVAL)
      return std::unexpected(support::os_error_text(e) + " at path \"" + support::display_path(out.path) + "\"");
  }
  auto temp = support::new_temp_file(folder);
  if (!temp) return std::unexpected(temp.error());
  out.fd = std::move(temp->fd);
  out.path = std::move(temp->path);
  out.named = true;
  (void)::flock(out.fd.get(), LOCK_EX | LOCK_NB);
  return {};
}

// Links the unnamed file at `target`; EEXIST when something is there.
int link_write_file(const WriteFile& f, const Path& target) {
  std::string self = "/proc/self/fd/" + std::to_string(f.fd.get());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

// Gives a complete unnamed file its temporary name (a fresh one when the planned name is taken).
int name_write_file(WriteFile& f, const Path& folder) {
  if (f.named) return 0;
  for (int attempt = 0;; ++attempt) {
    int e = link_write_file(f, f.path);
    if (e == 0) {
      f.named = true;
      return 0;
    }
    if (e != EEXIST || attempt >= 1000) return e;
    f.path = new_temp_path(folder);
  }
}

}  // namespace

std::expected<void, std::string> atomic_write(const Path& path,
                                              const std::function<std::expected<std::string, std::string>()>& produce,
                                              Existing existing) {
  Path folder = path.parent_path();
  if (folder.empty()) return std::unexpected(std::string("Could not locate the data folder."));
  WriteFile temp;
  if (auto opened = open_write_file(folder, temp); !opened) return opened;
  auto persist_failed = [](int e) {
    return std::unexpected("failed to persist temporary file: " + support::os_error_text(e));
  };
  auto text = produce();
  if (!text) return std::unexpected(text.error());
  if (auto w = support::write_all(temp.fd.get(), *text); !w) return std::unexpected(w.error());
  if (::fsync(temp.fd.get()) != 0) return std::unexpected(support::last_os_error());
  if (existing == Existing::keep && !temp.named) {
    // Only if nothing is there yet; a file that appeared meanwhile stays. The complete file
    // gets its final name directly and never has another.
    if (detail::before_rename)
      if (int e = detail::before_rename(temp.path); e != 0) return persist_failed(e);
    int e = link_write_file(temp, path);
    if (e != 0 && e != EEXIST) return persist_failed(e);
  } else {
    if (int e = name_write_file(temp, folder); e != 0) return persist_failed(e);
    if (detail::before_rename)
      if (int e = detail::before_rename(temp.path); e != 0) return persist_failed(e);
    if (existing == Existing::keep) {
      if (::renameat2(AT_FDCWD, temp.path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        temp.named = false;
      } else {
        int e = errno;
        if (e == EINVAL || e == ENOSYS)  // file systems without it
          e = ::link(temp.path.c_str(), path.c_str()) == 0 ? 0 : errno;
        if (e != 0 && e != EEXIST) return persist_failed(e);
        // A file that appeared meanwhile stays; the temporary name goes with `temp` either way.
        if (e == EEXIST) return {};
      }
    } else if (::rename(temp.path.c_str(), path.c_str()) != 0) {
      return persist_failed(errno);
    } else {
      temp.named = false;
    }
  }
  // A write reported as done must survive a power cut: flush the folder's entry too.
  support::sync_folder(folder);
  return {};
}

void remove_abandoned_temp_files(const Path& folder) {
  auto names = support::folder_entries(folder);
  if (!names) return;
  const auto now = std::chrono::system_clock::now();
  for (const auto& name : *names) {
    if (!temp_name(name)) continue;
    Path file = folder / name;
    auto fd = support::open_file(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd) continue;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Held by a writer that runs.
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) continue;
    // A named file is locked just after it was made: an empty young one may be a writer's
    // between those two steps.
    auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_ctim.tv_sec));
    if (st.st_size == 0 && now - changed < std::chrono::minutes(1)) continue;
    // Still the same file under that name (names are never reused while a file holds them).
    struct stat named {};
    if (::lstat(file.c_str(), &named) == 0 && named.st_ino == st.st_ino && named.st_dev == st.st_dev)
      ::unlink(file.c_str());
  }
}

}  // namespace launcher_lib::storage
