// Discord Rich Presence: the presence state kept from the launcher window and the running games,
// the latest-value channel that carries the wanted presence, and the Discord task that shows it
// through the Discord client's local IPC socket.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "host.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace launcher_lib::discord_presence {

// ---- the presence state --------------------------------------------------------------------------

// Stores the Rich Presence switch under the state lock, releases the lock, then refreshes the
// presence, also when the value did not change. Callers: the set-up step with the saved setting,
// and `set_discord_presence` after the setting was saved (and its store lock released).
void configure(App& app, bool enabled);

// The view the user is looking at; stored, then the presence is refreshed.
void set_discord_browsing(App& app, BrowsingActivity activity);

// The Discord application id from the maker's API (1 to 20 ASCII digits, a non-zero number that
// fits 64 bits; leading zeros kept), or none. Stored, then the presence is refreshed.
std::expected<void, std::string> set_discord_application(App& app, const std::optional<std::string>& application_id);

// The main window's report: whether it is shown and not minimised, and whether it has the focus.
// Stores the pair and refreshes, only when it differs from the stored one.
void window_activity(App& app, bool visible, bool focused);
// Reads whether the window is shown and not minimised (a failed query: hidden), then reports it
// with `focused` (which only counts while it is visible). Main thread or any thread.
void update_window(App& app, std::string_view label, bool focused);
// The window hook: follows "main" only (resized and focus changes re-read it, its end hides it).
void window_event(App& app, std::string_view label, const WindowEvent& event);

// The line shown while browsing each view.
std::string_view browsing_text(BrowsingActivity activity);

// The game the presence shows: the newest one that is not saving its progress.
struct ShownGame {
  std::string title;
  std::uint64_t started_at = 0;
  bool share_title = false;
};
std::optional<ShownGame> newest_shown_game(const std::vector<game_overlay::RunningGame>& running);
// The wanted presence for these inputs.
std::optional<Presence> compute_presence(const PresenceSettings& state, const std::optional<ShownGame>& game);

// ---- the Discord task ----------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The task's time limits; the defaults are the product's, tests shorten them.
struct DiscordTiming {
  std::chrono::milliseconds connect_handshake{3000};  // socket search and handshake together
  std::chrono::milliseconds request{3000};            // one SET_ACTIVITY and its answer
  std::chrono::milliseconds pong{3000};               // one pong while idle
  std::chrono::milliseconds pause{1000};              // after a failure, unless the presence changes
};

// Failure texts of the task. They are internal: never shown and never written anywhere.
inline constexpr const char* ipc_unavailable = "Discord IPC is unavailable";
inline constexpr const char* frame_too_large = "Discord IPC frame is too large";
inline constexpr const char* request_rejected = "Discord rejected the Rich Presence request";
inline constexpr const char* ipc_timed_out = "Discord IPC timed out";
inline constexpr const char* ipc_closed = "Discord IPC connection closed";

// The largest payload a received frame may announce.
inline constexpr std::uint32_t max_frame_payload = 1024 * 1024;

// Opcodes of the frame header.
inline constexpr std::uint32_t op_handshake = 0;
inline constexpr std::uint32_t op_frame = 1;  // a command, its answer or an event
inline constexpr std::uint32_t op_close = 2;
inline constexpr std::uint32_t op_ping = 3;
inline constexpr std::uint32_t op_pong = 4;

struct Frame {
  std::uint32_t opcode = 0;
  json::Value payload;
};

// The 80 socket paths in search order: `XDG_RUNTIME_DIR` (when set, also empty), then `TMPDIR`
// (when set, also empty) or /tmp; each with the sub-folders "", "app/com.discordapp.Discord",
// "snap.discord", "snap.discord-canary" and the names "discord-ipc-0" to "discord-ipc-9".
std::vector<std::string> socket_paths(const support::Environment& env);
// Connects the first of `paths` whose listener runs as this user. A path too long for a socket
// address, a failed connect and a peer of another user are skipped alike.
std::expected<support::Fd, std::string> connect_first(const std::vector<std::string>& paths, Deadline deadline);
// `connect_first` over `socket_paths(env)`.
std::expected<support::Fd, std::string> connect(const support::Environment& env, Deadline deadline);

// One connection: the socket and its receive buffer (bytes past the current frame are kept for
// the next one).
class Frames {
 public:
  explicit Frames(support::Fd socket) : socket_(std::move(socket)) {}
  int fd() const { return socket_.get(); }

  // Writes one frame: header and compact payload.
  std::expected<void, std::string> send(std::uint32_t opcode, const json::Value& payload, Deadline deadline);
  // The next frame.
  std::expected<Frame, std::string> receive(Deadline deadline);
  // A frame that is already buffered whole, or the failure of the buffered bytes; none while more
  // bytes are needed.
  std::optional<std::expected<Frame, std::string>> take_buffered();
  // Reads what the socket holds now (never waits).
  std::expected<void, std::string> read_available();

 private:
  support::Fd socket_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // end of the received bytes
};

// The handshake and SET_ACTIVITY payloads.
json::Value handshake_payload(const std::string& application_id);
json::Value set_activity_payload(const std::optional<Activity>& activity, const std::string& nonce);
// A copy with the object keys in byte order at every level (what a pong sends back).
json::Value sorted_keys(const json::Value& value);

// Reads frames until the awaited one: "evt" "READY" without a nonce, the answer carrying `nonce`
// with one. Pings are answered; a close frame or "evt" "ERROR" is a rejection.
std::expected<void, std::string> reply(Frames& frames, const std::optional<std::string>& nonce, Deadline deadline);
// Sends SET_ACTIVITY (null without an activity) and waits for its answer.
std::expected<void, std::string> set_activity(Frames& frames, const std::optional<Activity>& activity,
                                              Deadline deadline);

// Connects: a socket (or a failure) within the deadline.
using Connector = std::function<std::expected<support::Fd, std::string>(Deadline)>;
// Told whether Discord shows the launcher's activity after each outcome.
using AcceptedCallback = std::function<void(bool)>;

// Keeps one connection in step with the channel. Ends without error when the connection is no
// longer wanted (no presence, another application id, the channel closed).
std::expected<void, std::string> sync_connection(Frames& frames, PresenceReceiver& receiver,
                                                 const std::string& application_id, const AcceptedCallback& accepted,
                                                 const DiscordTiming& timing);
// The Discord task: connects whenever an activity is wanted and retries after failures. Returns
// once the channel has closed.
void run_with_connector(const Connector& connector, PresenceReceiver& receiver, const AcceptedCallback& accepted,
                        const DiscordTiming& timing = {});

// Stores the task's outcome and tells the main window when it flips.
void accepted_changed(App& app, bool accepted);
// Starts the Discord task on the task pool (the set-up step's first action). The task keeps a
// reference to `app`, which lives until the process ends.
void start(App& app);

// Recomputes the presence from the running games and `DiscordPresence::state` and publishes it.
// Takes the running list's lock, then the presence state's, then the channel's: callers hold
// none of them.
void refresh_discord_presence(App& app);

}  // namespace launcher_lib::discord_presence

namespace launcher_lib::json {
template <>
struct Enum<discord_presence::BrowsingActivity> {
  using B = discord_presence::BrowsingActivity;
  static constexpr std::array<std::pair<B, std::string_view>, 4> values{
      {{B::launcher, "launcher"}, {B::library, "library"}, {B::profile, "profile"}, {B::discover, "discover"}}};
};
}  // namespace launcher_lib::json
