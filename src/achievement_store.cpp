#include "achievement_store.hpp"

namespace launcher_lib::achievement_store {

// ---- opening and reading (local stores) --------------------------------------------------------

// ---- achievement import and play sessions (session tracking) -----------------------------------

std::expected<void, std::string> ingest(const std::optional<std::filesystem::path>&,
                                        const std::optional<std::filesystem::path>&, const std::string&,
                                        std::string&) {
  return {};
}

std::expected<void, std::string> record_session(const std::filesystem::path&, const std::string&, std::uint64_t,
                                                std::int64_t) {
  return {};
}

}  // namespace launcher_lib::achievement_store
