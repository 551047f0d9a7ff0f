/*
 * Makes sure a hidden desktop entry and its icon exist for the application identifier, then
 * registers that identifier with the desktop portal, all on the calling thread. `setup_identity`
 * runs `initialize_identity` and keeps its failure text under `identity_error_mutex`. That
 * function returns at once inside a sandbox. Otherwise it checks the identifier, calls
 * `ensure_desktop_entry`, and registers with a 3000 ms limit only after the entry step succeeds.
 * `ensure_desktop_entry` uses `look_at` so that it never follows a link or opens a FIFO or device.
 * It rewrites only text that `is_managed_entry` recognises, and only paths that pass `entry_safe`.
 */
#include "desktop_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include <gio/gio.h>

#include "app_config.hpp"
#include "app_state.hpp"
#include "desktop_icon.hpp"
#include "portal.hpp"
#include "storage.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace launcher_lib::desktop_identity {

namespace {

using Path = std::filesystem::path;

constexpr std::chrono::milliseconds registry_limit{3000};

// Either the presence of /.flatpak-info or a set SNAP variable, even an empty one, counts as a
// sandbox.
bool in_sandbox(const App& app) { return ::access("/.flatpak-info", F_OK) == 0 || app.env.get("SNAP").has_value(); }

// What is at a path we may write: nothing, our kind of file with its text, or something we leave
// alone (a link is never followed, a FIFO or device never opened).
struct Found {
  enum class Kind { absent, file, other } kind = Kind::absent;
  std::string text;
};

// lstat first, so a link, FIFO, socket or device is reported as `other` without being opened.
// O_NOFOLLOW and O_NONBLOCK still guard the open if the path changes between the two calls. A path
// that vanishes in between is reported as absent.
std::expected<Found, std::string> look_at(const Path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Found{};
    return std::unexpected(support::last_os_error());
  }
  // A folder passes this check on purpose and then fails in `read_all`, so a folder at the entry
  // path ends the whole step with an error rather than being skipped.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Found{Found::Kind::other, {}};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return Found{};
    return std::unexpected(support::last_os_error());
  }
  support::Fd owned(fd);
  auto text = support::read_all(fd);  // a folder: "Is a directory (os error 21)"
  if (!text) return std::unexpected(text.error());
  return Found{Found::Kind::file, std::move(*text)};
}

// The text is valid UTF-8 exactly when lossy decoding gives back the same bytes.
bool valid_utf8(std::string_view s) { return support::lossy_utf8(s) == s; }

// The folders of $XDG_DATA_DIRS; empty and relative elements are invalid there and skipped.
std::vector<Path> system_data_dirs(const App& app) {
  std::string list = app.env.get_nonempty("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
  std::vector<Path> out;
  // Using `<=` lets the last element, with no colon after it, be read. For "/a::b:/c" the pieces
  // are "/a", "", "b" and "/c", and only "/a" and "/c" are kept.
  for (std::size_t start = 0; start <= list.size();) {
    auto end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string element = list.substr(start, end - start);
    if (!element.empty() && element.front() == '/') out.emplace_back(element);
    start = end + 1;
  }
  return out;
}

std::expected<std::string, std::string> launcher_path(const App& app) {
  // An AppImage's own file is preferred to /proc/self/exe, since the latter points into the
  // mounted image. The value must be absolute and name a regular file.
  if (auto image = app.env.get("APPIMAGE"); image && image->starts_with('/')) {
    struct stat st {};
    if (::stat(image->c_str(), &st) == 0 && S_ISREG(st.st_mode)) return *image;
  }
  std::string buffer(4096, '\0');
  // readlink writes no terminating NUL and returns the byte count, so the buffer is cut to that
  // count.
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(support::last_os_error());
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::string entry_text(const std::string& exec, const std::string& icon, const std::string& identifier) {
  // The Exec value is quoted, so `exec` must already be escaped by `exec_escape`. The final
  // X-ZOVA-Managed line is what `is_managed_entry` later looks for at the very end of the text.
  return "[Desktop Entry]\nType=Application\nName=ZOVA Launcher\nExec=\"" + exec + "\"\nNoDisplay=true\nIcon=" + icon +
         "\nStartupWMClass=" + identifier + "\nX-ZOVA-Managed=true\n";
}

}  // namespace

bool is_managed_entry(std::string_view text) {
  constexpr std::string_view marker = "\nX-ZOVA-Managed=true\n";
  // A text counts as managed only if the marker is its last line. A user's edit that adds lines
  // after it makes the entry the user's.
  if (text.ends_with(marker)) return true;
  // The first form this launcher wrote: five lines, the Exec value the only variable part.
  constexpr std::string_view head = "[Desktop Entry]\nType=Application\nName=ZOVA Launcher\nExec=\"";
  constexpr std::string_view tail = "\"\nNoDisplay=true\n";
  // The length check keeps the two substrings from overlapping. A newline in the middle means
  // extra lines, so such a text is not treated as the old five-line form.
  return text.size() >= head.size() + tail.size() && text.starts_with(head) && text.ends_with(tail) &&
         text.substr(head.size(), text.size() - head.size() - tail.size()).find('\n') == std::string_view::npos;
}

std::string exec_escape(std::string_view path) {
  std::string out;
  for (char c : path) {
    // A quote, dollar or backtick gets two backslashes before it, and a backslash becomes four.
    // For example, a"b becomes a\\"b, which the string unescaping turns into a\"b for the Exec
    // quoting. A percent is doubled so that it is not read as a field code.
    if (c == '"' || c == '$' || c == '`') out += "\\\\";
    if (c == '\\') out += "\\\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

bool entry_safe(std::string_view path) {
  if (!valid_utf8(path)) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto b = static_cast<unsigned char>(path[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // Because the path is already valid UTF-8, a 0xC2 lead byte followed by 0x80–0x9F encodes
    // U+0080–U+009F, the C1 controls.
    if (b == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) <= 0x9F) return false;  // C1
  }
  return true;
}

std::expected<void, std::string> ensure_desktop_entry(App& app, const std::string& identifier) {
  auto data = storage::user_data_dir(app.env);
  if (!data) return std::unexpected(std::string("unknown path"));
  Path applications = *data / "applications";
  Path entry = applications / (identifier + ".desktop");

  auto found = look_at(entry);
  if (!found) return std::unexpected(found.error());
  // With no entry of its own, a regular file of the same name in any $XDG_DATA_DIRS applications
  // folder ends the step successfully, and nothing is written.
  if (found->kind == Found::Kind::absent) {
    // A package's entry serves as well.
    for (const auto& dir : system_data_dirs(app)) {
      struct stat st {};
      if (::stat((dir / "applications" / (identifier + ".desktop")).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return {};
    }
  } else if (found->kind == Found::Kind::other) {
    return {};  // not ours to touch
  } else {
    if (!valid_utf8(found->text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    if (!is_managed_entry(found->text)) return {};  // the user's own entry
  }

  auto launcher = launcher_path(app);
  if (!launcher) return std::unexpected(launcher.error());
  if (!entry_safe(*launcher))
    return std::unexpected(std::string("Could not encode the launcher path in a desktop entry."));

  Path icon = *data / identifier / "desktop-icon.png";
  if (!entry_safe(icon.native()))
    return std::unexpected(std::string("Could not encode the icon path in a desktop entry."));
  std::string icon_text;
  // Only backslashes are escaped here, because the Icon value is not quoted.
  for (char c : icon.native()) icon_text += c == '\\' ? std::string("\\\\") : std::string(1, c);

  if (!icon.has_parent_path()) return std::unexpected(std::string("Missing launcher icon directory."));
  auto current_icon = look_at(icon);
  // The icon is rewritten when it is missing, unreadable, not a regular file, or different from
  // the built-in bytes.
  if (!current_icon || current_icon->kind != Found::Kind::file || current_icon->text != desktop_icon) {
    if (auto made = support::create_dirs(icon.parent_path(), 0700); !made) return made;
    if (auto written = storage::atomic_write(icon, [] { return std::string(desktop_icon); }); !written) return written;
  }

  std::string text = entry_text(exec_escape(*launcher), icon_text, identifier);
  // An entry already identical to the wanted text is left alone, so repeated start-ups write
  // nothing.
  if (found->kind == Found::Kind::file && found->text == text) return {};
  if (auto made = support::create_dirs(applications, 0700); !made) return made;
  return storage::atomic_write(
      entry, [&] { return text; },
      found->kind == Found::Kind::absent ? storage::Existing::keep : storage::Existing::replace);
}

std::expected<void, std::string> initialize_identity(App& app) {
  if (in_sandbox(app)) return {};
  std::string identifier(app_config::identifier);
  if (!g_application_id_is_valid(identifier.c_str())) return std::unexpected(std::string("Invalid app id"));
  if (auto entry = ensure_desktop_entry(app, identifier); !entry) return entry;
  // Runs only after the entry step succeeded.
  return portal::register_app_id(identifier, registry_limit);
}

void setup_identity(App& app) {
  auto outcome = initialize_identity(app);
  // Written under the overlay's mutex so other threads reading `identity_error` see either the old
  // value or the new one. A success clears an earlier failure.
  std::lock_guard lock(app.overlay.identity_error_mutex);
  if (outcome) app.overlay.identity_error.reset();
  else app.overlay.identity_error = std::move(outcome.error());
}

}  // namespace launcher_lib::desktop_identity
