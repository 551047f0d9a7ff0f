// The native half of the page bridge: the sender check, the permission test, argument reading,
// routing and the answer envelope. Free of GTK so it can be tested with plain values.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib.hpp"
#include "shell/permissions.hpp"
#include "support/json.hpp"

namespace launcher_shell::bridge {

// What the page posted, as read from the JavaScript object {t, cmd, args}.
struct Message {
  bool is_object = false;
  std::optional<std::string> token;  // `t` when it is a text
  std::optional<std::string> cmd;    // `cmd` when it is a text
  std::optional<std::string> args;   // `args` when it is a text (JSON)
};

// The web view the message came from.
struct Page {
  std::string label;
  std::string token;  // the page's secret, known only to the injected script
  std::string uri;    // the web view's current address
};

inline constexpr std::string_view local_prefix = "zova://localhost/";

struct Call {
  std::string name;
  launcher_lib::json::Value args;
};

// Sender check, then the permission test of shell commands, then the arguments (nesting limited
// by the JSON reader). A failure is the text to answer.
std::expected<Call, std::string> accept(const Message& message, const Page& page, const Grants& grants);

// {"ok":true,"value":V} or {"ok":false,"error":E}.
std::string envelope(const launcher_lib::Answer& answer);

using Reply = std::function<void(launcher_lib::Answer)>;

struct Routes {
  // Runs a shell command ("plugin:…") that passed the permission test; false when the shell has
  // no such command.
  std::function<bool(const Call&, const std::string& label, Reply)> shell_command;
  // The program's own commands (the command table); false when the name is none of them.
  std::function<bool(launcher_lib::CommandCall)> own_command;
};

// Routes an accepted call; answers "Command {name} not found" when nobody takes it.
void route(Call call, const std::string& label, const Routes& routes, Reply reply);

// The opener's arguments: `url` (required text), `with` (optional text; null counts as absent).
struct OpenUrlArgs {
  std::string url;
  std::optional<std::string> with;
};
std::expected<OpenUrlArgs, std::string> read_open_url_args(const launcher_lib::json::Value& args);

// A fresh page secret: 128 random bits as 32 hex digits.
std::string new_token();

}  // namespace launcher_shell::bridge
