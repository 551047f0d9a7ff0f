/*
 * Keeps Discord Rich Presence in step with the launcher. `refresh_discord_presence` derives a
 * Presence from the window, the settings and the newest running game, and publishes it on a
 * latest-value channel. In that channel, receivers are woken through eventfds and only the newest
 * value matters. `start` subscribes once and runs `run_with_connector` on a task. That task
 * connects to the first Discord IPC socket owned by this user, performs the handshake, and then
 * lets `sync_connection` send SET_ACTIVITY whenever the published activity changes, answering
 * pings in between. `Frames` carries the wire format: an 8-byte little-endian header with opcode
 * and length, followed by JSON.
 */
#include "discord_presence.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "support/errors.hpp"
#include "support/tasks.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

namespace launcher_lib::discord_presence {

// ---- the latest-value channel --------------------------------------------------------------------

namespace detail {

// Writes to the wake descriptors and their drains happen under `mutex`, so a readable wake
// descriptor means exactly: a change its receiver has not read, or the channel has closed.
struct ChannelCore {
  // Guards every other field and every write to or drain of a wake descriptor.
  std::mutex mutex;
  std::optional<Presence> value;
  // Counts publishes that changed the value. Closing does not change it.
  std::uint64_t version = 0;
  bool closed = false;
  // Raw descriptors owned by the receivers. Each receiver removes its own in its destructor, under
  // the mutex, before the descriptor closes.
  std::vector<int> wake_fds;
};

}  // namespace detail

namespace {

void signal_fd(int fd) {
  std::uint64_t one = 1;
  // Adds 1 to the eventfd counter. Any number of signals collapse into one readable state, which
  // suits a channel where only the latest value counts.
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {}
}

void drain_fd(int fd) {
  std::uint64_t count;
  // One read resets the eventfd counter to zero. On a counter already at zero the non-blocking
  // read fails with EAGAIN and returns, so draining never blocks.
  while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {}
}

}  // namespace

PresenceReceiver::PresenceReceiver(std::shared_ptr<detail::ChannelCore> core, support::Fd wake_fd)
    : core_(std::move(core)), wake_fd_(std::move(wake_fd)) {}

PresenceReceiver::PresenceReceiver(PresenceReceiver&& o) noexcept
    : core_(std::move(o.core_)), wake_fd_(std::move(o.wake_fd_)) {}

PresenceReceiver::~PresenceReceiver() {
  // A moved-from receiver has no core and nothing to unregister.
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  std::erase(core_->wake_fds, wake_fd_.get());
}

PresenceReceiver::Snapshot PresenceReceiver::read() {
  std::lock_guard lock(core_->mutex);
  // Draining and taking the snapshot happen under one lock. A publish that follows signals again,
  // so a change is never lost between the read and the next wait.
  drain_fd(wake_fd_.get());
  // A closed channel stays signalled, so every later wait returns at once.
  if (core_->closed) signal_fd(wake_fd_.get());
  return Snapshot{core_->value, core_->closed};
}

bool PresenceReceiver::pending() const {
  pollfd p{wake_fd_.get(), POLLIN, 0};
  // A zero timeout makes this a check that never blocks.
  return ::poll(&p, 1, 0) > 0;
}

PresenceSender::PresenceSender() : core_(std::make_shared<detail::ChannelCore>()) {}

PresenceSender::~PresenceSender() { close(); }

bool PresenceSender::publish(std::optional<Presence> value) {
  std::lock_guard lock(core_->mutex);
  // Publishing an equal value neither counts nor wakes anyone. Returns whether the value changed.
  if (core_->value == value) return false;
  core_->value = std::move(value);
  ++core_->version;
  for (int fd : core_->wake_fds) signal_fd(fd);
  return true;
}

std::expected<PresenceReceiver, std::string> PresenceSender::subscribe() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(support::last_os_error());
  support::Fd wake(fd);
  std::lock_guard lock(core_->mutex);
  core_->wake_fds.push_back(fd);
  // A subscriber that arrives after close is signalled at once, so its first wait does not block.
  if (core_->closed) signal_fd(fd);
  // The receiver shares the core, so the channel's state outlives the sender if needed.
  return PresenceReceiver(core_, std::move(wake));
}

std::optional<Presence> PresenceSender::current() const {
  std::lock_guard lock(core_->mutex);
  return core_->value;
}

std::uint64_t PresenceSender::version() const {
  std::lock_guard lock(core_->mutex);
  return core_->version;
}

void PresenceSender::close() {
  std::lock_guard lock(core_->mutex);
  // Closing twice does nothing the second time.
  if (core_->closed) return;
  core_->closed = true;
  for (int fd : core_->wake_fds) signal_fd(fd);
}

// ---- the presence state --------------------------------------------------------------------------

void configure(App& app, bool enabled) {
  {
    std::lock_guard lock(app.discord.state_mutex);
    app.discord.state.enabled = enabled;
  }
  // The state lock is released first because `refresh_discord_presence` takes the running-list
  // lock before the state lock. Calling it while holding the state lock would invert that order.
  refresh_discord_presence(app);
}

void set_discord_browsing(App& app, BrowsingActivity activity) {
  {
    std::lock_guard lock(app.discord.state_mutex);
    app.discord.state.browsing = activity;
  }
  refresh_discord_presence(app);
}

namespace {

bool valid_application_id(const std::string& id) {
  if (id.empty() || id.size() > 20) return false;
  // Up to 20 digits always fit in 128 bits (below 10^20), so the sum never overflows. For example,
  // "18446744073709551616" (2^64) parses but fails the range check.
  unsigned __int128 value = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value != 0 && value <= std::numeric_limits<std::uint64_t>::max();
}

}  // namespace

std::expected<void, std::string> set_discord_application(App& app, const std::optional<std::string>& application_id) {
  if (application_id && !valid_application_id(*application_id))
    return std::unexpected(std::string("The ZOVA server provided an invalid Discord application ID."));
  {
    std::lock_guard lock(app.discord.state_mutex);
    // An empty value is accepted and clears the id, after which `compute_presence` gives no
    // presence.
    app.discord.state.application_id = application_id;
  }
  refresh_discord_presence(app);
  return {};
}

void window_activity(App& app, bool visible, bool focused) {
  {
    std::lock_guard lock(app.discord.state_mutex);
    auto& s = app.discord.state;
    // No refresh is done when nothing changed, so repeated window events are cheap.
    if (s.visible == visible && s.focused == focused) return;
    s.visible = visible;
    s.focused = focused;
  }
  refresh_discord_presence(app);
}

void update_window(App& app, std::string_view label, bool focused) {
  auto state = app.host->window_state(label);
  // A minimized window counts as hidden, and a hidden window is never treated as focused.
  bool visible = state && state->visible && !state->minimized;
  window_activity(app, visible, visible && focused);
}

void window_event(App& app, std::string_view label, const WindowEvent& event) {
  using Kind = WindowEvent::Kind;
  // Only the main window's events affect presence.
  if (label != "main") return;
  switch (event.kind) {
    case Kind::destroyed: window_activity(app, false, false); return;
    case Kind::resized: {
      auto state = app.host->window_state(label);
      // A resize carries no focus, so the host's current focus is used.
      update_window(app, label, state && state->focused);
      return;
    }
    case Kind::focused: update_window(app, label, event.focused); return;
    default: return;
  }
}

std::string_view browsing_text(BrowsingActivity activity) {
  static constexpr std::array<std::string_view, 4> texts{"Using the ZOVA Launcher", "Viewing the library",
                                                         "Viewing their profile", "Discovering new games"};
  // The enum's numeric value is the index into the four texts.
  return texts[static_cast<std::size_t>(activity)];
}

std::optional<ShownGame> newest_shown_game(const std::vector<game_overlay::RunningGame>& running) {
  // Searched from the back so that the newest entry wins. Games in the Saving phase are skipped,
  // so a game that is saving gives way to an older one that is still running.
  for (auto it = running.rbegin(); it != running.rend(); ++it)
    if (it->phase != game_overlay::Phase::Saving) return ShownGame{it->title, it->started_at, it->share_title};
  return std::nullopt;
}

std::optional<Presence> compute_presence(const PresenceSettings& state, const std::optional<ShownGame>& game) {
  // No id or disabled means no presence at all, which tells the task to disconnect. A hidden
  // window keeps the presence but with no activity, which clears what Discord shows.
  if (!state.application_id || !state.enabled) return std::nullopt;
  Presence presence{*state.application_id, std::nullopt};
  if (!state.visible) return presence;
  // Only a game whose title may be shared shows its title (cut to 128 characters) and start time.
  // Any other game shows only "Playing a game". The browsing text appears only while the window is
  // focused and no game runs.
  if (game && game->share_title)
    presence.activity = Activity{support::truncate_chars("Playing " + game->title, 128), game->started_at};
  else if (game) presence.activity = Activity{"Playing a game", std::nullopt};
  else if (state.focused) presence.activity = Activity{std::string(browsing_text(state.browsing)), std::nullopt};
  return presence;
}

// ---- waiting -------------------------------------------------------------------------------------

namespace {

// Milliseconds left until `deadline`, rounded up so that a wait never spins at 0; none when
// the deadline has passed.
std::optional<int> millis_left(Deadline deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return std::nullopt;
  // Rounding up means 0.2 ms left becomes a 1 ms poll rather than a 0 ms one that would return at
  // once and spin.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

// Waits until one of `fds` is ready or the deadline passes (none: no deadline). False on a
// time-out.
bool wait_ready(pollfd* fds, nfds_t count, std::optional<Deadline> deadline) {
  // After EINTR or a timed-out poll the loop recomputes the time left. A passed deadline then
  // returns false. Any other poll error also returns false.
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = millis_left(*deadline);
      if (!left) return false;
      timeout = *left;
    }
    int n = ::poll(fds, count, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool wait_one(int fd, short events, std::optional<Deadline> deadline) {
  pollfd p{fd, events, 0};
  return wait_ready(&p, 1, deadline);
}

std::uint32_t read_u32(const char* p) {
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  // Reads little-endian, as the frame header is encoded.
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

void append_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

// ---- the socket ----------------------------------------------------------------------------------

std::vector<std::string> socket_paths(const support::Environment& env) {
  auto join = [](const std::string& a, const std::string& b) {
    // Joining with an empty folder gives the base itself. That is how the first entry in `folders`
    // stands for the base folder.
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a.back() == '/' ? a + b : a + "/" + b;
  };
  std::vector<std::string> bases;
  // XDG_RUNTIME_DIR is tried before TMPDIR or /tmp. Each base is combined with 4 folders and
  // indexes 0 to 9, giving up to 80 paths in search order.
  if (auto runtime = env.get("XDG_RUNTIME_DIR")) bases.push_back(*runtime);
  bases.push_back(env.get("TMPDIR").value_or("/tmp"));
  static constexpr std::array<const char*, 4> folders{"", "app/com.discordapp.Discord", "snap.discord",
                                                      "snap.discord-canary"};
  std::vector<std::string> paths;
  for (const auto& base : bases)
    for (const char* folder : folders)
      for (int i = 0; i < 10; ++i) paths.push_back(join(join(base, folder), "discord-ipc-" + std::to_string(i)));
  return paths;
}

namespace {

// A connected socket whose peer runs as this user, or none. Anything else (no listener, a stale
// socket file, a full backlog, a foreign peer) is skipped alike: nothing is ever written to a
// peer of another user, who could otherwise read the activity or pose as Discord.
std::optional<support::Fd> connect_path(const std::string& path) {
  sockaddr_un address{};
  // The sun_path field needs room for the terminating zero, which the zeroed address provides.
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  support::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  // Non-blocking: a listener with a full backlog answers EAGAIN instead of hanging.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
  ucred peer{};
  socklen_t length = sizeof peer;
  // Only a full-size credential naming the same effective uid is accepted.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
      peer.uid != ::geteuid())
    return std::nullopt;
  return fd;
}

}  // namespace

std::expected<support::Fd, std::string> connect_first(const std::vector<std::string>& paths, Deadline deadline) {
  for (const auto& path : paths) {
    // The deadline is checked before each attempt. Running out gives the time-out text, while
    // trying every path without success gives the unavailable text.
    if (Clock::now() >= deadline) return std::unexpected(std::string(ipc_timed_out));
    if (auto fd = connect_path(path)) return std::move(*fd);
  }
  return std::unexpected(std::string(ipc_unavailable));
}

std::expected<support::Fd, std::string> connect(const support::Environment& env, Deadline deadline) {
  return connect_first(socket_paths(env), deadline);
}

// ---- frames --------------------------------------------------------------------------------------

std::expected<void, std::string> Frames::send(std::uint32_t opcode, const json::Value& payload, Deadline deadline) {
  auto text = json::dump(payload);
  if (!text) return std::unexpected(text.error());
  std::string bytes;
  bytes.reserve(8 + text->size());
  // Header: opcode, then payload length, each as 4 little-endian bytes.
  append_u32(bytes, opcode);
  append_u32(bytes, static_cast<std::uint32_t>(text->size()));
  bytes += *text;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL: Discord quitting mid-write is an EPIPE failure, never a SIGPIPE.
    ssize_t n = ::send(socket_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return std::unexpected(std::string(ipc_closed));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_one(socket_.get(), POLLOUT, deadline)) return std::unexpected(std::string(ipc_timed_out));
    } else if (errno != EINTR) {
      return std::unexpected(support::last_os_error());
    }
  }
  return {};
}

std::optional<std::expected<Frame, std::string>> Frames::take_buffered() {
  std::size_t held = end_ - begin_;
  // Returns none while the header or body is incomplete. An error leaves the bytes in place, and
  // the callers then end the connection.
  if (held < 8) return std::nullopt;
  const char* header = buffer_.data() + begin_;
  std::uint32_t length = read_u32(header + 4);
  // Refused as soon as the header is here: the body is never read nor allocated.
  if (length > max_frame_payload) return std::unexpected(std::string(frame_too_large));
  // For example, with length 20, the frame is complete once 28 bytes are held.
  if (held < 8 + std::size_t{length}) return std::nullopt;
  auto payload = json::parse(std::string_view(header + 8, length));
  if (!payload) return std::unexpected(payload.error());
  Frame frame{read_u32(header), std::move(*payload)};
  begin_ += 8 + std::size_t{length};
  // Resetting to zero when the buffer is empty avoids a later memmove.
  if (begin_ == end_) begin_ = end_ = 0;
  return frame;
}

std::expected<void, std::string> Frames::read_available() {
  constexpr std::size_t step = 4096;
  // Ensures 4096 free bytes after `end_`. Unread bytes are moved to the front first, and the
  // buffer grows only if that is not enough.
  if (buffer_.size() - end_ < step) {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_.size() - end_ < step) buffer_.resize(end_ + step);
  }
  for (;;) {
    // One successful recv per call. EAGAIN counts as success with nothing read.
    ssize_t n = ::recv(socket_.get(), buffer_.data() + end_, buffer_.size() - end_, MSG_DONTWAIT);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return {};
    }
    if (n == 0) return std::unexpected(std::string(ipc_closed));
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    if (errno != EINTR) return std::unexpected(support::last_os_error());
  }
}

std::expected<Frame, std::string> Frames::receive(Deadline deadline) {
  for (;;) {
    // Buffered frames are taken before waiting, because the socket would not turn readable again
    // for bytes already read.
    if (auto frame = take_buffered()) return std::move(*frame);
    if (!wait_one(socket_.get(), POLLIN, deadline)) return std::unexpected(std::string(ipc_timed_out));
    if (auto r = read_available(); !r) return std::unexpected(r.error());
  }
}

// ---- the conversation ----------------------------------------------------------------------------

// Payloads are written with their keys in byte order (the declared orders are sorted already).
json::Value handshake_payload(const std::string& application_id) {
  // Keys are assigned in byte order: client_id, then v.
  json::Value v = json::Value::object();
  v["client_id"] = application_id;
  v["v"] = 1;
  return v;
}

json::Value set_activity_payload(const std::optional<Activity>& activity, const std::string& nonce) {
  // A null activity is how SET_ACTIVITY clears the shown activity.
  json::Value shown(nullptr);
  if (activity) {
    shown = json::Value::object();
    shown["details"] = activity->details;
    if (activity->start) shown["timestamps"] = json::Value{{"start", *activity->start}};
    shown["type"] = 0;
  }
  json::Value args = json::Value::object();
  args["activity"] = std::move(shown);
  // The launcher's own process id goes with each request.
  args["pid"] = static_cast<std::uint64_t>(::getpid());
  json::Value v = json::Value::object();
  v["args"] = std::move(args);
  v["cmd"] = "SET_ACTIVITY";
  v["nonce"] = nonce;
  return v;
}

json::Value sorted_keys(const json::Value& value) {
  // Only values read through the reader's nesting limit reach this (the copies recurse).
  return json::Value(nlohmann::json(value));
}

namespace {

// Answers a ping with its own payload, keys sorted.
std::expected<void, std::string> answer_ping(Frames& frames, const Frame& ping, Deadline deadline) {
  return frames.send(op_pong, sorted_keys(ping.payload), deadline);
}

}  // namespace

std::expected<void, std::string> reply(Frames& frames, const std::optional<std::string>& nonce, Deadline deadline) {
  for (;;) {
    auto frame = frames.receive(deadline);
    if (!frame) return std::unexpected(frame.error());
    if (frame->opcode == op_ping) {
      if (auto r = answer_ping(frames, *frame, deadline); !r) return r;
      continue;
    }
    if (frame->opcode == op_close) return std::unexpected(std::string(request_rejected));
    const std::string* evt = json::typed_member<std::string>(frame->payload, "evt");
    if (evt && *evt == "ERROR") return std::unexpected(std::string(request_rejected));
    // With no nonce (the handshake), a READY event ends the wait. Otherwise only the answer
    // carrying the same nonce does. Pings are answered and other frames are skipped. A close frame
    // or an ERROR event counts as a rejection.
    if (!nonce) {
      if (evt && *evt == "READY") return {};
    } else if (const std::string* got = json::typed_member<std::string>(frame->payload, "nonce");
               got && *got == *nonce) {
      return {};
    }
  }
}

std::expected<void, std::string> set_activity(Frames& frames, const std::optional<Activity>& activity,
                                              Deadline deadline) {
  // A fresh random nonce ties the answer to this request.
  std::string nonce = support::random_uuid();
  if (auto r = frames.send(op_frame, set_activity_payload(activity, nonce), deadline); !r) return r;
  return reply(frames, nonce, deadline);
}

std::expected<void, std::string> sync_connection(Frames& frames, PresenceReceiver& receiver,
                                                 const std::string& application_id, const AcceptedCallback& accepted,
                                                 const DiscordTiming& timing) {
  // Starts with nothing sent, so the first pass sends the activity only if there is one.
  std::optional<Activity> last_sent;  // nothing is shown on a new connection
  for (;;) {
    auto [presence, closed] = receiver.read();
    if (closed) return {};
    // A presence for another application id is not wanted on this connection. The shown activity
    // is cleared, then the function returns so that the caller reconnects with the new id.
    bool wanted = presence && presence->application_id == application_id;
    std::optional<Activity> activity = wanted ? presence->activity : std::nullopt;
    if (activity != last_sent) {
      if (auto r = set_activity(frames, activity, Clock::now() + timing.request); !r) return r;
      // Called only after Discord answered the request, and tells whether an activity is now
      // shown.
      accepted(activity.has_value());
      last_sent = std::move(activity);
    }
    if (!wanted) return {};

    // Wait for a change of the channel or a frame. The channel is looked at first; a frame that
    // an earlier read already buffered (a ping behind an answer) is taken before polling, since
    // the socket would not turn readable for it again.
    for (;;) {
      if (receiver.pending()) break;
      if (auto frame = frames.take_buffered()) {
        if (!*frame) return std::unexpected((*frame).error());
        if ((*frame)->opcode == op_close) return std::unexpected(std::string(request_rejected));
        if ((*frame)->opcode == op_ping)
          if (auto r = answer_ping(frames, **frame, Clock::now() + timing.pong); !r) return r;
        // One frame is handled per pass, and control goes back to reading the channel.
        break;  // anything else (late answers, events) is dropped
      }
      pollfd fds[2] = {{receiver.wake_fd(), POLLIN, 0}, {frames.fd(), POLLIN, 0}};
      // No deadline: the connection stays open until the channel or the socket has something.
      wait_ready(fds, 2, std::nullopt);
      if (fds[1].revents != 0)
        if (auto r = frames.read_available(); !r) return r;
    }
  }
}

void run_with_connector(const Connector& connector, PresenceReceiver& receiver, const AcceptedCallback& accepted,
                        const DiscordTiming& timing) {
  for (;;) {
    auto [presence, closed] = receiver.read();
    if (closed) return;
    // An absent presence, or one with no activity, is waited out without opening a connection.
    if (!presence || !presence->activity) {
      // Never connect just to show nothing.
      wait_one(receiver.wake_fd(), POLLIN, std::nullopt);
      continue;
    }
    // Connecting and the handshake share one deadline.
    Deadline deadline = Clock::now() + timing.connect_handshake;
    if (auto socket = connector(deadline)) {
      Frames frames(std::move(*socket));
      bool ready = frames.send(op_handshake, handshake_payload(presence->application_id), deadline) &&
                   reply(frames, std::nullopt, deadline);
      if (ready) {
        auto synced = sync_connection(frames, receiver, presence->application_id, accepted, timing);
        // After the connection ends, nothing is shown any more.
        accepted(false);
        if (synced) continue;  // the connection closes here; read the channel again at once
      }
    }
    // Pause, unless the presence changes (or the channel closes) first.
    wait_one(receiver.wake_fd(), POLLIN, Clock::now() + timing.pause);
  }
}

void accepted_changed(App& app, bool accepted) {
  // exchange returns the old value, so the main window is told only about real changes.
  if (app.discord.accepted.exchange(accepted) != accepted)
    app.host->emit_to("main", "discord-activity-changed", json::Value(accepted));
}

void start(App& app) {
  auto receiver = app.discord.sender.subscribe();
  if (!receiver) return;  // no descriptor left: the launcher goes on without Rich Presence
  auto shared = std::make_shared<PresenceReceiver>(std::move(*receiver));
  // Captures `app` by reference, so the App must outlive the task. The shared pointer keeps the
  // receiver alive as long as the task holds it.
  support::start_task([&app, shared] {
    run_with_connector([&app](Deadline deadline) { return connect(app.env, deadline); }, *shared,
                       [&app](bool accepted) { accepted_changed(app, accepted); });
  });
}

void refresh_discord_presence(App& app) {
  // running list → presence state → channel; all three are held while the value is replaced, so
  // concurrent refreshes publish complete values in order.
  std::lock_guard running(app.overlay.running_mutex);
  auto game = newest_shown_game(app.overlay.running);
  std::lock_guard state(app.discord.state_mutex);
  app.discord.sender.publish(compute_presence(app.discord.state, game));
}

}  // namespace launcher_lib::discord_presence
