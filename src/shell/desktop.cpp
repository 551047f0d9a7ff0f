/*
 * Contains toolkit-free desktop helpers. dropped_paths turns a dropped URI list into local UTF-8
 * paths through GLib. numlock_mask finds the bit that holds Num Lock in an X11 modifier map, and
 * hotkey_grab_masks combines that bit with Ctrl+Shift and Lock.
 */
#include "shell/desktop.hpp"

#include <glib.h>

namespace launcher_shell {

std::vector<std::string> dropped_paths(std::string_view uri_list) {
  std::vector<std::string> out;
  std::string text(uri_list);
  gchar** uris = g_uri_list_extract_uris(text.c_str());
  for (gchar** u = uris; u && *u; ++u) {
    // The scheme test ignores case over the first five characters.
    if (g_ascii_strncasecmp(*u, "file:", 5) != 0) continue;
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(*u, &host, nullptr);
    bool local = !host || g_ascii_strcasecmp(host, "localhost") == 0;
    g_free(host);
    if (!path) continue;
    if (!local) {  // a file on another machine is no local path
      g_free(path);
      continue;
    }
    if (g_utf8_validate(path, -1, nullptr)) out.emplace_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  return out;
}

std::array<unsigned, 4> hotkey_grab_masks(unsigned numlock) {
  const unsigned base = control_mask | shift_mask;
  // With numlock 0x10 this gives {0x05, 0x07, 0x15, 0x17}.
  return {base, base | lock_mask, base | numlock, base | lock_mask | numlock};
}

unsigned numlock_mask(const unsigned char* modifier_map, int per_modifier, unsigned numlock_keycode) {
  // A missing map, non-positive row width or zero keycode gives 0.
  if (!modifier_map || per_modifier <= 0 || numlock_keycode == 0) return 0;
  for (int mod = 0; mod < 8; ++mod)
    for (int k = 0; k < per_modifier; ++k)
      if (modifier_map[mod * per_modifier + k] == numlock_keycode) return 1u << mod;
  return 0;
}

}  // namespace launcher_shell
