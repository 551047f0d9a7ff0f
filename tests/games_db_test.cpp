/*
 * Tests the SQLite file games.sqlite that catalog_cache and achievement_store open in a data
 * folder, read back with sqlite_cli instead of the code under test. catalog_cache::open creates
 * the folder with mode 0700 and only its own table, and achievement_store::open adds the session,
 * unlock and progress tables while keeping rows already stored. Failed opens must answer exact
 * texts, and statements from games_db::prepare_sql must bind 64-bit integers and refuse to read a
 * column whose stored type differs from the one asked for.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "achievement_store.hpp"
#include "catalog_cache.hpp"
#include "games_db.hpp"
#include "headless_driver.hpp"
#include "store_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace launcher_lib;
using zova_test::TempDir;

using zova_test::sqlite_cli;

// Table names come back sorted, one per line, each ended by a line feed; the type filter leaves
// out indexes and views.
std::string tables(const fs::path& db) {
  return sqlite_cli(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
}

TEST(GamesDb, CatalogOpenMakesOnlyItsTableAndTheFullOpenAddsTheRest) {
  TempDir t;
  // Neither a nor b exists yet, so open must create the whole chain of folders.
  fs::path data = t.path() / "a" / "b" / "com.kemro.zova";
  {
    auto db = catalog_cache::open(data);
    ASSERT_TRUE(db) << db.error();
  }
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // Only the permission bits are compared: the new data folder must be open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(tables(data / "games.sqlite"), "catalog_cache\n");

  {
    auto db = achievement_store::open(data);
    ASSERT_TRUE(db) << db.error();
  }
  // After the full open the four names appear in alphabetical order, the catalog table kept from
  // the first open.
  EXPECT_EQ(tables(data / "games.sqlite"), "catalog_cache\ngame_sessions\nlocal_game_unlocks\nlocal_steam_progress\n");
  // The exact columns, as a reader with another tool sees them; no extra index.
  EXPECT_EQ(sqlite_cli(data / "games.sqlite",
                       "SELECT m.name||'.'||p.name||':'||p.type||':'||p.[notnull]||':'||p.pk FROM sqlite_master m, "
                       "pragma_table_info(m.name) p WHERE m.type='table' ORDER BY m.name, p.cid"),
            "catalog_cache.api_url:TEXT:1:1\ncatalog_cache.cache_key:TEXT:1:2\ncatalog_cache.payload:TEXT:1:0\n"
            "game_sessions.id:TEXT:0:1\ngame_sessions.game_id:TEXT:1:0\ngame_sessions.started_at:INTEGER:1:0\n"
            "game_sessions.duration_seconds:INTEGER:1:0\n"
            "local_game_unlocks.game_id:TEXT:1:1\nlocal_game_unlocks.id:TEXT:1:2\nlocal_game_unlocks.name:TEXT:1:0\n"
            "local_game_unlocks.description:TEXT:0:0\nlocal_game_unlocks.unlocked_at:INTEGER:1:0\n"
            "local_steam_progress.account_scope:TEXT:1:1\nlocal_steam_progress.app_id:INTEGER:1:2\n"
            "local_steam_progress.payload:TEXT:1:0\n");
  // SQLite stores no SQL text for the indexes it builds for primary keys, so this counts only
  // explicit CREATE INDEX statements.
  EXPECT_EQ(
      sqlite_cli(data / "games.sqlite", "SELECT count(*) FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"),
      "0\n");
  // Opening again keeps what is stored.
  sqlite_cli(data / "games.sqlite", "INSERT INTO game_sessions VALUES ('s','g',1,2)");
  // A second open of an existing file must not drop or recreate game_sessions; the planted row has
  // to survive.
  ASSERT_TRUE(achievement_store::open(data));
  EXPECT_EQ(sqlite_cli(data / "games.sqlite", "SELECT * FROM game_sessions"), "s|g|1|2\n");
}

TEST(GamesDb, OpenFailuresAnswerTheirTexts) {
  TempDir t;
  // The data folder cannot be made: a file stands where it should be.
  std::ofstream(t.path() / "file") << "x";
  // The path runs through a regular file, so the folder cannot be made; only the os error part of
  // the text is checked, not the whole message.
  auto blocked = achievement_store::open(t.path() / "file" / "data");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find(" (os error "), std::string::npos) << blocked.error();

  // games.sqlite is a folder.
  fs::create_directories(t.path() / "d1" / "games.sqlite");
  auto folder = catalog_cache::open(t.path() / "d1");
  ASSERT_FALSE(folder);
  // When the database path is a folder, the SQLite open itself fails.
  EXPECT_EQ(folder.error(), "unable to open database file");

  // games.sqlite is not a database: the open works, the schema batch fails.
  fs::create_directories(t.path() / "d2");
  // 4096 bytes of z carry no valid SQLite header; the open still succeeds, and the first schema
  // statement fails.
  std::ofstream(t.path() / "d2" / "games.sqlite") << std::string(4096, 'z');
  // Both openers go through the same check by calling each one through a pointer to its open
  // function.
  for (auto* open : {&catalog_cache::open, &achievement_store::open}) {
    auto junk = open(t.path() / "d2");
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error(), "file is not a database");
  }
}

TEST(GamesDb, StatementsBindWideIntegersAndRefuseOtherColumnTypes) {
  TempDir t;
  auto db = achievement_store::open(t.path());
  ASSERT_TRUE(db) << db.error();
  {
    // ?1 to ?3 are numbered parameters, bound below by those same indexes.
    auto ins = games_db::prepare_sql(*db, "INSERT INTO local_steam_progress VALUES (?1,?2,?3)");
    ASSERT_TRUE(ins) << ins.error();
    std::string scope(64, 'a'), payload = "{}";
    ASSERT_TRUE(ins->bind_text(1, scope));
    // 4294967295 is 2^32 − 1, beyond the signed 32-bit range, so it reads back unchanged only if
    // bound as a 64-bit integer.
    ASSERT_TRUE(ins->bind_int64(2, 4294967295));
    ASSERT_TRUE(ins->bind_text(3, payload));
    auto changed = ins->execute();
    ASSERT_TRUE(changed) << changed.error();
    // execute answers the number of changed rows, here the one inserted row.
    EXPECT_EQ(*changed, 1);
  }
  EXPECT_EQ(sqlite_cli(t.path() / "games.sqlite", "SELECT app_id FROM local_steam_progress"), "4294967295\n");

  // The row is planted outside the wrapper with a blob name, a NULL description and a real
  // timestamp, so every typed getter meets a mismatch.
  sqlite_cli(t.path() / "games.sqlite", "INSERT INTO local_game_unlocks VALUES ('g','i',x'6869',NULL,2.5)");
  auto sel = games_db::prepare_sql(*db, "SELECT id,name,description,unlocked_at FROM local_game_unlocks");
  ASSERT_TRUE(sel);
  auto row = sel->next_row();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(*sel->text(0), "i");
  // Each error names the stored type, the column index and the column name.
  EXPECT_EQ(sel->text(1).error(), "Invalid column type Blob at index: 1, name: name");
  // optional_text maps NULL to nullopt, while text refuses the same column.
  EXPECT_EQ(*sel->optional_text(2), std::nullopt);
  EXPECT_EQ(sel->text(2).error(), "Invalid column type Null at index: 2, name: description");
  EXPECT_EQ(sel->int64(3).error(), "Invalid column type Real at index: 3, name: unlocked_at");
  // next_row answers true while a row is there and false once the rows run out.
  EXPECT_FALSE(*sel->next_row());

  auto bad = games_db::prepare_sql(*db, "SELECT nope FROM local_game_unlocks");
  ASSERT_FALSE(bad);
  // A failed prepare answers SQLite's own message.
  EXPECT_EQ(bad.error(), "no such column: nope");
}

}  // namespace
