#include "archive_install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "archive/formats.hpp"
#include "host.hpp"
#include "scanner.hpp"
#include "settings.hpp"
#include "storage.hpp"
#include "support/errors.hpp"
#include "support/tasks.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

namespace launcher_lib::archive_install {

namespace {

// A path for an error text: backslash, quote and control characters escaped, bad bytes as U+FFFD.
std::string quoted_path(const Path& p) {
  std::string out = "\"";
  const std::string s = support::display_path(p);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    std::uint32_t cp = support::next_code_point(s, i);
    if (cp == '\\' || cp == '"') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (support::is_control(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
      out += buf;
    } else {
      out.append(s, start, i - start);
    }
  }
  out += '"';
  return out;
}

bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The full lower-case mapping of one code point, appended as UTF-8.
void append_lower(std::string& out, UChar32 c) {
  UChar src[2];
  int32_t len = 0;
  U16_APPEND_UNSAFE(src, len, c);
  UChar dst[16];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(dst, 16, src, len, "", &status);
  if (U_FAILURE(status) || n > 16) {
    support::append_utf8(out, static_cast<std::uint32_t>(c));
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 d;
    U16_NEXT(dst, i, n, d);
    support::append_utf8(out, static_cast<std::uint32_t>(d));
  }
}

}  // namespace

// ---- folders -------------------------------------------------------------------------------------

std::expected<support::TempFolder, std::string> make_temp_dir_in(const Path& dir, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    Path p = dir / (std::string(prefix) + support::random_alnum(6));
    if (::mkdir(p.c_str(), 0777) == 0) return support::TempFolder(std::move(p));
    int e = errno;
    if ((e == EEXIST || e == EINTR) && attempt < 1000) continue;
    return std::unexpected(support::os_error_text(e) + " at path " + quoted_path(p));
  }
}

namespace {

// Staging folders are owned through a lock on owner.lock inside them, held while the staged
// archive lives; a folder whose lock can be taken belongs to a run that no longer exists. The
// install folder itself is locked while a staging folder is made and locked, and while others are
// judged, so a folder is never seen between its creation and its lock.
const char* const owner_file = "owner.lock";
constexpr std::string_view staging_prefix = ".zova-archive-";
// All that staging puts into its folder: the lock, the extracted files and the game folder of an
// install while it is being put together.
constexpr std::string_view staging_entries[] = {"owner.lock", "files", "game"};

// A game folder is put together inside the staging folder, as `game` holding its mark (a locked
// install.lock) and the extracted files, and then renamed into the install folder under its new
// name: it only ever shows there whole and marked. The mark goes once the library holds the game.
// A marked folder whose lock is free was left by an installer that no longer runs.
const char* const game_mark = "install.lock";
constexpr std::string_view game_prefix = "ZOVA-";
constexpr std::string_view marked_game_entries[] = {"install.lock", "files"};

std::expected<support::Fd, std::string> lock_install_folder(const Path& install) {
  auto fd = support::open_file(install, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  while (::flock(fd->get(), LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected(support::last_os_error());
  return fd;
}

// Takes the lock of `file` when nobody holds it and the file is still in its place.
std::optional<support::Fd> free_lock(const Path& file) {
  auto fd = support::open_file(file, O_RDONLY | O_NOFOLLOW);
  if (!fd || ::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || st.st_nlink == 0) return std::nullopt;  // removed by its holder just now
  return std::move(*fd);
}

// A folder a run that no longer exists left behind, with its lock held by the caller (none for a
// staging folder that never got its lock file).
struct Abandoned {
  Path folder;
  std::optional<support::Fd> lock;
};

// Staging folders of runs that no longer exist; the caller holds the install folder's lock.
std::vector<Abandoned> dead_staging_folders(const Path& install, const std::vector<std::string>& names) {
  std::vector<Abandoned> dead;
  for (const auto& name : names) {
    if (!name.starts_with(staging_prefix) ||
        !support::is_random_alnum(std::string_view(name).substr(staging_prefix.size()), 6))
      continue;
    Path folder = install / name;
    if (!support::is_own_folder(folder)) continue;
    struct stat st {};
    if (::lstat((folder / owner_file).c_str(), &st) != 0) {
      // Made by a run killed before it made its lock file (it held the install folder's lock
      // meanwhile); taken only while empty.
      if (errno == ENOENT) dead.push_back(Abandoned{std::move(folder), std::nullopt});
      continue;
    }
    if (auto lock = free_lock(folder / owner_file)) dead.push_back(Abandoned{std::move(folder), std::move(*lock)});
  }
  return dead;
}

// Marked game folders whose installer no longer runs.
std::vector<Abandoned> abandoned_game_folders(const Path& install, const std::vector<std::string>& names) {
  std::vector<Abandoned> left;
  for (const auto& name : names) {
    std::string_view n = name;
    if (!n.starts_with(game_prefix) || n.size() < game_prefix.size() + 7 || n[n.size() - 7] != '-' ||
        !support::is_random_alnum(n.substr(n.size() - 6), 6))
      continue;
    Path folder = install / name;
    if (!support::is_own_folder(folder)) continue;
    if (auto lock = free_lock(folder / game_mark)) left.push_back(Abandoned{std::move(folder), std::move(*lock)});
  }
  return left;
}

// Whether a game of the library lies in `folder`: below its path, or with its name among the
// components of its path (the same folder reached another way).
bool recorded(const std::vector<Path>& executables, const Path& folder) {
  const std::string name = folder.filename().native();
  for (const auto& exe : executables) {
    if (support::path_starts_with(exe.native(), folder.native())) return true;
    for (auto part : support::path_components(exe.native()))
      if (part == name) return true;
  }
  return false;
}

// Renames the folder `from` to `dir`/`prefix` + 6 random letters and digits, a name nothing has
// yet. Where the file system cannot refuse to replace a name, the name is first taken with an
// empty folder, which the rename then replaces. Failure: the OS text with ` at path "<path>"`.
std::expected<Path, std::string> rename_to_new_name(const Path& from, const Path& dir, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    Path p = dir / (std::string(prefix) + support::random_alnum(6));
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, p.c_str(), RENAME_NOREPLACE) == 0) return p;
    int e = errno;
    if (e == EINVAL || e == ENOSYS) {
      if (::mkdir(p.c_str(), 0700) == 0) {
        if (::rename(from.c_str(), p.c_str()) == 0) return p;
        e = errno;
        ::rmdir(p.c_str());
      } else {
        e = errno;
      }
    }
    if ((e == EEXIST || e == ENOTEMPTY || e == EINTR) && attempt < 1000) continue;
    return std::unexpected(support::os_error_text(e) + " at path " + quoted_path(p));
  }
}

// The game folder of an install with its mark. The folder is removed before the mark's lock is
// released.
struct GameFolder {
  support::Fd mark;
  support::TempFolder folder;
};

struct MoveFailure {
  std::string text;
  bool files_lost = false;  // the staged files could not be put back
};

// Puts the staged files into a new marked game folder `install`/`prefix` + 6 random characters.
std::expected<GameFolder, MoveFailure> move_into_game_folder(const Path& staging, const Path& install,
                                                             const std::string& prefix) {
  auto failed = [](std::string text, bool lost = false) { return std::unexpected(MoveFailure{std::move(text), lost}); };
  const std::string not_created = "Could not create the game folder: ";
  Path inner = staging / "game";
  support::TempFolder(inner).remove();  // what an earlier attempt may have left
  if (::mkdir(inner.c_str(), 0777) != 0)
    return failed(not_created + support::last_os_error() + " at path " + quoted_path(inner));
  GameFolder game{{}, support::TempFolder(inner)};
  Path mark = inner / game_mark;
  auto opened = support::open_file(mark, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!opened) return failed(not_created + opened.error() + " at path " + quoted_path(mark));
  game.mark = std::move(*opened);
  if (::flock(game.mark.get(), LOCK_EX | LOCK_NB) != 0)
    return failed(not_created + support::last_os_error() + " at path " + quoted_path(mark));
  Path staged_files = staging / "files";
  if (::rename(staged_files.c_str(), (inner / "files").c_str()) != 0)
    return failed("Could not move files into the game folder: " + support::last_os_error());
  auto placed = rename_to_new_name(inner, install, prefix);
  if (!placed)
    return failed(not_created + placed.error(), ::rename((inner / "files").c_str(), staged_files.c_str()) != 0);
  game.folder.release();
  game.folder = support::TempFolder(std::move(*placed));
  return game;
}

}  // namespace

std::expected<std::pair<support::TempFolder, support::Fd>, std::string> make_staging_folder(const Path& install) {
  auto guard = lock_install_folder(install);
  if (!guard) return std::unexpected(guard.error() + " at path " + quoted_path(install));
  auto staging = make_temp_dir_in(install, staging_prefix);
  if (!staging) return std::unexpected(staging.error());
  Path lock_path = staging->path() / owner_file;
  auto owner = support::open_file(lock_path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!owner) return std::unexpected(owner.error() + " at path " + quoted_path(lock_path));
  if (::flock(owner->get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(support::last_os_error());
  return std::pair<support::TempFolder, support::Fd>(std::move(*staging), std::move(*owner));
}

void remove_leftovers(const support::Environment& env, const Path& install) {
  auto names = support::folder_entries(install);
  if (!names) return;
  std::vector<Abandoned> staging;
  if (auto guard = lock_install_folder(install)) staging = dead_staging_folders(install, *names);
  for (const auto& dead : staging) {
    if (dead.lock) support::remove_own_folder(dead.folder, staging_entries);
    else support::remove_own_folder(dead.folder, {});
  }
  auto games = abandoned_game_folders(install, *names);
  if (games.empty()) return;
  // Judged against the library as it is stored; when it cannot be read, nothing is touched.
  auto executables = library::game_paths(env);
  if (!executables) return;
  for (const auto& game : games) {
    if (recorded(*executables, game.folder)) ::unlink((game.folder / game_mark).c_str());  // all but unmarked
    else support::remove_own_folder(game.folder, marked_game_entries);
  }
}

void remove_leftovers(const support::Environment& env) {
  // Without stored settings there is no install folder, and nothing is created to find that out.
  auto file = storage::store_file(env, "settings");
  std::error_code ec;
  if (!file || !std::filesystem::exists(*file, ec)) return;
  auto settings = settings::read_settings(env);
  if (!settings || !settings->installDirectory) return;
  if (auto install = settings::directory_path(*settings->installDirectory)) remove_leftovers(env, *install);
}

void discard_staged(App& app) {
  std::unique_lock lock(app.pending_archive.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  app.pending_archive.staged.reset();
}

// ---- the readers -------------------------------------------------------------------------------

std::expected<std::vector<std::string>, archive::Failure> unpack(const Path& archive_path, const Path& root,
                                                                 const std::optional<std::string>& password,
                                                                 const archive::Limits& limits) {
  auto candidates = archive::extract(archive_path, root, password, limits, scanner::suitable_file);
  if (candidates && candidates->empty())
    return std::unexpected(
        archive::Failure("No playable executable was found. Choose an archive containing an already-installed game."));
  return candidates;
}

// ---- ranking -----------------------------------------------------------------------------------

std::string key(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = support::next_code_point(text, i);
    if (is_alphanumeric(static_cast<UChar32>(cp))) append_lower(out, static_cast<UChar32>(cp));
  }
  return out;
}

void sort_candidates(std::vector<std::string>& candidates, std::string_view title) {
  if (candidates.size() < 2) return;
  const std::string t = key(title);
  struct Ranked {
    int rank;
    std::size_t depth;
    std::vector<std::string_view> parts;
    std::size_t index;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& c = candidates[i];
    auto stem = support::path_stem(c);
    std::string s = key(stem && support::is_valid_utf8(*stem) ? *stem : std::string_view());
    int rank = 2;
    if (s == t) rank = 0;
    else if ((t.size() >= 4 && s.starts_with(t)) || (s.size() >= 4 && t.starts_with(s))) rank = 1;
    auto parts = support::path_components(c);
    ranked.push_back(Ranked{rank, parts.size(), std::move(parts), i});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.depth != b.depth) return a.depth < b.depth;
    if (a.parts != b.parts) return a.parts < b.parts;
    return a.index < b.index;
  });
  std::vector<std::string> out;
  out.reserve(candidates.size());
  for (const auto& r : ranked) out.push_back(std::move(candidates[r.index]));
  candidates = std::move(out);
}

std::string slug(std::string_view trimmed_title) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < trimmed_title.size() && count < 40; ++count) {
    std::size_t start = i;
    std::uint32_t cp = support::next_code_point(trimmed_title, i);
    if (is_alphanumeric(static_cast<UChar32>(cp))) out.append(trimmed_title.substr(start, i - start));
    else out += '-';
  }
  return out;
}

// ---- the commands ------------------------------------------------------------------------------

json::Value error_value(const PrepareError& error) {
  if (!error.password) return json::Value(error.message);
  json::Value v = json::Value::object();
  v["code"] = *error.password == archive::PasswordIssue::PasswordRequired ? "passwordRequired" : "badPassword";
  v["path"] = error.path.native();
  return v;
}

std::expected<std::optional<ArchivePreview>, PrepareError> prepare_game_archive(
    App& app, const std::string& window, const std::optional<Path>& path, std::string_view title,
    const std::optional<std::string>& password) {
  auto message = [](std::string text) { return std::unexpected(PrepareError{std::move(text), std::nullopt, {}}); };
  auto trimmed = library::validated_title(title, std::nullopt);
  if (!trimmed) return message(std::move(trimmed.error()));
  auto settings = settings::read_settings(app.env);
  if (!settings) return message(settings.error());
  if (!settings->installDirectory) return message("Choose a default install folder in Profile → Settings first.");
  auto destination = settings::directory_path(*settings->installDirectory);
  if (!destination) return message(destination.error());

  Path archive;
  if (path) {
    archive = *path;
  } else {
    PickerRequest request;
    request.kind = PickerRequest::Kind::file;
    request.title = "Choose a game archive";
    request.filters = {FileFilter{"Game archives", archive::picker_extensions()}};
    request.window = window;
    auto picked = app.host->pick(request);
    if (!picked) return message(picked.error());
    if (!*picked) return std::optional<ArchivePreview>{};
    archive = **picked;
  }
  std::optional<std::string> secret;
  if (password && !password->empty()) secret = *password;
  std::string trimmed_title = std::move(*trimmed);

  auto result = support::run_blocking([&]() -> std::expected<ArchivePreview, PrepareError> {
    std::lock_guard lock(app.pending_archive.mutex);
    remove_leftovers(app.env, *destination);
    auto made = make_staging_folder(*destination);
    if (!made) return message("Could not stage files in the install folder: " + made.error());
    auto staging = &made->first;
    Path root = staging->path() / "files";
    if (::mkdir(root.c_str(), 0777) != 0) return message(support::last_os_error());
    auto candidates = unpack(archive, root, secret);
    if (!candidates) {
      if (candidates.error().password) return std::unexpected(PrepareError{{}, candidates.error().password, archive});
      return message("Could not extract the archive: " + candidates.error().text);
    }
    sort_candidates(*candidates, trimmed_title);
    PreparedArchive prepared{support::random_uuid(), std::move(*staging), std::move(made->second),
                             std::move(*candidates)};
    ArchivePreview preview{prepared.id, prepared.candidates, *destination};
    app.pending_archive.staged.reset();  // the previous staging folder goes now
    app.pending_archive.staged.emplace(std::move(prepared));
    return preview;
  });
  if (!result) return std::unexpected(std::move(result.error()));
  return std::optional<ArchivePreview>(std::move(*result));
}

std::expected<ArchiveInstalled, std::string> install_game_archive(App& app, const std::string& id,
                                                                  const Path& executable, std::string_view title,
                                                                  const std::optional<std::string>& catalog_id) {
  auto trimmed = library::validated_title(title, catalog_id);
  if (!trimmed) return std::unexpected(trimmed.error());
  return support::run_blocking([&]() -> std::expected<ArchiveInstalled, std::string> {
    std::lock_guard lock(app.pending_archive.mutex);
    auto& staged = app.pending_archive.staged;
    if (!staged || staged->id != id)
      return std::unexpected(std::string("The staged archive is unavailable. Choose the archive again."));
    // The matched candidate is joined, never the caller's spelling of it.
    const std::string* matched = nullptr;
    for (const auto& c : staged->candidates)
      if (support::path_equal(c, executable.native())) {
        matched = &c;
        break;
      }
    if (!matched) return std::unexpected(std::string("Choose an executable from this archive."));
    const Path& staging = staged->staging.path();
    Path install = staging.parent_path();
    if (install.empty() || install == staging)
      return std::unexpected(std::string("Could not locate the install folder."));
    const std::string retry = " Choose the archive again to retry.";
    auto game = move_into_game_folder(staging, install, std::string(game_prefix) + slug(*trimmed) + "-");
    if (!game) {
      if (!game.error().files_lost) return std::unexpected(std::move(game.error().text));
      staged.reset();
      return std::unexpected(game.error().text + retry);
    }
    Path staged_files = staging / "files";
    Path game_files = game->folder.path() / "files";
    auto added = library::add_game(app.env, *trimmed, catalog_id, game_files / *matched);
    if (added) {
      ::unlink((game->folder.path() / game_mark).c_str());  // the library holds the game now
      Path directory = game->folder.release();
      staged.reset();
      return ArchiveInstalled{std::move(*added), std::move(directory)};
    }
    if (::rename(game_files.c_str(), staged_files.c_str()) == 0) return std::unexpected(added.error());
    game->folder.remove();
    staged.reset();
    return std::unexpected(added.error() + retry);
  });
}

std::expected<void, std::string> cancel_game_archive(App& app, const std::string& id) {
  return support::run_blocking([&]() {
    std::lock_guard lock(app.pending_archive.mutex);
    if (app.pending_archive.staged && app.pending_archive.staged->id == id) app.pending_archive.staged.reset();
  });
}

}  // namespace launcher_lib::archive_install
