#include "catalog_cache.hpp"

#include "support/files.hpp"

namespace launcher_lib::catalog_cache {

std::expected<games_db::Connection, std::string> open(const Path& data) {
  if (auto made = support::create_dirs(data, 0777, data); !made) return std::unexpected(made.error());
  auto db = games_db::open_database(data / games_db::file_name);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto batch = games_db::run_sql_batch(*db, games_db::catalog_schema); !batch) {
    db->close();
    return std::unexpected(std::move(batch.error()));
  }
  return db;
}

}  // namespace launcher_lib::catalog_cache
