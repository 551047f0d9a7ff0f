/*
 * Finds files under the saved game folders that look playable, proposes a title for each, and
 * imports the ones the user picks into the library. suitable_at decides whether a file qualifies,
 * and candidate_for turns a qualifying file into a title plus path, taking the title from the
 * file's stem or from the root's entry that holds it. Walk does a budgeted depth-first traversal
 * over open folder descriptors, and scan_directories runs it over each root and sorts what it
 * finds. import_scanned_games checks each chosen path again against the saved folders before the
 * library adds them.
 */
#include "scanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_set>

#include "library.hpp"
#include "settings.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace launcher_lib::scanner {

namespace {

// Matched as case-insensitive ASCII prefixes of the stem, so "Setup64" or "UnityCrashHandler64" is
// rejected.
constexpr std::array<std::string_view, 7> excluded_stem_prefixes{"setup",    "install", "unins",     "crash",
                                                                 "vcredist", "dxsetup", "unitycrash"};
// A stem equal to one of these says nothing about the game, so the title comes from the top-level
// entry instead, e.g. "Foo Game/bin/start" gives "Foo Game".
constexpr std::array<std::string_view, 4> generic_stems{"game", "start", "launch", "run"};
// Whole-name, case-insensitive matches; such folders are never entered.
constexpr std::array<std::string_view, 5> skipped_folders{"redist", "resources", "node_modules", "_commonredist",
                                                          "redistributables"};
constexpr std::size_t title_length = 100;
constexpr std::size_t import_limit = 200;

using support::ascii_lower;

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The playable-file rules. `at`/`rel` name the file for the status read and the open (a folder
// descriptor and a name during the walk, AT_FDCWD and the path otherwise); `path` is the full path.
bool suitable_at(int at, const char* rel, const std::string& path, std::string_view name) {
  if (name.empty()) return false;
  auto ext = support::path_extension(name);
  // The stem drops the final extension and its dot: "run.x86_64" has extension "x86_64" and stem
  // "run".
  std::string_view stem = ext ? name.substr(0, name.size() - ext->size() - 1) : name;
  if (!support::is_valid_utf8(stem)) return false;
  for (auto prefix : excluded_stem_prefixes)
    if (stem.size() >= prefix.size() && ascii_iequal(stem.substr(0, prefix.size()), prefix)) return false;
  // The Windows test needs an "exe" extension first; only then is the file opened.
  if (ext && ascii_iequal(*ext, "exe") && library::windows_executable(Path(path))) return true;
  // A name that is not valid UTF-8 gets an empty lower name, so the library-suffix test below
  // cannot reject it.
  std::string lower_name = support::is_valid_utf8(name) ? ascii_lower(name) : std::string();
  // Covers versioned shared libraries too: "libfoo.so.1" contains ".so.".
  if (lower_name.ends_with(".so") || lower_name.find(".so.") != std::string::npos || lower_name.ends_with(".dylib"))
    return false;
  // The executable test: a regular file with an execute bit, following links.
  struct stat st {};
  // Flag 0 follows links; any one of the owner, group or other execute bits is enough.
  if (::fstatat(at, rel, &st, 0) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  int fd;
  do {
    fd = ::openat(at, rel, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  support::Fd owned(fd);
  unsigned char head[4];
  ssize_t n;
  do {
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  // A file shorter than four bytes is rejected.
  if (n != static_cast<ssize_t>(sizeof head)) return false;
  // ELF binaries qualify whatever their extension; a "#!" script qualifies only with an "sh"
  // extension.
  if (head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return true;
  return head[0] == '#' && head[1] == '!' && ext && ascii_iequal(*ext, "sh");
}

// "_" and "-" become spaces, white-space runs collapse to one space, the ends are trimmed; an
// empty outcome keeps the source as it is. Then at most 100 characters.
std::string title_from(std::string_view source) {
  // Example: "my_cool--game" becomes "my cool  game", whose pieces "my", "cool" and "game" are
  // joined as "my cool game".
  std::string spaced(source);
  for (char& c : spaced)
    if (c == '_' || c == '-') c = ' ';
  std::string joined;
  std::size_t i = 0, piece_start = 0;
  bool in_piece = false;
  // Appends the bytes of the open piece up to `end`, preceded by one space unless it is the first
  // piece.
  auto flush = [&](std::size_t end) {
    if (!in_piece) return;
    if (!joined.empty()) joined += ' ';
    joined.append(spaced, piece_start, end - piece_start);
    in_piece = false;
  };
  while (i < spaced.size()) {
    std::size_t at = i;
    // `i` moves past the whole code point while `at` keeps its start, so piece boundaries never
    // split a multi-byte character.
    std::uint32_t cp = support::next_code_point(spaced, i);
    if (support::is_white_space(cp)) {
      flush(at);
    } else if (!in_piece) {
      in_piece = true;
      piece_start = at;
    }
  }
  flush(spaced.size());
  // When the source is only separators, as in "__", the source itself is kept and then truncated.
  return support::truncate_chars(joined.empty() ? source : std::string_view(joined), title_length);
}

// The proposal once the walk knows where the file lies: `first` is the root's entry holding it.
std::optional<Candidate> candidate_for(const std::string& path, std::string_view first, std::string_view name, int at,
                                       const char* rel) {
  if (!suitable_at(at, rel, path, name)) return std::nullopt;
  std::string_view stem = support::path_stem(name).value_or(name);
  if (!support::is_valid_utf8(stem)) return std::nullopt;
  std::string_view source;
  auto first_ext = support::path_extension(first);
  // For a bundle the title is the bundle's stem: "Foo.app/Contents/MacOS/foo" gives "Foo".
  if (first_ext && ascii_iequal(*first_ext, "app")) {
    source = support::path_stem(first).value_or(first);
    if (!support::is_valid_utf8(source)) return std::nullopt;
  } else if (std::any_of(generic_stems.begin(), generic_stems.end(),
                         [&](std::string_view g) { return ascii_iequal(stem, g); })) {
    // A generic file lying directly in the root has no other entry to name it, so its own stem is
    // used.
    if (name == first) {
      source = stem;
    } else {
      if (!support::is_valid_utf8(first)) return std::nullopt;
      source = first;
    }
  } else {
    source = stem;
  }
  return Candidate{title_from(source), Path(path)};
}

// Paths as one text per component sequence, for the known set.
std::string normal_form(std::string_view path) {
  auto parts = support::path_components(path);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // When the first component is "/", no second slash is added after it; every other pair of
    // components gets exactly one.
    if (i > 0 && out != "/") out += '/';
    out += parts[i];
  }
  return out;
}

std::string join(const std::string& folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out = folder;
  // A separator is added only when the folder does not already end in one.
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The state is shared across all roots: the entry budget counts every root, and `known` grows as
// proposals are made, so a file reached twice is proposed once.
struct Walk {
  const ScanLimits& limits;
  ScanResult result;
  std::unordered_set<std::string> known;
  std::size_t spent = 0;
  bool over = false;

  // Takes one unit for the next entry; false (and the walk ends) when nothing is left.
  bool take() {
    // Checked before each entry. When the entry budget or the candidate cap is used up, `over`
    // also stops the remaining roots in scan_directories.
    if (spent >= limits.entries || result.games.size() >= limits.candidates) {
      result.limited = true;
      over = true;
      return false;
    }
    ++spent;
    return true;
  }

  void root(const std::string& stored, const std::string& root) {
    struct Pending {
      std::string path;
      int depth;
      std::string_view first;  // into `firsts`; empty for the root itself
    };
    // A LIFO stack makes the walk depth-first. Each `first` views a string in `firsts`, and the
    // unique_ptr keeps that string in place when the vector grows.
    std::vector<Pending> stack{{root, 0, {}}};
    std::vector<std::unique_ptr<std::string>> firsts;  // stable storage for top-level names
    while (!stack.empty() && !over) {
      Pending folder = std::move(stack.back());
      stack.pop_back();
      int fd;
      do {
        // O_NOFOLLOW means a symlinked folder is never entered. Only a root that fails to open is
        // reported in `skipped`; deeper failures are passed over silently.
        fd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      } while (fd < 0 && errno == EINTR);
      DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
      if (!dir) {
        // If fdopendir fails, the descriptor is still ours to close; on success, closedir closes
        // it.
        if (fd >= 0) ::close(fd);
        if (folder.depth == 0) result.skipped.push_back(stored);
        continue;
      }
      int dfd = ::dirfd(dir);
      for (;;) {
        // Clearing errno is what tells the end of the listing apart from a read error.
        errno = 0;
        struct dirent* e = ::readdir(dir);
        if (!e) {
          if (errno != 0) take();  // a listing error is one entry and ends this folder
          break;
        }
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        // Every entry except "." and ".." costs a unit, hidden ones included.
        if (!take()) break;
        if (name.front() == '.' || !support::is_valid_utf8(name)) continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          // Anything that is neither a folder nor a regular file is marked as a link and ignored,
          // like real DT_LNK entries.
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
          // The root is depth 0, so a folder at `limits.depth` lists its files but enters no
          // subfolders.
          if (folder.depth >= limits.depth) continue;
          if (std::any_of(skipped_folders.begin(), skipped_folders.end(),
                          [&](std::string_view s) { return ascii_iequal(name, s); }))
            continue;
          std::string_view first = folder.first;
          if (folder.depth == 0) {
            firsts.push_back(std::make_unique<std::string>(name));
            first = *firsts.back();
          }
          stack.push_back(Pending{join(folder.path, name), folder.depth + 1, first});
        } else if (type == DT_REG) {
          std::string path = join(folder.path, name);
          // Paths are built from the normal form of the root, so they compare directly with the
          // normalised known paths.
          if (known.contains(path)) continue;
          std::string_view first = folder.depth == 0 ? name : folder.first;
          auto proposal = candidate_for(path, first, name, dfd, e->d_name);
          if (!proposal) continue;
          known.insert(std::move(path));
          result.games.push_back(std::move(*proposal));
        }
      }
      ::closedir(dir);
    }
  }
};

}  // namespace

bool suitable_file(const Path& path) {
  // Outside the walk, the file is named by its full path relative to AT_FDCWD.
  return suitable_at(AT_FDCWD, path.c_str(), path.native(), support::file_name(path.native()));
}

std::optional<Candidate> candidate(const Path& root, const Path& path) {
  if (!support::path_starts_with(path.native(), root.native())) return std::nullopt;
  auto root_parts = support::path_components(root.native());
  auto parts = support::path_components(path.native());
  // The path must have at least one component below the root; that component serves as `first`.
  if (parts.size() <= root_parts.size()) return std::nullopt;
  std::string_view first = parts[root_parts.size()];
  std::string_view name = support::file_name(path.native());
  return candidate_for(path.native(), first, name, AT_FDCWD, path.c_str());
}

ScanResult scan_directories(const std::vector<Path>& folders, const std::vector<Path>& known,
                            const ScanLimits& limits) {
  Walk walk{limits, {}, {}};
  for (const auto& k : known) walk.known.insert(normal_form(k.native()));
  for (const auto& stored : folders) {
    if (walk.over) break;
    // A stored folder that does not resolve is reported in `skipped` as stored.
    auto root = settings::directory_path(stored);
    if (!root) {
      walk.result.skipped.push_back(stored.native());
      continue;
    }
    walk.root(stored.native(), normal_form(root->native()));
  }
  auto& games = walk.result.games;
  // Sorts by lowercased title, breaking ties with path_less on the executable, then moves the
  // games into that order.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(games.size());
  for (std::size_t i = 0; i < games.size(); ++i) keys.emplace_back(support::to_lower(games[i].title), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return support::path_less(games[a.second].executable.native(), games[b.second].executable.native());
  });
  std::vector<Candidate> sorted;
  sorted.reserve(games.size());
  for (const auto& k : keys) sorted.push_back(std::move(games[k.second]));
  games = std::move(sorted);
  return std::move(walk.result);
}

std::expected<ScanResult, std::string> scan_game_folders(const support::Environment& env) {
  auto saved = settings::read_settings(env);
  if (!saved) return std::unexpected(saved.error());
  auto known = library::game_paths(env);
  if (!known) return std::unexpected(known.error());
  return scan_directories(saved->gameDirectories, *known);
}

std::expected<library::Games, std::string> import_scanned_games(const support::Environment& env,
                                                                const std::vector<Path>& paths) {
  // An empty selection or more than 200 paths is refused.
  if (paths.empty() || paths.size() > import_limit)
    return std::unexpected(std::string("Select games from the scan results."));
  auto saved = settings::read_settings(env);
  if (!saved) return std::unexpected(saved.error());
  std::vector<Path> roots;
  for (const auto& folder : saved->gameDirectories)
    if (auto root = settings::directory_path(folder)) roots.push_back(std::move(*root));
  std::vector<Candidate> chosen;
  chosen.reserve(paths.size());
  for (const auto& path : paths) {
    auto canonical = library::executable_path(path);
    if (!canonical) return std::unexpected(canonical.error());
    // Every path must already equal its resolved form. Any mismatch fails the whole import before
    // the library is touched.
    if (!support::path_equal(canonical->native(), path.native()))
      return std::unexpected(std::string("A game path changed. Scan the folders again before importing."));
    const Path* root = nullptr;
    std::size_t depth = 0;
    for (const auto& r : roots) {
      if (!support::path_starts_with(canonical->native(), r.native())) continue;
      std::size_t d = support::path_components(r.native()).size();
      // Because of >=, the deepest root wins and, among roots of equal depth, the later one.
      if (!root || d >= depth) {  // the deepest root; the later one among equals
        root = &r;
        depth = d;
      }
    }
    if (!root) return std::unexpected(std::string("This game is outside your saved folders."));
    // The file is checked again, so one that no longer qualifies fails the import.
    auto proposal = candidate(*root, *canonical);
    if (!proposal) return std::unexpected(std::string("A game file changed. Scan the folders again."));
    chosen.push_back(std::move(*proposal));
  }
  // All chosen candidates go to the library together in one call.
  return library::add_scanned_games(env, chosen);
}

}  // namespace launcher_lib::scanner
