#include "library.hpp"

#include "lib.hpp"
#include "storage.hpp"

namespace launcher_lib::library {

std::expected<Games, std::string> list_games(const App& app) {
  return storage::with_json<Games>(app, "library", [](Games games, const Path&) -> std::expected<Games, std::string> {
    return games;
  });
}

}  // namespace launcher_lib::library
