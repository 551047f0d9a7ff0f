// The launcher's desktop identity under Wayland: a hidden desktop entry named after the
// application identifier, with the launcher's icon, in the user's applications folder, and the
// identifier registered with the desktop portal's host application registry. The portal ties a
// Wayland window to its entry through the identifier, which the shell also uses as the program
// name. Inside a Flatpak or Snap sandbox the sandbox provides all of this and nothing is done.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace launcher_lib {
struct App;
}

namespace launcher_lib::desktop_identity {

// The set-up step's Wayland branch: gives the launcher its identity, on the calling thread (file
// work, then at most 3 s for the registry), and keeps the failure text in `identity_error` (none
// on success). Never fails.
void setup_identity(App& app);

// The entry and icon, then the registration.
std::expected<void, std::string> initialize_identity(App& app);
// Writes or refreshes the managed entry and its icon; leaves a user's or a package's entry alone.
std::expected<void, std::string> ensure_desktop_entry(App& app, const std::string& identifier);

// ---- pieces with no files, exposed for the tests ---------------------------------------------

// Whether an entry's text is one this launcher wrote (and may replace).
bool is_managed_entry(std::string_view text);
// A path escaped for the quoted Exec value (the entry's quoting inside its string escaping).
std::string exec_escape(std::string_view path);
// Whether a path can go into an entry: UTF-8 with no control character (C0, DEL or C1).
bool entry_safe(std::string_view path);

}  // namespace launcher_lib::desktop_identity
