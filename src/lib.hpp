// The running application and the command dispatcher.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "archive_install.hpp"
#include "discord_presence.hpp"
#include "game_overlay.hpp"
#include "host.hpp"
#include "support/env.hpp"
#include "support/json.hpp"
#include "updates.hpp"

namespace launcher_lib {

// The running application: what commands, callbacks, tasks and threads receive. One instance,
// created at start-up, alive until the process ends.
struct App {
  Host* host = nullptr;
  support::Environment env;

  updates::UpdateState update;
  updates::UpdaterConfig updater = updates::UpdaterConfig::from_build();
  game_overlay::OverlayState overlay;
  discord_presence::DiscordPresence discord;
  archive_install::PendingArchive pending_archive;
};

// An answer: a JSON value, or a failure value (a text, or the archive password object).
using Answer = std::expected<json::Value, json::Value>;

// The text of an answer in the envelope that `wrap` builds. A failure is written with every
// ill-formed UTF-8 part of its texts as U+FFFD (a path in an error text may hold any bytes); a
// value that cannot be written is answered as the failure the writer gives. Always one text.
std::string answer_text(Answer answer, const std::function<json::Value(const Answer&)>& wrap);

struct CommandCall {
  std::string name;
  // The arguments object; none when the call carried raw bytes.
  std::optional<json::Value> args = json::Value::object();
  // The calling window's label.
  std::string window = "main";
  // Completes the call; called exactly once for a handled call, on any thread.
  std::function<void(Answer)> resolve;
};

// Dispatches one call by its exact name. False (and nothing answered) when the name is none of
// the commands; the caller then answers "Command {name} not found".
bool command_handler(App& app, CommandCall call);

// Whether `name` is one of the commands.
bool is_command(std::string_view name);

}  // namespace launcher_lib
