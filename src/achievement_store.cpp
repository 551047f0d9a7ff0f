#include "achievement_store.hpp"

namespace launcher_lib::achievement_store {

// ---- opening and reading (local stores) --------------------------------------------------------

// ---- achievement import and play sessions (session tracking) -----------------------------------

}  // namespace launcher_lib::achievement_store
