/*
 * Handles the native side of page calls. accept checks that the message came from a local page
 * holding its secret, then checks shell-command permissions and parses the JSON arguments. route
 * sends the resulting call to a shell handler or to the program's commands, and envelope wraps the
 * answer as JSON text. new_token makes the per-page secret that accept compares against.
 */
#include "shell/bridge.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>

namespace launcher_shell::bridge {

using launcher_lib::json::Value;

std::expected<Call, std::string> accept(const Message& message, const Page& page, const Grants& grants) {
  // A call without a text name is refused under the empty name.
  std::string name = message.is_object && message.cmd ? *message.cmd : std::string();
  // An empty page token never matches, even when the message's `t` is empty too; the page must
  // also currently show a local address.
  bool sender_ok = message.is_object && message.cmd && message.token && !page.token.empty() &&
                   *message.token == page.token && page.uri.starts_with(local_prefix);
  if (!sender_ok) return std::unexpected(acl_refusal(name));
  if (name.starts_with("plugin:") && !shell_command_allowed(grants, name, page.label))
    return std::unexpected(acl_refusal(name));
  Value args = Value::object();
  // Without `args` the call gets an empty object; a parse error is answered as it stands.
  if (message.args) {
    auto parsed = launcher_lib::json::parse(*message.args);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    args = std::move(*parsed);
  }
  return Call{std::move(name), std::move(args)};
}

std::string envelope(const launcher_lib::Answer& answer) {
  // An answer already written as text (the library) is copied once, never through another value.
  if (auto raw = answer ? launcher_lib::json::raw_json_text(*answer) : std::nullopt) {
    constexpr std::string_view head = R"({"ok":true,"value":)";
    std::string out;
    out.reserve(head.size() + raw->size() + 1);
    out += head;
    out += *raw;
    out += '}';
    return out;
  }
  return launcher_lib::answer_text(answer, [](const launcher_lib::Answer& a) {
    Value v = Value::object();
    v["ok"] = a.has_value();
    if (a) v["value"] = *a;
    else v["error"] = a.error();
    return v;
  });
}

void route(Call call, const std::string& label, const Routes& routes, Reply reply) {
  // Copied because call.name is moved into the command call below but is still needed for the
  // not-found message.
  std::string name = call.name;
  if (name.starts_with("plugin:")) {
    // "plugin:" names never reach the program's commands; an absent or refusing shell handler
    // falls through to not found.
    if (routes.shell_command && routes.shell_command(call, label, reply)) return;
  } else if (routes.own_command) {
    launcher_lib::CommandCall c;
    c.name = std::move(call.name);
    c.args = std::move(call.args);
    c.window = label;
    // The reply is copied, not moved, since it is still needed below if own_command declines.
    c.resolve = reply;
    if (routes.own_command(std::move(c))) return;
  }
  // The error is a JSON string value, e.g. "Command foo not found".
  reply(std::unexpected(Value("Command " + name + " not found")));
}

std::expected<OpenUrlArgs, std::string> read_open_url_args(const Value& args) {
  auto prefix = [](std::string_view key) { return "invalid args `" + std::string(key) + "` for command `open_url`: "; };
  OpenUrlArgs out;
  const Value* url = nullptr;
  const Value* with = nullptr;
  if (args.is_object()) {
    // Arguments that are not an object are read as having no `url`.
    if (auto it = args.find("url"); it != args.end()) url = &*it;
    if (auto it = args.find("with"); it != args.end()) with = &*it;
  }
  if (!url) return std::unexpected(prefix("url") + "command open_url missing required key url");
  if (!url->is_string())
    return std::unexpected(prefix("url") + "invalid type: " + launcher_lib::json::describe(*url) +
                           ", expected a string");
  out.url = url->get<std::string>();
  if (with && !with->is_null()) {
    if (!with->is_string())
      return std::unexpected(prefix("with") + "invalid type: " + launcher_lib::json::describe(*with) +
                             ", expected a string");
    out.with = with->get<std::string>();
  }
  return out;
}

std::string new_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // A short read is kept and the loop asks for the rest; an interruption retries, and any other
    // failure aborts rather than issuing a weaker token.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "ZOVA could not read random bytes for a page token\n");
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // High nibble first, so byte 0xA7 becomes "a7".
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace launcher_shell::bridge
