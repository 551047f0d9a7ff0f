/*
 * Tracks launched game processes and drives the game overlay window. Each tracked child gets a
 * Session owned by its own tracking thread, which polls for the process's exit, imports
 * achievements at a set pace, and answers stop requests arriving through a channel whose sender
 * sits in the shared running list. That list, guarded by `running_mutex`, feeds snapshots, the
 * overlay context and the Discord presence; changes to it are followed by `notify`. When the last
 * game leaves, the overlay closes and, if no main window exists, the app exits. The overlay window
 * is found or built in one main-thread job, closes when it loses the focus it had, and is toggled
 * by the hotkey.
 */
#include "game_overlay.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "achievement_store.hpp"
#include "app_config.hpp"
#include "discord_presence.hpp"
#include "storage.hpp"
#include "support/clock.hpp"
#include "support/errors.hpp"
#include "support/tasks.hpp"

namespace launcher_lib::game_overlay {

namespace {

using Clock = std::chrono::steady_clock;

// Without a host nothing is sent. Exceptions from the host are swallowed so that a failing emit
// cannot cut short session bookkeeping or cleanup.
void emit(App& app, std::string_view event, const json::Value& payload) {
  if (!app.host) return;
  try {
    app.host->emit(event, payload);
  } catch (...) {
    // a failed emit is ignored
  }
}

void emit_session_error(App& app, const std::string& text) { emit(app, "game-session-error", json::Value(text)); }

// Removes every listed game with this pid; answers whether the list is empty afterwards.
bool remove_game(App& app, std::uint32_t pid) {
  std::lock_guard lock(app.overlay.running_mutex);
  std::erase_if(app.overlay.running, [&](const RunningGame& g) { return g.pid == pid; });
  return app.overlay.running.empty();
}

// Waits for the child without a time limit (used only when no tracking thread owns it).
void reap_blocking(pid_t pid) {
  int status = 0;
  // Only EINTR is retried; any other failure, such as ECHILD for a child already reaped, ends the
  // wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

// One game's session, owned by its tracking thread.
struct Session {
  std::string id;
  std::string title;
  std::uint64_t started_at = 0;
  pid_t pid = -1;
  bool reaped = false;  // once set, the pid may belong to another process: never signal it again
  int status = 0;
  // Temporary folder whose achievements.json the imports read; it is removed when the session
  // ends.
  std::optional<support::TempFolder> folder;
  StopReceiver stop;

  // Takes the receiving end of the stop channel; the sending end is stored in the running-list
  // entry.
  Session(StopReceiver rx) : stop(std::move(rx)) {}

  // Whether the started process has ended (or can no longer be asked about).
  bool ended() {
    if (reaped) return true;
    for (;;) {
      // WNOHANG asks without waiting: the pid back means it exited and `status` is filled, 0 means
      // it still runs, and EINTR asks again.
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r == 0) return false;
      if (errno == EINTR) continue;
      break;  // ECHILD and the like: the process is not ours to ask about any more
    }
    // After this, later calls answer at once without calling waitpid, since the pid may have been
    // reused.
    reaped = true;
    return true;
  }
};

std::optional<Path> session_data_folder(App& app) {
  // A configured `data_folder` function decides; otherwise storage::app_data does, and a failed
  // lookup yields none.
  if (app.overlay.session.data_folder) return app.overlay.session.data_folder(app);
  auto folder = storage::app_data(app.env);
  if (!folder) return std::nullopt;
  return *folder;
}

void run_session(App& app, Session& s) {
  const SessionSettings& cfg = app.overlay.session;
  const auto session_start = Clock::now();
  const std::optional<Path> data = session_data_folder(app);
  std::optional<Path> achievements;
  // An import path exists only when the temp folder is present and tests true.
  if (s.folder && *s.folder) achievements = s.folder->path() / "achievements.json";
  std::string last_import_text;
  // The first import comes once `import_every` has passed since start, not at once.
  auto last_import = session_start;
  // Set when SIGTERM went out. While set, the game shows Stopping and repeated requests are
  // acknowledged without a second signal.
  std::optional<Clock::time_point> stop_sent;
  const auto pid = static_cast<std::uint32_t>(s.pid);

  for (;;) {
    if (s.ended()) break;
    auto now = Clock::now();
    // The game outlived the grace period, for example still running 10 s after SIGTERM with grace
    // 10 s. It returns to Playing, the user is told, and a later request may signal again.
    if (stop_sent && now - *stop_sent >= cfg.grace) {
      phase(app, pid, Phase::Playing);
      emit_session_error(app, s.title + " is still running. You can close it from the game.");
      stop_sent.reset();
    }
    if (Clock::now() - last_import >= cfg.import_every) {
      (void)achievement_store::ingest(data, achievements, s.id, last_import_text);
      last_import = Clock::now();
    }
    auto wait_start = Clock::now();
    // This bounded wait paces the loop; a timeout goes straight back to the exit check.
    auto got = s.stop.recv_for(cfg.poll);
    if (got.status == support::RecvStatus::timeout) continue;
    if (got.status == support::RecvStatus::disconnected) {
      // Nobody can send stop requests any more: keep the pace instead of spinning.
      std::this_thread::sleep_until(wait_start + cfg.poll);
      continue;
    }
    ReplySender reply = std::move(*got.value);
    // Order of answers: already stopping gives success, already ended gives an error, a failed
    // killpg gives the OS error.
    if (stop_sent) {
      (void)reply.send(StopReply{});
    } else if (s.ended()) {
      (void)reply.send(std::unexpected(std::string("This game has already exited.")));
    } else if (::killpg(s.pid, SIGTERM) != 0) {
      (void)reply.send(std::unexpected(support::last_os_error()));
    } else {
      phase(app, pid, Phase::Stopping);
      stop_sent = Clock::now();
      (void)reply.send(StopReply{});
    }
  }

  // Saving is shown before the final import and the session row, which may take time.
  phase(app, pid, Phase::Saving);
  // A last import after exit picks up what the game wrote at the end.
  auto imported = achievement_store::ingest(data, achievements, s.id, last_import_text);
  std::optional<std::string> row_error;
  if (!data) {
    row_error = "Could not locate ZOVA's data folder.";
  } else {
    // Whole seconds from the thread's steady start, truncated: 125.9 s counts as 125.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - session_start).count();
    auto row = achievement_store::record_session(*data, s.id, s.started_at, seconds);
    if (!row) row_error = std::move(row.error());
  }
  // When both fail, only the import error is reported.
  std::optional<std::string> error = !imported ? std::optional<std::string>(imported.error()) : row_error;
  if (error) emit_session_error(app, "Could not save all session progress for " + s.title + ": " + *error);

  // The folder goes before the exit below can end the process.
  if (s.folder) s.folder->remove();

  bool empty = remove_game(app, pid);
  notify(app);
  // The last game is gone: the overlay closes, and the app exits only if the main window was
  // closed while games ran.
  if (empty) {
    close_overlay_window(app);
    if (app.host && !app.host->has_window("main")) app.host->exit_app(0);
  }
}

void start_thread(App& app, std::function<void()> body) {
  if (app.overlay.session.start_thread) {
    app.overlay.session.start_thread(std::move(body));
    return;
  }
  // std::thread throws std::system_error when it cannot start; `track` catches it.
  std::thread(std::move(body)).detach();
}

// The tracking thread could not start: the game leaves the list, and a pool worker reaps it.
void hand_to_reaper(App& app, pid_t pid, std::optional<support::TempFolder> folder) noexcept {
  try {
    auto owned = std::make_shared<std::optional<support::TempFolder>>(std::move(folder));
    // A pool worker waits on the child without a limit, then removes its folder. If spawning
    // throws, only a message is printed.
    support::spawn_blocking([pid, owned] {
      reap_blocking(pid);
      if (*owned) (*owned)->remove();
    });
  } catch (...) {
    std::fprintf(stderr, "ZOVA could not watch a game process (pid %d)\n", static_cast<int>(pid));
  }
  (void)app;
}

}  // namespace

bool active(App& app) {
  std::lock_guard lock(app.overlay.running_mutex);
  return !app.overlay.running.empty();
}

// Copies the entries under the lock so callers work on a snapshot.
std::vector<OverlayGame> snapshot(App& app) {
  std::lock_guard lock(app.overlay.running_mutex);
  std::vector<OverlayGame> out;
  out.reserve(app.overlay.running.size());
  for (const auto& g : app.overlay.running)
    out.push_back(OverlayGame{g.id, g.title, g.steam_app_id, g.started_at, g.phase});
  return out;
}

void notify(App& app) {
  {
    // Holding `notify_mutex` across snapshot and emit keeps the events in the order the snapshots
    // were taken.
    std::lock_guard lock(app.overlay.notify_mutex);
    auto list = json::to_value(snapshot(app));
    if (list) emit(app, "game-sessions-changed", *list);
  }
  // Called after every lock here is released, because the refresh takes the running list's lock
  // itself.
  discord_presence::refresh_discord_presence(app);
}

void phase(App& app, std::uint32_t pid, Phase next) {
  {
    std::lock_guard lock(app.overlay.running_mutex);
    // Only the first entry with this pid changes. `notify` runs even when nothing matched.
    for (auto& g : app.overlay.running)
      if (g.pid == pid) {
        g.phase = next;
        break;
      }
  }
  notify(app);
}

void track(App& app, std::string id, std::string title, std::optional<std::uint32_t> steam_app_id, bool share_title,
           ChildProcess child, std::optional<support::TempFolder> folder) noexcept {
  const auto pid = static_cast<std::uint32_t>(child.pid);
  std::shared_ptr<Session> session;
  try {
    // The sender goes into the running entry, where `stop_game` copies it; the receiver belongs to
    // the session.
    auto [tx, rx] = support::thread_channel<ReplySender>();
    session = std::make_shared<Session>(std::move(rx));
    session->id = id;
    session->title = title;
    // Unix time for display and presence; the session's length is measured separately on the
    // steady clock.
    session->started_at = support::unix_now();
    session->pid = child.pid;
    session->folder = std::move(folder);
    {
      std::lock_guard lock(app.overlay.running_mutex);
      app.overlay.running.push_back(RunningGame{std::move(id), std::move(title), steam_app_id, session->started_at, pid,
                                                share_title, Phase::Playing, std::move(tx)});
    }
    notify(app);
  } catch (...) {
    // Out of memory before the session existed: the child must still be reaped.
    bool listed = false;
    {
      std::lock_guard lock(app.overlay.running_mutex);
      // Checks whether the entry was pushed before the throw, for example when `notify` threw.
      for (const auto& g : app.overlay.running) listed = listed || g.pid == pid;
    }
    if (listed) {
      remove_game(app, pid);
      notify(app);
    }
    // The folder is either already inside the session or still in the parameter.
    hand_to_reaper(app, child.pid, session ? std::move(session->folder) : std::move(folder));
    return;
  }

  // Raised before the thread starts so the count never falls below the live threads; the thread
  // lowers it as its last touch of `app`.
  ++app.overlay.tracking_threads;
  try {
    start_thread(app, [&app, session] {
      run_session(app, *session);
      --app.overlay.tracking_threads;  // the last touch of `app`
    });
  } catch (const std::system_error& e) {
    --app.overlay.tracking_threads;
    remove_game(app, pid);
    notify(app);
    emit_session_error(app, "Could not save all session progress for " + session->title + ": " +
                                support::os_error_text(e.code().value()));
    hand_to_reaper(app, child.pid, std::move(session->folder));
  } catch (...) {
    --app.overlay.tracking_threads;
    remove_game(app, pid);
    notify(app);
    hand_to_reaper(app, child.pid, std::move(session->folder));
  }
}

std::expected<void, std::string> stop_game(App& app, const std::string& id) {
  std::optional<StopSender> stop;
  bool found = false;
  {
    std::lock_guard lock(app.overlay.running_mutex);
    for (const auto& g : app.overlay.running)
      if (g.id == id && g.phase == Phase::Playing) {
        found = true;
        stop = g.stop;
        break;
      }
  }
  if (!found) return std::unexpected(std::string("This game is no longer playing."));
  if (!stop) return std::unexpected(std::string("This game has already exited."));
  // The limit is copied so the blocking job does not touch `app`.
  auto wait = app.overlay.session.stop_reply;
  // A fresh reply channel goes to the session, which answers at its next poll. A failed send means
  // its receiver is gone; no answer within `stop_reply` counts as no response.
  return support::run_blocking([stop = std::move(*stop), wait]() -> std::expected<void, std::string> {
    auto [reply_tx, reply_rx] = support::thread_channel<StopReply>();
    if (!stop.send(std::move(reply_tx))) return std::unexpected(std::string("This game has already exited."));
    auto reply = reply_rx.recv_for(wait);
    if (reply.status != support::RecvStatus::message)
      return std::unexpected(std::string("The game did not respond to the stop request."));
    return std::move(*reply.value);
  });
}

void close_overlay_window(App& app) {
  if (app.host) (void)app.host->request_window_close(app_config::overlay_window_label);
}

// ---- the overlay window ------------------------------------------------------------------------

WindowOptions overlay_window_options() {
  WindowOptions o;
  o.label = app_config::overlay_window_label;
  o.url = app_config::overlay_page;
  o.title = "ZOVA Game Overlay";
  o.width = 850;
  o.height = 620;
  // Built hidden and unfocused; `show_overlay` shows and focuses it afterwards.
  o.visible = false;
  o.focus = false;
  o.decorated = false;
  o.resizable = false;
  o.skip_taskbar = true;
  o.transparent = true;
  o.centered = true;
  o.fullscreen = true;
  return o;
}

std::expected<void, std::string> show_overlay(App& app, std::optional<std::string> token) {
  if (!active(app)) return std::unexpected(std::string(no_game_for_overlay));
  if (!app.host) return std::unexpected(std::string(window_not_found));
  // One main-thread job finds and shows, or builds and shows: two overlapping requests then
  // never both build.
  auto job = [&app, token = std::move(token)]() -> std::expected<void, std::string> {
    Host& host = *app.host;
    constexpr std::string_view label = app_config::overlay_window_label;
    if (host.has_window(label)) {
      if (auto shown = host.show_window(label); !shown) return shown;
      return host.focus_window(label);
    }
    WindowOptions o = overlay_window_options();
    o.startup_id = token;
    app.overlay.focus_flag = true;  // a new window starts focused as far as the rule knows
    if (auto built = host.open_window(o); !built) return built;
    if (auto shown = host.show_window(label); !shown) {
      (void)host.request_window_close(label);
      return shown;
    }
    (void)host.focus_window(label);
    return {};
  };
  // Calling `run_on_main_and_wait` from the main thread would leave it waiting on itself, so the
  // job runs directly there.
  if (support::main_thread().is_current()) return job();
  return support::run_on_main_and_wait(std::move(job));
}

void toggle(App& app, std::optional<std::string> token) {
  // With no game listed, the hotkey does nothing; an open overlay is closed instead of shown
  // again.
  if (!active(app)) return;
  if (app.host && app.host->has_window(app_config::overlay_window_label)) {
    (void)app.host->request_window_close(app_config::overlay_window_label);
    return;
  }
  (void)show_overlay(app, std::move(token));
}

void set_shortcut(App& app, std::optional<std::string> text) {
  std::lock_guard lock(app.overlay.shortcut_mutex);
  app.overlay.shortcut = std::move(text);
}

OverlayContext overlay_context(App& app) {
  OverlayContext c;
  {
    std::lock_guard lock(app.overlay.running_mutex);
    if (!app.overlay.running.empty()) {
      // The context shows the newest game, the back of the list.
      const auto& g = app.overlay.running.back();
      c.game = OverlayGame{g.id, g.title, g.steam_app_id, g.started_at, g.phase};
    }
    // Taken while the running lock is held: the order is running, then shortcut.
    std::lock_guard shortcut_lock(app.overlay.shortcut_mutex);
    c.shortcut = app.overlay.shortcut;
  }
  // Set but empty still counts as present.
  c.canConfigureShortcut = app.env.get("WAYLAND_DISPLAY").has_value();
  return c;
}

std::expected<void, std::string> close_game_overlay(App& app, std::string_view calling_window) {
  // Only the overlay window may close itself through this command.
  if (calling_window != app_config::overlay_window_label) return std::unexpected(std::string(not_the_overlay));
  if (!app.host) return std::unexpected(std::string(window_not_found));
  return app.host->request_window_close(calling_window);
}

void add_overlay_listener(App& app) {
  if (app.host)
    app.host->add_window_hook(
        [&app](std::string_view label, const WindowEvent& e) { overlay_window_event(app, label, e); });
}

void overlay_window_event(App& app, std::string_view label, const WindowEvent& event) {
  // Focus changes of other windows, other event kinds and grab-driven focus are ignored.
  if (label != app_config::overlay_window_label || event.kind != WindowEvent::Kind::focused || event.by_grab) return;
  bool had_focus = std::exchange(app.overlay.focus_flag, event.focused);
  // Closes only on losing focus that was held: true to false closes, false to false does not.
  if (had_focus && !event.focused && app.host) (void)app.host->request_window_close(label);
}

void hotkey_handler(App& app, bool pressed) {
  // `first_press` filters out repeats. The toggle runs as a task so the hotkey callback does not
  // block on main-thread work.
  if (!app.overlay.hotkey.first_press(pressed) || !active(app)) return;
  support::start_task([&app] { toggle(app, std::nullopt); });
}

}  // namespace launcher_lib::game_overlay
