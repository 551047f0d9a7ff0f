// The game library: library.json under library.lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace launcher_lib {
struct App;
}

namespace launcher_lib::library {

using Path = std::filesystem::path;

struct LocalGame {
  std::string id;
  std::string title;
  Path executable;
  std::optional<std::string> catalogId;
  std::optional<std::uint64_t> lastPlayedAt;
  bool favorite = false;
  std::vector<std::string> collections;
};

using Games = std::vector<LocalGame>;

std::expected<Games, std::string> list_games(const App& app);

}  // namespace launcher_lib::library

namespace launcher_lib::json {
template <>
struct Record<library::LocalGame> {
  using G = library::LocalGame;
  static constexpr std::string_view name = "LocalGame";
  static constexpr auto fields = std::make_tuple(
      field<&G::id>("id"), field<&G::title>("title"), field<&G::executable>("executable"),
      field<&G::catalogId>("catalogId", skip_if_none), field<&G::lastPlayedAt>("lastPlayedAt"),
      field<&G::favorite>("favorite", defaulted), field<&G::collections>("collections", defaulted));
};
}  // namespace launcher_lib::json
