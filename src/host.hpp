// What the native modules need of the program around them: events and channels to the pages,
// native pickers, windows and exit. The desktop shell implements it with GTK and WebKit;
// zova-headless implements it with JSON lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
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
};

}  // namespace launcher_lib
