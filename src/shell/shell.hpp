// The desktop shell: GTK windows hosting WebKit views of the embedded front end, the page bridge,
// the tray and the desktop integration. The only code of the program that calls GTK, GDK,
// WebKit, AppIndicator or Xlib.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib.hpp"
#include "support/json.hpp"

namespace launcher_shell {

class Shell;

// Extra wiring used only by the test build's driver; the shipped program passes none.
struct RunOptions {
  // Main thread, once the main window exists and the set-up step has run.
  std::function<void(Shell&)> on_ready;
  // Main thread, when the first page of "main" has finished loading.
  std::function<void()> on_main_loaded;
  // Main thread, at the first request of any page for a file of the front end.
  std::function<void()> on_first_file_request;
  // Main thread, at the first bridge message of any page.
  std::function<void()> on_first_message;
  // Sees own commands before the command table (true when it took the call).
  std::function<bool(launcher_lib::CommandCall&)> extra_command;
  // Every press (true) and release (false) of the overlay hot key.
  std::function<void(bool)> hotkey_observer;
  // The actions of every context menu the web view's own menu keeps (empty: no menu is shown).
  std::function<void(const std::vector<std::string>&)> context_menu_observer;
};

// Starts the program: context, toolkit, main window, set-up step, event loop. Never returns.
[[noreturn]] void run(RunOptions options);

// What the test driver may do with the running shell (main thread only).
class Shell {
 public:
  virtual ~Shell() = default;
  virtual launcher_lib::App& app() = 0;
  // Runs an async JavaScript function body in a window's page; the callback gets its JSON value.
  virtual void run_script(const std::string& label, const std::string& body,
                          std::function<void(std::expected<launcher_lib::json::Value, std::string>)> done) = 0;
  // Builds a window with any label on any embedded page.
  virtual std::expected<void, std::string> open_test_window(const std::string& label, const std::string& url) = 0;
  // Sends the window a close request, as the window manager would.
  virtual std::expected<void, std::string> request_close(const std::string& label) = 0;
  virtual bool window_exists(const std::string& label) = 0;
};

}  // namespace launcher_shell

namespace launcher_lib {
// The program: the desktop shell with no test wiring. Never returns.
[[noreturn]] void run();
}  // namespace launcher_lib
