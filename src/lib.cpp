/*
 * Routes each page call to a native command through one constant table. Each row names a command,
 * its run mode, the argument keys its body may read, and the body. command_handler finds the row
 * by exact name. A sync row runs and is resolved on the caller's thread; an async row is moved
 * into a pool task. Bodies read arguments through Args, which refuses any key their row does not
 * list, and turn their std::expected results into an Answer with answer(). run_guarded turns any
 * exception into one generic failure, and start and stop run the set-up and tear-down around the
 * command traffic.
 */
#include "lib.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>

#include "account_session.hpp"
#include "achievement_store.hpp"
#include "archive_install.hpp"
#include "catalog_cache.hpp"
#include "compatibility.hpp"
#include "desktop_identity.hpp"
#include "discord_presence.hpp"
#include "game_overlay.hpp"
#include "hardware.hpp"
#include "library.hpp"
#include "portal.hpp"
#include "scanner.hpp"
#include "settings.hpp"
#include "steam_installations.hpp"
#include "storage.hpp"
#include "support/tasks.hpp"
#include "updates.hpp"

namespace launcher_lib {

namespace {

using json::Value;
using Path = std::filesystem::path;

// Wraps a text as a JSON string failure; the ZOVA_ARG macro and answer() both end here, so every
// argument or body error reaches the page as a string.
Answer fail(std::string text) { return std::unexpected(Value(std::move(text))); }

// Encodes a body's result as the call's answer.
template <class T>
Answer answer(std::expected<T, std::string>&& result) {
  // The body's error text becomes the failure unchanged; no prefix is added here.
  if (!result) return fail(std::move(result.error()));
  // A body with nothing to return is answered as JSON null, so the page always receives a value.
  if constexpr (std::is_void_v<T>) {
    return Value(nullptr);
  } else if constexpr (std::is_same_v<T, Value>) {
    // A body that already built a JSON value passes it through without a second encoding.
    return std::move(*result);
  } else {
    // Records and lists are written straight to text once; the answer carries that text.
    auto text = json::encode(*result);
    // Encoding can itself fail; its error text is then the call's failure instead of a partial
    // answer.
    if (!text) return fail(std::move(text.error()));
    // A result whose encoding is exactly the text null is answered as a real null value rather
    // than as raw text holding "null".
    if (*text == "null") return Value(nullptr);
    return json::raw_json(*text);
  }
}

// Declared ahead because Args keeps a reference to its row, and Args::declared, defined after
// Command, searches that row's keys.
struct Command;

// Reads the arguments of one call, by camelCase key, in the order the body asks for them. A body
// reads only the keys its table row lists.
class Args {
 public:
  // Holds only references: an Args must not outlive the call and the table row. run_guarded builds
  // it as a temporary that lasts for the body's run.
  Args(const CommandCall& call, const Command& command) : call_(call), command_(command) {}

  template <class T>
  std::expected<T, std::string> req(std::string_view key) const {
    auto member = find(key);
    if (!member) return std::unexpected(std::move(member.error()));
    if (!*member)
      return std::unexpected(prefix(key) + "command " + call_.name + " missing required key " + std::string(key));
    auto value = json::from_value<T>(**member);
    if (!value) return std::unexpected(prefix(key) + value.error());
    return value;
  }

  template <class T>
  std::expected<std::optional<T>, std::string> opt(std::string_view key) const {
    auto member = find(key);
    if (!member) return std::unexpected(std::move(member.error()));
    // Missing and explicit null are treated alike and give an empty optional; a present value of
    // the wrong type is still a failure, not none.
    if (!*member || (*member)->is_null()) return std::optional<T>{};
    auto value = json::from_value<T>(**member);
    if (!value) return std::unexpected(prefix(key) + value.error());
    return std::optional<T>(std::move(*value));
  }

  // A page-side channel: {"$channel": n}.
  std::expected<Channel, std::string> channel(std::string_view key) const {
    auto member = find(key);
    if (!member) return std::unexpected(std::move(member.error()));
    if (!*member)
      return std::unexpected(prefix(key) + "command " + call_.name + " missing required key " + std::string(key));
    const Value& v = **member;
    // Only an object with a "$channel" member of type std::uint64_t is accepted. The channel takes
    // the caller's window label, so its messages go back to the window that made the call.
    if (const std::uint64_t* id = json::typed_member<std::uint64_t>(v, "$channel")) {
      Channel c;
      c.id = *id;
      c.window = call_.window;
      return c;
    }
    return std::unexpected(prefix(key) + "invalid type: " + json::describe(v) + ", expected a channel reference");
  }

 private:
  // For example, key "id" on remove_game gives: invalid args `id` for command `remove_game`: .
  std::string prefix(std::string_view key) const {
    return "invalid args `" + std::string(key) + "` for command `" + call_.name + "`: ";
  }

  // The member, none when missing; a failure for a bytes payload.
  std::expected<const Value*, std::string> find(std::string_view key) const {
    // Checked before the payload is looked at, so a body that reads an unlisted key fails on every
    // call, and command_list's key list stays complete.
    if (!declared(key))
      return std::unexpected("command " + call_.name + " reads the unlisted argument " + std::string(key));
    // An empty args means the call carried raw bytes; any key read then fails.
    if (!call_.args)
      return std::unexpected(prefix(key) + "command " + call_.name + " expected a value for key " + std::string(key) +
                             " but the IPC call used a bytes payload");
    const Value& args = *call_.args;
    // Arguments that are not an object make every key count as missing: req fails and opt gives
    // none.
    if (!args.is_object()) return nullptr;
    auto it = args.find(std::string(key));
    if (it == args.end()) return nullptr;
    return &*it;
  }

  bool declared(std::string_view key) const;

  const CommandCall& call_;
  const Command& command_;
};

// Evaluates expr once. On failure it returns fail() from the enclosing body, so every body using
// it returns Answer; otherwise the value is moved into var.
#define ZOVA_ARG(var, expr)                         \
  auto var##_read = (expr);                         \
  if (!var##_read) return fail(var##_read.error()); \
  [[maybe_unused]] auto var = std::move(*var##_read)

// How a command runs. `sync`: on the calling thread (the main thread in the program), answered
// before the dispatcher returns; only for work that is short and never waits on anything slow: a
// store file under its lock, the state in memory, a quick look at a few files. `async`: on the
// task pool, answered from there; for everything that may wait: a picker (never on the main
// thread), the network, another thread or process (stopping a game, the portal, Discord), an
// archive, a walk over folders or a read of outside files of any size. Inside an async body,
// blocking file work that must not hold a task goes through support::run_blocking.
enum class Mode { sync, async };

// One row of the table: the name the page calls, how it runs, the argument keys its body reads
// (camelCase, as the page sends them) and the body.
struct Command {
  // Matched by exact comparison against the call's name; the first row with a name wins.
  std::string_view name;
  Mode mode;
  // At most four keys per row; unused slots are empty views, which command_list leaves out.
  std::array<std::string_view, 4> args;
  // A plain function pointer: every body is a capture-less lambda that converts to it, so the
  // table can be constexpr.
  Answer (*run)(App&, const CommandCall&, const Args&);
};

bool Args::declared(std::string_view key) const {
  // A linear search over the row's four slots.
  return std::find(command_.args.begin(), command_.args.end(), key) != command_.args.end();
}

// ---- the commands ----------------------------------------------------------------------------
//
// The one list of the commands: the page's typed functions (frontend/src/shared/native.ts) are
// checked against it, through `zova-headless --commands`.

constexpr auto commands = std::to_array<Command>({
    {"list_games", Mode::sync, {},
     [](App& app, const CommandCall&, const Args&) -> Answer {
       // The library text is cached and shared; raw_json sends it as it is, without reparsing it
       // into a Value.
       auto text = library::list_games_json(app.env);
       if (!text) return fail(std::move(text.error()));
       return json::raw_json(**text);
     }},
    {"edit_game", Mode::sync, {"id", "title", "catalogId"},
     [](App& app, const CommandCall&, const Args& a) {
       ZOVA_ARG(id, a.req<std::string>("id"));
       ZOVA_ARG(title, a.req<std::string>("title"));
       // An empty optional is passed on as it is; edit_game checks the catalog ID only when one is
       // given.
       ZOVA_ARG(catalog_id, a.opt<std::string>("catalogId"));
       return answer(library::edit_game(app.env, id, title, catalog_id));
     }},
    {"set_game_favorite", Mode::sync, {"id", "favorite"},
     [](App& app, const CommandCall&, const Args& a) {
       ZOVA_ARG(id, a.req<std::string>("id"));
       ZOVA_ARG(favorite, a.req<bool>("favorite"));
       return answer(library::set_game_favorite(app.env, id, favorite));
     }},
    {"set_game_collections", Mode::sync, {"id", "collections"},
     [](App& app, const CommandCall&, const Args& a) {
       ZOVA_ARG(id, a.req<std::string>("id"));
       ZOVA_ARG(collections, a.req<std::vector<std::string>>("collections"));
       return answer(library::set_game_collections(app.env, id, collections));
     }},
    {"remove_game", Mode::sync, {"id"},
     [](App& app, const CommandCall&, const Args& a) {
       ZOVA_ARG(id, a.req<std::string>("id"));
       return answer(library::remove_game(app.env, id));
     }},
    {"launch_game", Mode::sync, {"id", "steamAppId", "shareDiscordTitle"},
     [](App& app, const CommandCall&, const Args& a) {
       ZOVA_ARG(id, a.req<std::string>("id"));
       ZOVA_ARG(steam_app_id, a.opt<std::uint32_t>("steamAppId"));
       ZOVA_ARG(share_title, a.opt<bool>("shareDiscordTitle"));
       // A missing or null shareDiscordTitle means the title is not shared.
       return answer(library::launch_game(app, id, steam_app_id, share_title.value_or(false)));
     }},
    {"import_game", Mode::async, {"title", "catalogId", "startDirectory"},
     [](App& app, const CommandCall& call, const Args& a) {
       ZOVA_ARG(title, a.req<std::string>("title"));
       ZOVA_ARG(catalog_id, a.opt<std::string>("catalogId"));
       ZOVA_ARG(start_directory, a.opt<Path>("startDirectory"));
       // The window label goes to the picker, so the file dialog belongs to the calling window.
       return answer(library::import_game(app, call.window, title, catalog_id, start_directory));
     }},
    {"scan_game_folders", Mode::async, {},
     [](App& app, const CommandCall&, const Args&) {
       // The folder walk is blocking file work, so it goes through run_blocking, as the Mode
       // comment requires for async bodies.
       return answer(support::run_blocking([&app] { return scanner::scan_game_folders(app.env); }));
     }},
    {"import_scanned_games", Mode::async, {"paths"},
     [](App& app, const CommandCall&, const Args& a) {
       ZOVA_ARG(paths, a.req<std::vector<Path>>("paths"));
       // Captures paths by reference; the vector is a local of this body.
       return answer(support::run_blocking([&app, &paths] { return scanner::import_scanned_games(app.env, paths); }));
     }},
    {"detect_compatibility", Mode::sync, {},
     [](App& app, const CommandCall&, const Args&) {
       // The report is a plain value; it is wrapped in an expected only so that answer() can
       // encode it. The same applies to the overlay calls below.
       return answer(std::expected<compatibility::CompatibilityReport, std::string>(
           compatibility::detect_compatibility(app.env)));
     }},
    {"steam_installed_count", Mode::async, {},
     [](App& app, const CommandCall&, const Args&) {
       return answer(steam_installations::steam_installed_count(app.env));
     }},
    {"get_settings", Mode::sync, {},
     [](App& app, const CommandCall&, const Args&) { return answer(settings::get_settings(app.env)); }},
    {"choose_game_folder", Mode::async, {"kind"},
     [](App& app, const CommandCall& call, const Args& a) {
       ZOVA_ARG(kind, a.req<settings::FolderKind>("kind"));
       return answer(settings::choose_game_folder(app.env, *app.host, call.window, kind));
     }},
    {"remove_game_folder", Mode::sync, {"kind", "path"},
     [](App& app, const CommandCall&, const Args& a) {
       ZOVA_ARG(kind, a.req<settings::FolderKind>("kind"));
       ZOVA_ARG(path, a.opt<Path>("path"));
       return answer(settings::remove_game_folder(app.env, kind, path));
     }},
    {"set_compatibility_runtime", Mode::sync, {"runtimeId"},
     [](App& app, const CommandCall&, const Args& a) {
       ZOVA_ARG(runtime_id, a.opt<std::string>("runtimeId"));
       return answer(settings::set_compatibility_runtime(app.env, runtime_id));
     }},
    {"set_discord_presence", Mode::sync, {"enabled"},
     [](App& app, const CommandCall&, const Args& a) {
       ZOVA_ARG(enabled, a.req<bool>("enabled"));
       // The presence task is reconfigured only when the switch was saved; a failed save leaves
       // the running presence untouched and answers the error.
       auto updated = settings::set_discord_presence(app.env, enabled);
       // The settings lock is released here; the presence state's lock is never held with it.
       if (updated) discord_presence::configure(app, enabled);
       return answer(std::move(updated));
     }},
    {"prepare_game_archive", Mode::async, {"path", "title", "password"},
     [](App& app, const CommandCall& call, const Args& a) {
       ZOVA_ARG(path, a.opt<Path>("path"));
       ZOVA_ARG(title, a.req<std::string>("title"));
       ZOVA_ARG(password, a.opt<std::string>("password"));
       auto prepared = archive_install::prepare_game_archive(app, call.window, path, title, password);
       // Archive errors are built by error_value rather than fail(), because a failure here may be
       // the password object instead of a text.
       if (!prepared) return Answer(std::unexpected(archive_install::error_value(prepared.error())));
       // An empty optional, when no archive was prepared, encodes as null through answer().
       return answer(std::expected<std::optional<archive_install::ArchivePreview>, std::string>(std::move(*prepared)));
     }},
    {"install_game_archive", Mode::async, {"id", "executable", "title", "catalogId"},
     [](App& app, const CommandCall&, const Args& a) {
       ZOVA_ARG(id, a.req<std::string>("id"));
       ZOVA_ARG(executable, a.req<Path>("executable"));
       ZOVA_ARG(title, a.req<std::string>("title"));
       ZOVA_ARG(catalog_id, a.opt<std::string>("catalogId"));
       return answer(archive_install::install_game_archive(app, id, executable, title, catalog_id));
     }},
    {"cancel_game_archive", Mode::async, {"id"},
     [](App& app, const CommandCall&, const Args& a) {
       ZOVA_ARG(id, a.req<std::string>("id"));
       return answer(archive_install::cancel_game_archive(app, id));
     }},
    {"load_account_session", Mode::sync, {"apiUrl"},
     [](App& app, const CommandCall&, const Args& a) {
       ZOVA_ARG(api_url, a.req<std::string>("apiUrl"));
       return answer(account_session::load_account_session(app.env, api_url));
     }},
    {"save_account_session", Mode::sync, {"apiUrl", "token", "previousToken"},
     [](App& app, const CommandCall&, const Args& a) {
       ZOVA_ARG(api_url, a.req<std::string>("apiUrl"));
       ZOVA_ARG(token, a.opt<std::string>("token"));
       ZOVA_ARG(previous_token, a.opt<std::string>("previousToken"));
       return answer(account_session::save_account_session(app.env, api_url, token, previous_token));
     }},
    {"read_catalog_cache", Mode::async, {"apiUrl", "key"},
     [](App& app, const CommandCall&, const Args& a) {
       ZOVA_ARG(api_url, a.req<std::string>("apiUrl"));
       ZOVA_ARG(key, a.req<std::string>("key"));
       return answer(catalog_cache::read_catalog_cache(app.env, api_url, key));
     }},
    {"write_catalog_cache", Mode::async, {"apiUrl", "key", "payload"},
     [](App& app, const CommandCall&, const Args& a) {
       ZOVA_ARG(api_url, a.req<std::string>("apiUrl"));
       ZOVA_ARG(key, a.req<std::string>("key"));
       ZOVA_ARG(payload, a.req<Value>("payload"));
       return answer(catalog_cache::write_catalog_cache(app.env, api_url, key, std::move(payload)));
     }},
    {"local_steam_progress", Mode::async, {"apiUrl", "token", "appId", "payload"},
     [](App& app, const CommandCall&, const Args& a) {
       ZOVA_ARG(api_url, a.req<std::string>("apiUrl"));
       ZOVA_ARG(token, a.req<std::string>("token"));
       ZOVA_ARG(app_id, a.req<std::uint32_t>("appId"));
       ZOVA_ARG(payload, a.opt<Value>("payload"));
       return answer(achievement_store::local_steam_progress(app.env, api_url, token, app_id, std::move(payload)));
     }},
    {"read_local_game_unlocks", Mode::async, {"id"},
     [](App& app, const CommandCall&, const Args& a) {
       ZOVA_ARG(id, a.req<std::string>("id"));
       return answer(achievement_store::read_local_game_unlocks(app.env, id));
     }},
    {"detect_hardware", Mode::async, {},
     [](App&, const CommandCall&, const Args&) { return answer(hardware::detect_hardware()); }},
    {"game_sessions", Mode::sync, {},
     [](App& app, const CommandCall&, const Args&) {
       return answer(std::expected<std::vector<game_overlay::OverlayGame>, std::string>(game_overlay::snapshot(app)));
     }},
    {"game_overlay_context", Mode::sync, {},
     [](App& app, const CommandCall&, const Args&) {
       return answer(std::expected<game_overlay::OverlayContext, std::string>(game_overlay::overlay_context(app)));
     }},
    {"stop_game", Mode::async, {"id"},
     [](App& app, const CommandCall&, const Args& a) {
       ZOVA_ARG(id, a.req<std::string>("id"));
       return answer(game_overlay::stop_game(app, id));
     }},
    {"open_game_overlay", Mode::async, {},
     [](App& app, const CommandCall&, const Args&) { return answer(game_overlay::show_overlay(app, std::nullopt)); }},
    {"close_game_overlay", Mode::async, {},
     [](App& app, const CommandCall& call, const Args&) {
       return answer(game_overlay::close_game_overlay(app, call.window));
     }},
    {"enable_game_overlay_shortcut", Mode::async, {},
     [](App& app, const CommandCall&, const Args&) { return answer(portal::enable_game_overlay_shortcut(app)); }},
    {"discord_activity_accepted", Mode::sync, {},
     [](App& app, const CommandCall&, const Args&) -> Answer { return Value(app.discord.accepted.load()); }},
    {"set_discord_browsing", Mode::sync, {"activity"},
     [](App& app, const CommandCall&, const Args& a) -> Answer {
       ZOVA_ARG(activity, a.req<discord_presence::BrowsingActivity>("activity"));
       discord_presence::set_discord_browsing(app, activity);
       // set_discord_browsing gives no result, so success is an explicit null.
       return Value(nullptr);
     }},
    {"set_discord_application", Mode::sync, {"applicationId"},
     [](App& app, const CommandCall&, const Args& a) {
       ZOVA_ARG(application_id, a.opt<std::string>("applicationId"));
       return answer(discord_presence::set_discord_application(app, application_id));
     }},
    {"check_launcher_update", Mode::async, {},
     [](App& app, const CommandCall& call, const Args&) {
       return answer(updates::check_launcher_update(app, call.window));
     }},
    {"install_launcher_update", Mode::async, {"version", "progress"},
     [](App& app, const CommandCall& call, const Args& a) {
       ZOVA_ARG(version, a.req<std::string>("version"));
       // Expects {"$channel": n}; the update's progress is reported through this channel to the
       // calling window.
       ZOVA_ARG(progress, a.channel("progress"));
       return answer(updates::install_launcher_update(app, call.window, version, progress));
     }},
});

#undef ZOVA_ARG

// A linear scan of the table.
const Command* find_command(std::string_view name) {
  for (const auto& c : commands)
    if (c.name == name) return &c;
  return nullptr;
}

Answer run_guarded(const Command& command, App& app, const CommandCall& call) {
  try {
    // Args is created for this one run; the body's Answer is returned unchanged.
    return command.run(app, call, Args(call, command));
  } catch (...) {
    // Only the name: an exception's text might carry an argument (a token, a password).
    std::fprintf(stderr, "ZOVA command %s stopped by an exception\n", call.name.c_str());
    // Every exception, of any type, gives the same generic failure text, so no thrown text reaches
    // the page or the log.
    return fail(support::blocking_work_failed);
  }
}

}  // namespace

// Uses the same exact-name lookup as command_handler, so the two always agree.
bool is_command(std::string_view name) { return find_command(name) != nullptr; }

std::vector<CommandInfo> command_list() {
  std::vector<CommandInfo> out;
  // Reserves one CommandInfo per table row.
  out.reserve(commands.size());
  for (const auto& c : commands) {
    // async is true only for Mode::async rows; the keys are filled in below.
    CommandInfo info{c.name, c.mode == Mode::async, {}};
    for (auto key : c.args)
      if (!key.empty()) info.args.push_back(key);
    out.push_back(std::move(info));
  }
  return out;
}

// The call is taken by value so that an async call can be moved into its task.
bool command_handler(App& app, CommandCall call) {
  const Command* command = find_command(call.name);
  // An unknown name leaves resolve uncalled; the caller must answer the call.
  if (!command) return false;
  if (command->mode == Mode::sync) {
    Answer a = run_guarded(*command, app, call);
    // Resolved before returning, on the dispatcher's thread.
    call.resolve(std::move(a));
    return true;
  }
  // The row pointer stays valid because it points into the static table. app is captured by
  // reference, so the App must outlive every started task.
  support::start_task([&app, command, call = std::move(call)]() mutable {
    Answer a = run_guarded(*command, app, call);
    call.resolve(std::move(a));
    // An installed update restarts the program only once its answer is on its way.
    updates::restart_if_requested(app);
  });
  return true;
}

std::string answer_text(Answer answer, const std::function<json::Value(const Answer&)>& wrap) {
  // Only failures are made lossy: ill-formed UTF-8 in their texts is replaced before writing.
  if (!answer) answer = std::unexpected(json::lossy(std::move(answer.error())));
  auto text = json::dump(wrap(answer));
  if (text) return std::move(*text);
  // If writing fails, the writer's error text is wrapped as a failure and written instead. If that
  // also fails, the result is an empty string.
  auto again = json::dump(wrap(std::unexpected(Value(std::move(text.error())))));
  return again ? std::move(*again) : std::string();
}

void start(App& app, const WindowSteps& window_steps) {
  // The page's first call is for the library: its answer is built now, while the web process
  // starts, so that the call finds it ready instead of reading the file on the main thread.
  support::spawn_blocking([&app] { library::prepare_list_games(app.env); });
  // The sweeps of old launch folders and archive leftovers run off the calling thread.
  support::spawn_blocking([&app] {
    library::remove_finished_launch_folders(app.env);
    archive_install::remove_leftovers(app.env);
  });
  // The listener is added before the Discord task and the windows, following the order the header
  // gives.
  game_overlay::add_overlay_listener(app);
  // The Discord task: detached, it runs until the process ends and never holds up the exit.
  discord_presence::start(app);
  // When the store path cannot be resolved, the stored switch is skipped and presence keeps its
  // default.
  if (auto file = storage::store_file(app.env, "settings")) {
    std::error_code ec;
    // An error from exists counts as absent, so the settings file is read only when it is known to
    // exist.
    if (std::filesystem::exists(*file, ec))
      if (auto stored = settings::read_settings(app.env))
        discord_presence::configure(app, stored->discordPresenceEnabled);
  }
  // Optional: a program without windows leaves it empty.
  if (window_steps.follow_main_window) window_steps.follow_main_window();
  // Only the variable's presence matters; an empty value still takes the Wayland branch.
  if (app.env.get("WAYLAND_DISPLAY")) {
    // The window waits here at most for the file work and 3 s for the registry. No X11 hot key;
    // the portal shortcut is bound on request.
    desktop_identity::setup_identity(app);
  } else if (window_steps.bind_hotkey) {
    // The shortcut is recorded only when binding returned a text.
    if (auto shortcut = window_steps.bind_hotkey()) game_overlay::set_shortcut(app, *shortcut);
  }
  if (window_steps.build_tray) window_steps.build_tray();
}

// The only tear-down step is discarding any staged archive.
void stop(App& app) { archive_install::discard_staged(app); }

}  // namespace launcher_lib
