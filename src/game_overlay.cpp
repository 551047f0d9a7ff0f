#include "game_overlay.hpp"

#include "lib.hpp"

namespace launcher_lib::game_overlay {

bool active(App& app) {
  std::lock_guard lock(app.overlay.running_mutex);
  return !app.overlay.running.empty();
}

std::vector<OverlayGame> snapshot(App& app) {
  std::lock_guard lock(app.overlay.running_mutex);
  std::vector<OverlayGame> out;
  out.reserve(app.overlay.running.size());
  for (const auto& g : app.overlay.running)
    out.push_back(OverlayGame{g.id, g.title, g.steam_app_id, g.started_at, g.phase});
  return out;
}

}  // namespace launcher_lib::game_overlay
