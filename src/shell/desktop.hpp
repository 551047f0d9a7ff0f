// Small desktop rules kept apart from the toolkit calls so they can be tested directly.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher_shell {

// Paths of a dropped "text/uri-list": local file: URIs only, percent-decoded; URIs of other
// schemes or hosts, undecodable ones and paths that are not UTF-8 are skipped.
std::vector<std::string> dropped_paths(std::string_view uri_list);

// X11 modifier bits as the core protocol numbers them.
inline constexpr unsigned shift_mask = 1u << 0, lock_mask = 1u << 1, control_mask = 1u << 2;

// The modifier sets grabbed for Ctrl+Shift+key, so the key also works with Caps Lock and/or Num
// Lock on: {C|S, C|S|Lock, C|S|NumLock, C|S|Lock|NumLock}. `numlock` is 0 when no modifier holds
// Num Lock (the list then repeats sets; grabbing one twice is harmless).
std::array<unsigned, 4> hotkey_grab_masks(unsigned numlock);

// The modifier bit that holds `numlock_keycode` in a modifier map of 8 rows of `per_modifier`
// keycodes (XGetModifierMapping's layout); 0 when none does.
unsigned numlock_mask(const unsigned char* modifier_map, int per_modifier, unsigned numlock_keycode);

// The exit rule: an exit request with a code always passes; one without (the last window went)
// passes with 0 unless a game runs, in which case it is vetoed (none).
inline std::optional<int> exit_decision(std::optional<int> requested_code, bool games_running) {
  if (requested_code) return requested_code;
  if (games_running) return std::nullopt;
  return 0;
}

}  // namespace launcher_shell
