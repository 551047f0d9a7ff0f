// The games database (games.sqlite): achievement unlocks imported from the games, the cached
// Steam progress and the play sessions.
#pragma once

namespace launcher_lib {
struct App;
}

namespace launcher_lib::achievement_store {

// ---- opening and reading (local stores) --------------------------------------------------------

// ---- achievement import and play sessions (session tracking) -----------------------------------

}  // namespace launcher_lib::achievement_store
