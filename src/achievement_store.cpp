#include "achievement_store.hpp"

#include "catalog_cache.hpp"

namespace launcher_lib::achievement_store {

// ---- opening and reading (local stores) --------------------------------------------------------

std::expected<games_db::Connection, std::string> open(const Path& data) {
  auto db = catalog_cache::open(data);
  if (!db) return db;
  if (auto batch = games_db::run_sql_batch(*db, games_db::achievement_schema); !batch) {
    db->close();
    return std::unexpected(std::move(batch.error()));
  }
  return db;
}

// ---- achievement import and play sessions (session tracking) -----------------------------------

}  // namespace launcher_lib::achievement_store
