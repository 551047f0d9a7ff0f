// The start-up and the command dispatcher (the application's state is in app_state.hpp).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "host.hpp"
#include "support/json.hpp"

namespace launcher_lib {

// The steps of the set-up that need the program's windows; a program without windows leaves
// them empty.
struct WindowSteps {
  // Reports the main window's current visibility and focus to the presence state and follows its
  // later changes.
  std::function<void()> follow_main_window;
  // Binds the X11 overlay hot key; its shortcut text when bound.
  std::function<std::optional<std::string>()> bind_hotkey;
  // Builds the tray (and, only when it was built, close-to-tray); reports its own failure.
  std::function<void()> build_tray;
};

// The set-up step, once the host exists, in this order: the overlay window's listener, the
// Discord task, the stored Rich Presence switch (only when the settings file exists: absent
// settings are the defaults and the data folder is not created for them), the main window's
// state; under Wayland (an empty WAYLAND_DISPLAY counts) the desktop identity on this thread,
// else the X11 hot key; last the tray. Never fails; every failure is dropped or reported on stderr.
void start(App& app, const WindowSteps& window_steps = {});

// What every end of the process leaves tidy on the native side: no staged archive.
void stop(App& app);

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

// One command of the table: its name, whether it runs on the task pool, and its argument keys.
struct CommandInfo {
  std::string_view name;
  bool async = false;
  std::vector<std::string_view> args;
};
// Every command, in the table's order.
std::vector<CommandInfo> command_list();

}  // namespace launcher_lib
