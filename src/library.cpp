#include "library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>

#include "achievement_store.hpp"
#include "app_state.hpp"
#include "compatibility.hpp"
#include "game_overlay.hpp"
#include "host.hpp"
#include "settings.hpp"
#include "storage.hpp"
#include "support/clock.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

namespace launcher_lib::library {

namespace {

using Result = std::expected<Games, std::string>;

template <class F>
Result with_library(const support::Environment& env, F&& step) {
  return storage::with_json<Games>(env, "library", std::forward<F>(step));
}

const std::string no_longer = "This game is no longer in your library.";

}  // namespace

Result list_games(const support::Environment& env) {
  return with_library(env, [](Games games, const Path&) -> Result { return games; });
}

namespace {

// The last `list_games` answer and the identity of the file it was built from. It is used only
// when, under the library lock, the file still has that identity: same device, inode, size and
// modification and change times to the nanosecond. Our own writes drop it; an outside write
// changes the identity (a same-size rewrite in place still moves both times).
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileStamp of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct ListAnswer {
  std::mutex mutex;
  Path file;
  FileStamp stamp;
  std::shared_ptr<const std::string> text;
};

ListAnswer& list_answer() {
  static ListAnswer answer;
  return answer;
}

void forget_list_answer() {
  auto& cached = list_answer();
  std::lock_guard lock(cached.mutex);
  cached.text.reset();
}

// File times come from a clock that only moves once a tick, so a file written within the same
// tick as our look may change again with the same times. Such a recent file is not trusted
// for the cache: its answer is built again on the next call.
bool settled(const FileStamp& stamp) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  constexpr std::int64_t margin = 50'000'000;  // several ticks at any HZ
  return ns(now) - std::max(ns(stamp.mtime), ns(stamp.ctime)) > margin;
}

// Every library write goes through here, so the cached answer never outlives the file it shows.
std::expected<void, std::string> save_library(const Path& file, const Games& games) {
  auto saved = storage::save_json(file, games);
  forget_list_answer();
  return saved;
}

}  // namespace

std::expected<std::shared_ptr<const std::string>, std::string> list_games_json(const support::Environment& env) {
  std::shared_ptr<const std::string> answer;
  auto access = storage::detail::locked(env, "library", [&](const Path& file) -> std::expected<void, std::string> {
    auto& cached = list_answer();
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      std::lock_guard lock(cached.mutex);
      if (cached.text && cached.file == file && cached.stamp == FileStamp::of(st)) {
        answer = cached.text;
        return {};
      }
    }
    struct stat opened {};
    auto text = support::read_regular_file(file, storage::detail::store_size_limit("library"), &opened);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) {
      auto empty = json::encode(Games{});
      if (!empty) return std::unexpected(std::move(empty.error()));
      answer = std::make_shared<const std::string>(std::move(*empty));
      return {};
    }
    // Read and written a game at a time; the file's pretty form is longer than the compact answer
    // (unless hand-written), so the answer is never regrown.
    auto written = json::recode_array<LocalGame>(**text, (*text)->size());
    if (!written) return std::unexpected(std::move(written.error()));
    text->reset();
    written->shrink_to_fit();
    answer = std::make_shared<const std::string>(std::move(*written));
    auto stamp = FileStamp::of(opened);
    struct stat after {};
    if (::stat(file.c_str(), &after) == 0 && FileStamp::of(after) == stamp && settled(stamp)) {
      std::lock_guard lock(cached.mutex);
      cached.file = file;
      cached.stamp = stamp;
      cached.text = answer;
    }
    return {};
  });
  if (!access) return std::unexpected(std::move(access.error()));
  return answer;
}

void prepare_list_games(const support::Environment& env) {
  auto file = storage::store_file(env, "library");
  struct stat st {};
  if (!file || ::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  (void)list_games_json(env);
}

std::expected<std::string, std::string> validated_title(std::string_view title,
                                                        const std::optional<std::string>& catalog_id) {
  std::string_view trimmed = support::trim(title);
  std::size_t chars = support::char_count(trimmed);
  if (chars == 0 || chars > 100)
    return std::unexpected(std::string("Enter a game title between 1 and 100 characters."));
  if (catalog_id && (catalog_id->empty() || catalog_id->size() > 500 || support::has_control(*catalog_id)))
    return std::unexpected(std::string("Invalid catalog game ID."));
  return std::string(trimmed);
}

bool windows_executable(const Path& path) {
  auto ext = support::path_extension(path.native());
  if (!ext || ext->size() != 3) return false;
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  if (lower((*ext)[0]) != 'e' || lower((*ext)[1]) != 'x' || lower((*ext)[2]) != 'e') return false;
  auto fd = support::open_file(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return false;
  unsigned char head[64];
  if (::pread(fd->get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  if (head[0] != 'M' || head[1] != 'Z') return false;
  std::uint32_t offset = head[60] | (head[61] << 8) | (head[62] << 16) | (static_cast<std::uint32_t>(head[63]) << 24);
  if (offset < 64) return false;
  unsigned char sig[4];
  if (::pread(fd->get(), sig, sizeof sig, static_cast<off_t>(offset)) != static_cast<ssize_t>(sizeof sig)) return false;
  return sig[0] == 'P' && sig[1] == 'E' && sig[2] == 0 && sig[3] == 0;
}

std::expected<Path, std::string> executable_path(const Path& path) {
  if (!path.is_absolute()) return std::unexpected(std::string("Choose a local executable."));
  auto canonical = support::canonical_path(path);
  if (!canonical) return std::unexpected("Could not access the executable: " + canonical.error());
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0)
    return std::unexpected("Could not inspect the executable: " + support::last_os_error());
  if (!S_ISREG(st.st_mode) || !support::is_valid_utf8(canonical->native()))
    return std::unexpected(std::string("Choose an executable file with a valid path."));
  if (compatibility::is_executable(*canonical)) return *canonical;
  if (windows_executable(*canonical)) return *canonical;
  return std::unexpected(std::string("The selected file is not executable."));
}

Result add_game(const support::Environment& env, std::string_view title, const std::optional<std::string>& catalog_id,
                const Path& executable) {
  auto trimmed = validated_title(title, catalog_id);
  if (!trimmed) return std::unexpected(trimmed.error());
  auto exe = executable_path(executable);
  if (!exe) return std::unexpected(exe.error());
  return with_library(env, [&](Games games, const Path& file) -> Result {
    for (const auto& g : games)
      if (support::path_equal(g.executable.native(), exe->native()))
        return std::unexpected(std::string("That executable is already in your library."));
    games.push_back(LocalGame{support::random_uuid(), *trimmed, *exe, catalog_id, std::nullopt, false, {}});
    if (auto saved = save_library(file, games); !saved) return std::unexpected(saved.error());
    return games;
  });
}

Result add_scanned_games(const support::Environment& env, const std::vector<Candidate>& candidates) {
  return with_library(env, [&](Games games, const Path& file) -> Result {
    // Paths compared component by component: the key is the components joined by NUL.
    auto key = [](const std::string& p) {
      std::string k;
      for (auto part : support::path_components(p)) {
        k.append(part);
        k.push_back('\0');
      }
      return k;
    };
    std::unordered_set<std::string> known;
    for (const auto& g : games) known.insert(key(g.executable.native()));
    bool added = false;
    for (const auto& c : candidates) {
      if (!known.insert(key(c.executable.native())).second) continue;
      games.push_back(LocalGame{support::random_uuid(), c.title, c.executable, std::nullopt, std::nullopt, false, {}});
      added = true;
    }
    if (added)
      if (auto saved = save_library(file, games); !saved) return std::unexpected(saved.error());
    return games;
  });
}

Result update_game(const support::Environment& env, std::string_view id,
                   const std::function<void(LocalGame&)>& change) {
  return with_library(env, [&](Games games, const Path& file) -> Result {
    auto it = std::find_if(games.begin(), games.end(), [&](const LocalGame& g) { return g.id == id; });
    if (it == games.end()) return std::unexpected(no_longer);
    change(*it);
    if (auto saved = save_library(file, games); !saved) return std::unexpected(saved.error());
    return games;
  });
}

Result set_game_favorite(const support::Environment& env, std::string_view id, bool favorite) {
  return update_game(env, id, [&](LocalGame& g) { g.favorite = favorite; });
}

Result set_game_collections(const support::Environment& env, std::string_view id,
                            const std::vector<std::string>& collections) {
  if (collections.size() > 24) return std::unexpected(std::string("A game can belong to up to 24 collections."));
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& entry : collections) {
    std::string_view name = support::trim(entry);
    std::size_t chars = support::char_count(name);
    if (chars == 0 || chars > 40 || support::has_control(name))
      return std::unexpected(std::string("Use a collection name between 1 and 40 characters."));
    if (seen.insert(support::to_lower(name)).second) kept.emplace_back(name);
  }
  return update_game(env, id, [&](LocalGame& g) { g.collections = kept; });
}

Result edit_game(const support::Environment& env, std::string_view id, std::string_view title,
                 const std::optional<std::string>& catalog_id) {
  auto trimmed = validated_title(title, catalog_id);
  if (!trimmed) return std::unexpected(trimmed.error());
  return update_game(env, id, [&](LocalGame& g) {
    g.title = *trimmed;
    g.catalogId = catalog_id;
  });
}

Result remove_game(const support::Environment& env, std::string_view id) {
  return with_library(env, [&](Games games, const Path& file) -> Result {
    auto before = games.size();
    std::erase_if(games, [&](const LocalGame& g) { return g.id == id; });
    if (games.size() != before)
      if (auto saved = save_library(file, games); !saved) return std::unexpected(saved.error());
    return games;
  });
}

std::expected<std::vector<Path>, std::string> game_paths(const support::Environment& env) {
  return storage::with_json<Games>(env, "library",
                                   [](Games games, const Path&) -> std::expected<std::vector<Path>, std::string> {
                                     std::vector<Path> out;
                                     out.reserve(games.size());
                                     for (auto& g : games) out.push_back(std::move(g.executable.text));
                                     return out;
                                   });
}

std::expected<std::optional<Games>, std::string> import_game(App& app, const std::string& window,
                                                             std::string_view title,
                                                             const std::optional<std::string>& catalog_id,
                                                             const std::optional<Path>& start_directory) {
  auto trimmed = validated_title(title, catalog_id);
  if (!trimmed) return std::unexpected(trimmed.error());
  auto settings = settings::read_settings(app.env);
  if (!settings) return std::unexpected(settings.error());
  std::vector<Path> candidates = settings->gameDirectories;
  if (settings->installDirectory) candidates.push_back(*settings->installDirectory);
  std::optional<Path> start;
  if (start_directory)
    for (const auto& c : candidates)
      if (support::path_equal(c.native(), start_directory->native()) && support::is_folder(c)) {
        start = c;
        break;
      }
  if (!start)
    for (const auto& c : candidates)
      if (support::is_folder(c)) {
        start = c;
        break;
      }
  PickerRequest request;
  request.kind = PickerRequest::Kind::file;
  request.title = "Choose the installed game executable";
  request.start_directory = start;
  request.window = window;
  auto picked = app.host->pick(request);
  if (!picked) return std::unexpected(picked.error());
  if (!*picked) return std::optional<Games>{};
  auto added = add_game(app.env, *trimmed, catalog_id, **picked);
  if (!added) return std::unexpected(added.error());
  return std::optional<Games>(std::move(*added));
}

// ---- launching a game ----------------------------------------------------------------------------

namespace {

// The folder that holds the launch folders: TMPDIR when it is an absolute path, else /tmp. A
// relative TMPDIR would resolve against the launcher's working folder, not the game's.
Path temp_root(const support::Environment& env) {
  auto tmp = env.get("TMPDIR");
  if (tmp && !tmp->empty() && tmp->front() == '/') return Path(*tmp);
  return Path("/tmp");
}

constexpr std::string_view launch_folder_prefix = "zova-";
// In a launch folder: the processes its use depends on, as "<pid> <start time>" of the game, then
// of the launcher that follows its session, then the game's id. While either runs, the folder is
// in use: the launcher removes it when the session ends.
constexpr const char* owner_file = ".owner";
// Every name a launch puts into its folder: the note, the note being written, and the file the
// game is told to write. A folder holding anything else is not removed by the sweep.
constexpr std::string_view launch_folder_entries[] = {".owner", ".owner.next", "achievements.json"};

// A launch folder's name: "zova-<pid>-<start time>-<PID namespace>-" of the launcher that made it
// and six random characters (before, "zova-<pid>-<start time>-" and, earlier still, "zova-" alone
// before the six characters). The maker in the name covers the moments when the folder has no
// note: while it is being made, and while it is being removed, after the game has ended. A folder
// without a note whose maker no longer runs is then a leftover. The ids in the name and the note
// are those of the maker's PID namespace: a launcher of another namespace sharing the temporary
// folder cannot see those processes, and leaves such a folder alone.
struct LaunchFolderName {
  std::optional<std::pair<pid_t, std::uint64_t>> maker;  // none in the oldest form
  std::optional<std::uint64_t> pid_namespace;            // none in the older forms
};

std::optional<LaunchFolderName> parse_launch_folder_name(std::string_view name) {
  if (!name.starts_with(launch_folder_prefix)) return std::nullopt;
  name.remove_prefix(launch_folder_prefix.size());
  std::vector<std::string_view> parts;
  for (std::size_t dash; (dash = name.find('-')) != std::string_view::npos; name.remove_prefix(dash + 1))
    parts.push_back(name.substr(0, dash));
  if (!support::is_random_alnum(name, 6)) return std::nullopt;
  if (parts.empty()) return LaunchFolderName{};
  if (parts.size() > 3) return std::nullopt;
  std::uint64_t numbers[3] = {};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto r = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), numbers[i]);
    if (r.ec != std::errc() || r.ptr != parts[i].data() + parts[i].size()) return std::nullopt;
  }
  if (parts.size() < 2 || numbers[0] == 0 || numbers[0] > std::uint64_t(std::numeric_limits<pid_t>::max()))
    return std::nullopt;
  LaunchFolderName parsed{std::pair{static_cast<pid_t>(numbers[0]), numbers[1]}, std::nullopt};
  if (parts.size() == 3) parsed.pid_namespace = numbers[2];
  return parsed;
}

pid_t launcher_pid() {
  static const pid_t pid = ::getpid();
  return pid;
}
std::optional<std::uint64_t> launcher_start_time() {
  static const auto started = support::process_start_time(launcher_pid());
  return started;
}
std::optional<std::uint64_t> launcher_namespace() {
  static const auto id = support::pid_namespace();
  return id;
}

// Notes `pid` as the game of the folder's session, beside this launcher. Before the start the
// launcher notes itself in the game's place, so that a folder always names its processes.
bool note_folder_owner(const Path& folder, pid_t pid, const std::string& game_id) {
  auto self_started = launcher_start_time();
  auto started = support::process_start_time(pid);
  if (!started || !self_started) return false;
  Path next = folder / ".owner.next";
  auto fd = support::open_file(next, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd) return false;
  std::string note = std::to_string(pid) + " " + std::to_string(*started) + " " + std::to_string(launcher_pid()) + " " +
                     std::to_string(*self_started) + " " + game_id;
  if (support::write_all(fd->get(), note) && ::rename(next.c_str(), (folder / owner_file).c_str()) == 0) return true;
  ::unlink(next.c_str());
  return false;
}

}  // namespace

std::expected<support::TempFolder, std::string> make_launch_folder(const support::Environment& env,
                                                                   const std::string& game_id) {
  auto started = launcher_start_time();
  if (!started) return std::unexpected(std::string("Could not read this launcher's start time."));
  // Without a namespace to name, the older form, judged as one of this namespace.
  std::string prefix =
      std::string(launch_folder_prefix) + std::to_string(launcher_pid()) + "-" + std::to_string(*started) + "-";
  if (auto space = launcher_namespace()) prefix += std::to_string(*space) + "-";
  auto made = support::TempFolder::create(temp_root(env), prefix);
  if (!made) return std::unexpected(made.error());
  if (!note_folder_owner(made->path(), launcher_pid(), game_id))
    return std::unexpected(std::string("Could not write the launch folder's note."));
  return made;
}

std::optional<std::uint32_t> launch_steam_app_id(const std::optional<std::string>& catalog_id,
                                                 std::optional<std::uint32_t> given) {
  constexpr std::string_view prefix = "steam:";
  if (catalog_id && catalog_id->starts_with(prefix)) {
    std::string_view rest = std::string_view(*catalog_id).substr(prefix.size());
    if (rest.starts_with('+')) rest.remove_prefix(1);
    bool number = !rest.empty();
    std::uint64_t value = 0;
    for (char c : rest) {
      if (c < '0' || c > '9') {
        number = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > 0xFFFFFFFFull) {
        number = false;
        break;
      }
    }
    if (number) {
      if (value == 0) return std::nullopt;  // "steam:0" names no app and does not fall back
      return static_cast<std::uint32_t>(value);
    }
  }
  if (given && *given == 0) return std::nullopt;
  return given;
}

std::expected<LaunchResult, std::string> launch_game(App& app, const std::string& id,
                                                     std::optional<std::uint32_t> steam_app_id, bool share_title) {
  // Declared first, so it is released last: an installation waits until the game is handed over.
  auto ticket = app.update.try_enter_launch();
  if (!ticket) return std::unexpected(ticket.error());

  using Launch = std::expected<LaunchResult, std::string>;
  return storage::with_json<Games>(app.env, "library", [&](Games games, const Path& file) -> Launch {
    {
      std::lock_guard lock(app.overlay.running_mutex);
      for (const auto& g : app.overlay.running)
        if (g.id == id) return std::unexpected(std::string("This game is already running."));
    }
    auto game = std::find_if(games.begin(), games.end(), [&](const LocalGame& g) { return g.id == id; });
    if (game == games.end()) return std::unexpected(no_longer);
    auto exe = executable_path(game->executable.path());
    if (!exe) return std::unexpected(exe.error());
    if (!support::path_equal(exe->native(), game->executable.native()))
      return std::unexpected(std::string("The executable path changed. Choose the game again before launching."));
    Path game_folder = exe->parent_path();
    if (game_folder.empty()) return std::unexpected(std::string("No game directory was found."));

    support::SpawnRequest request;
    request.program = *exe;
    request.working_dir = game_folder;
    // The launcher's environment as a map: one value per name, changes replace instead of adding.
    support::Environment env = app.env;
    if (windows_executable(*exe)) {
      if (!support::parse_uuid(game->id)) return std::unexpected(std::string("Invalid library game ID."));
      auto data = storage::app_data(app.env);
      if (!data) return std::unexpected(data.error());
      auto prefix = compatibility::prefix_root(*data, game->id);
      if (!prefix) return std::unexpected(std::string("Invalid library game ID."));
      auto saved = settings::read_settings(app.env);
      if (!saved) return std::unexpected(saved.error());
      auto command = compatibility::command(app.env, saved->runtimeId, *exe, *prefix);
      if (!command) return std::unexpected(command.error());
      request.program = command->program;
      request.args = command->args;
      command->apply_to(env);
    }

    // Made only now, so that no earlier failure leaves one behind; removed by its owner unless
    // the session tracker takes it over.
    std::optional<support::TempFolder> folder;
    if (auto made = make_launch_folder(app.env, game->id)) {
      env.set("ZOVA_ACHIEVEMENTS_FILE", (made->path() / "achievements.json").native());
      folder = std::move(*made);
    } else {
      env.remove("ZOVA_ACHIEVEMENTS_FILE");  // never pass on a stale value of the launcher's own
    }
    request.env = env.envp();

    // Everything the hand-over needs is ready before the start: once the process runs, nothing
    // may fail before the tracker owns it.
    std::string game_id = game->id;
    std::string title = game->title;
    auto steam = launch_steam_app_id(game->catalogId, steam_app_id);
    auto pid = support::spawn_process(request);
    if (!pid) return std::unexpected("Could not start the game: " + pid.error());
    if (folder) note_folder_owner(folder->path(), *pid, game_id);
    game_overlay::track(app, std::move(game_id), std::move(title), steam, share_title, game_overlay::ChildProcess{*pid},
                        std::move(folder));

    game->lastPlayedAt = support::unix_now();
    LaunchResult result;
    if (auto written = save_library(file, games); !written) result.activityError = std::move(written.error());
    result.games = std::move(games);
    return result;
  });
}

void remove_finished_launch_folders(const support::Environment& env) {
  const Path root = temp_root(env);
  auto names = support::folder_entries(root);
  if (!names) return;
  std::optional<Path> data;
  if (auto folder = storage::app_data(env)) data = *folder;
  for (const auto& name : *names) {
    auto parsed_name = parse_launch_folder_name(name);
    if (!parsed_name) continue;
    if (parsed_name->pid_namespace && parsed_name->pid_namespace != launcher_namespace()) continue;
    Path folder = root / name;
    if (!support::is_own_folder(folder)) continue;
    auto note = support::read_regular_file(folder / owner_file, 4096);
    if (!note) continue;
    if (!*note) {
      // Without a note: one being made or removed, or one whose maker died meanwhile (no game
      // started from it, or its game had ended). A name without its maker may be another program's.
      auto maker = parsed_name->maker;
      if (maker && !support::process_running(maker->first, maker->second))
        support::remove_own_folder(folder, launch_folder_entries);
      continue;
    }
    // Two processes, then the game's id.
    std::string_view text = **note;
    auto number = [&text](auto& out) {
      auto r = std::from_chars(text.data(), text.data() + text.size(), out);
      if (r.ec != std::errc() || r.ptr == text.data() + text.size() || *r.ptr != ' ') return false;
      text.remove_prefix(static_cast<std::size_t>(r.ptr - text.data()) + 1);
      return true;
    };
    bool live = false, parsed = true;
    for (int i = 0; i < 2 && parsed; ++i) {
      pid_t pid = 0;
      std::uint64_t started = 0;
      parsed = number(pid) && number(started);
      live = live || (parsed && support::process_running(pid, started));
    }
    if (!parsed || live) continue;  // not a note of ours, or still in use
    // Unlocks the game wrote after its launcher had gone are kept, as the session's end keeps them.
    support::remove_own_folder(folder, launch_folder_entries, [&] {
      std::string last;
      (void)achievement_store::ingest(data, folder / "achievements.json", std::string(text), last);
    });
  }
}

}  // namespace launcher_lib::library
