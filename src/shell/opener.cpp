// The opener: outside URLs a page asks to open, checked against the allowed patterns and opened
// in the desktop's default program.
#include "shell/desktop_shell.hpp"
#include "support/env.hpp"

namespace launcher_shell {

void DesktopShell::open_url(const bridge::Call& call, const bridge::Reply& reply) {
  auto args = bridge::read_open_url_args(call.args);
  if (!args) return reply(std::unexpected(Value(args.error())));
  if (auto refusal = url_refusal(context_.url_patterns, args->url, args->with))
    return reply(std::unexpected(Value(*refusal)));
  GError* error = nullptr;
  GAppLaunchContext* launch = g_app_launch_context_new();
  // The program the desktop starts gets the user's environment, not what we set for ourselves.
  for (const auto& [name, value] : launcher_lib::support::own_variables()) {
    if (value) g_app_launch_context_setenv(launch, name.c_str(), value->c_str());
    else g_app_launch_context_unsetenv(launch, name.c_str());
  }
  bool opened = g_app_info_launch_default_for_uri(args->url.c_str(), launch, &error);
  g_object_unref(launch);
  if (!opened) return reply(std::unexpected(Value("Could not open url " + args->url + ": " + error_text(error))));
  reply(Value(nullptr));
}

}  // namespace launcher_shell
