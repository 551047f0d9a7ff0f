// Windows compatibility runtimes: Wine builds and Proton builds started through umu-run.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/json.hpp"

namespace launcher_lib::compatibility {

using Path = std::filesystem::path;

struct Runtime {
  std::string id;
  std::string name;
  std::string kind;  // "wine" or "proton"
  Path location;
  bool available = false;
};

struct CompatibilityReport {
  bool supported = true;
  std::vector<Runtime> items;
};

// The Wine and Proton runtimes found on the machine now. Never fails.
CompatibilityReport detect_compatibility(const support::Environment& env);

// A regular file (following links) with at least one execute bit.
bool is_executable(const Path& path);

}  // namespace launcher_lib::compatibility

namespace launcher_lib::json {
template <>
struct Record<compatibility::Runtime> {
  using R = compatibility::Runtime;
  static constexpr std::string_view name = "Runtime";
  static constexpr auto fields = std::make_tuple(field<&R::id>("id"), field<&R::name>("name"), field<&R::kind>("kind"),
                                                 field<&R::location>("location"), field<&R::available>("available"));
};
template <>
struct Record<compatibility::CompatibilityReport> {
  using C = compatibility::CompatibilityReport;
  static constexpr std::string_view name = "CompatibilityReport";
  static constexpr auto fields = std::make_tuple(field<&C::supported>("supported"), field<&C::items>("items"));
};
}  // namespace launcher_lib::json
