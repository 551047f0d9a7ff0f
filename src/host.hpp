// What the native modules need of the program around them: events and channels to the pages,
// native pickers, windows and exit. The desktop shell implements it with GTK and WebKit;
// zova-headless implements it with JSON lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace launcher_lib {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, lower case ("zip", "tar")
};

struct PickerRequest {
  enum class Kind { file, folder } kind = Kind::file;
  std::string title;
  std::optional<std::filesystem::path> start_directory;
  std::vector<FileFilter> filters;
  std::string window = "main";  // the calling window, the picker's parent when it is visible
};

// A path, none when cancelled, or a failure text (e.g. `not_a_local_path`).
using PickResult = std::expected<std::optional<std::filesystem::path>, std::string>;

// What a picker answers when the user chose an item that has no local file path.
inline constexpr std::string_view not_a_local_path = "URL is not a valid path";

// A page-side channel (an argument {"$channel": n} of a command call). Messages are delivered to
// the page in the order they were sent.
struct Channel {
  std::uint64_t id = 0;
  std::string window;
  std::shared_ptr<std::atomic<std::uint64_t>> next_index = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// A window to build (the overlay window; "main" comes from the configuration).
struct WindowOptions {
  std::string label;
  std::string url = "index.html";  // a page of the embedded front end, fragment allowed
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool visible = true;
  bool focus = true;
  bool decorated = true;
  bool resizable = true;
  bool keep_above = false;
  bool skip_taskbar = false;
  bool transparent = false;               // RGBA visual, transparent page background
  std::optional<int> fullscreen_monitor;  // fullscreen on this monitor of the default screen
  bool centered = false;                  // centred on the monitor under the pointer
  bool fullscreen = false;                // fullscreen on the monitor it is placed on
  std::optional<std::string> startup_id;  // start-up notification / activation token
};

struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool focused = false;
};

struct WindowEvent {
  enum class Kind { close_requested, destroyed, focused, resized } kind = Kind::close_requested;
  bool focused = false;  // Kind::focused: the new focus flag
  bool by_grab = false;  // Kind::focused: the change came from a keyboard grab (X11), not the user
  int width = 0;         // Kind::resized: the new inner size
  int height = 0;
};

// Called on the main thread for every event of every window.
using WindowHook = std::function<void(std::string_view label, const WindowEvent& event)>;

// The text of a window request whose label names no window.
inline constexpr const char* window_not_found = "The window does not exist.";

class Host {
 public:
  virtual ~Host() = default;

  // Events to every window (in creation order) or to one window. Any thread.
  virtual void emit(std::string_view event, const json::Value& payload) = 0;
  virtual void emit_to(std::string_view window, std::string_view event, const json::Value& payload) = 0;
  // Sends the next message of a channel. Any thread.
  virtual void send(const Channel& channel, const json::Value& payload) = 0;

  // Opens a native picker and waits for the user. Only from a task, never on the main thread.
  virtual PickResult pick(const PickerRequest& request) = 0;

  // Whether a window with this label exists. Any thread.
  virtual bool has_window(std::string_view label) = 0;
  // Ends the program with this exit code. Any thread.
  virtual void exit_app(int code) = 0;
  // Ends the program with the clean-up of an orderly exit, then runs `executable` in its place
  // (the same process, the original arguments, no descriptor beyond 0-2). Any thread; returns at
  // once when the restart is on its way. The default serves hosts that cannot restart.
  virtual std::expected<void, std::string> restart_app(const std::filesystem::path&) {
    return std::unexpected(std::string("This program cannot restart itself."));
  }

  // Window operations. The defaults serve hosts without windows (test fakes): no window exists.
  //
  // Builds a window and loads its page. Any thread (off the main thread it waits for the main
  // thread: never call it holding a store lock). Fails when the label is taken.
  virtual std::expected<void, std::string> open_window(const WindowOptions& options) {
    return std::unexpected("Cannot open the window " + options.label + " here.");
  }
  // Asks a window to close: its close listeners may refuse, else it is destroyed. Any thread.
  virtual std::expected<void, std::string> request_window_close(std::string_view) {
    return std::unexpected(std::string(window_not_found));
  }
  // Shows a window and restores it when minimised. Any thread.
  virtual std::expected<void, std::string> show_window(std::string_view) {
    return std::unexpected(std::string(window_not_found));
  }
  // Raises a window and gives it the input focus, as a user's action at this moment. Any thread.
  virtual std::expected<void, std::string> focus_window(std::string_view) {
    return std::unexpected(std::string(window_not_found));
  }
  // Visibility, minimised and focus flags of a window. Any thread (waits like open_window).
  virtual std::expected<WindowState, std::string> window_state(std::string_view) {
    return std::unexpected(std::string(window_not_found));
  }
  // Registers a hook that receives every event of every window. At start-up.
  virtual void add_window_hook(WindowHook) {}
};

}  // namespace launcher_lib
