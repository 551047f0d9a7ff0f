/*
 * Tests the local achievement store, both through zova-headless requests and by calling
 * achievement_store directly. read_local_game_unlocks answers only for exact UUID text and lists
 * rows newest first, then by name in byte order. local_steam_progress stores and reads one JSON
 * payload per app id. Each entry is keyed by a scope hashed from the saved session's API URL and
 * token, so only the saved credentials reach their own entries. The direct calls check the
 * inclusive size limit, the database being created before that check, the scope's NUL separator,
 * and the errors passed up for a wrong column type and for damaged stored JSON.
 */
#include <gtest/gtest.h>

#include <string>

#include "achievement_store.hpp"
#include "headless_driver.hpp"
#include "store_helpers.hpp"
#include "support/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace launcher_lib;
using zova_test::Headless;
using zova_test::shell;
using zova_test::sqlite_cli;
using zova_test::TempDir;

// A lowercase, hyphenated UUID. Rows are matched on this exact text, so any other spelling of the
// same UUID finds nothing.
const std::string game = "6f1c2a54-3b7d-4e8f-9a0b-1c2d3e4f5a6b";
const std::string url = "https://api.example.test/api/v1";
const std::string token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_9";
// Same length and alphabet as token but different bytes, so it hashes to a different scope.
const std::string other_token = "ZYXWVUTSRQPONMLKJIHGFEDCBAzyxwvutsrqponm_-1";

// id is spliced in as raw JSON, so callers must quote it themselves; the request id is always 1,
// which is why every expected answer starts with "id":1.
std::string unlocks(const std::string& id) {
  return R"({"id":1,"cmd":"read_local_game_unlocks","args":{"id":)" + id + "}}";
}

// An empty payload leaves the field out, and that is how the tests make a read; the text null
// sends an explicit null, which also reads. appId is spliced raw, so forms such as -1 or 1.5 reach
// the argument reader unchanged.
std::string progress(const std::string& u, const std::string& t, const std::string& app_id,
                     const std::string& payload = "") {
  return R"({"id":1,"cmd":"local_steam_progress","args":{"apiUrl":")" + u + R"(","token":")" + t + R"(","appId":)" +
         app_id + (payload.empty() ? "" : R"(,"payload":)" + payload) + "}}";
}

// Stores u and t as the current session; later progress calls are compared against it.
std::string save_session(const std::string& u, const std::string& t) {
  return R"({"id":1,"cmd":"save_account_session","args":{"apiUrl":")" + u + R"(","token":")" + t + R"("}})";
}

// The scope computed by another tool.
std::string expected_scope(const std::string& u, const std::string& t) {
  // Hashes the URL, one NUL byte and the token with sha256sum. The substr keeps the 64 hex digits
  // and drops anything after them; both strings go through zova_test::quoted before they reach the
  // shell.
  return shell("printf '%s\\0%s' " + zova_test::quoted(u) + " " + zova_test::quoted(t) + " | sha256sum | cut -c1-64")
      .substr(0, 64);
}

TEST(LocalUnlocks, OnlyUuidTextReachesTheDatabase) {
  Headless h;
  // Not UUID text: an empty list, no folder.
  for (std::string id :
       {R"("")", R"("game")", R"("6f1c2a54-3b7d-4e8f-9a0b-1c2d3e4f5a6")", R"("6f1c2a54-3b7d-4e8f-9a0b-1c2d3e4f5a6bb")",
        R"("6f1c2a54_3b7d_4e8f_9a0b_1c2d3e4f5a6b")", R"("{6f1c2a54-3b7d-4e8f-9a0b-1c2d3e4f5a6b")",
        R"("URN:UUID:6f1c2a54-3b7d-4e8f-9a0b-1c2d3e4f5a6b")", R"("6f1c2a543b7d4e8f9a0b1c2d3e4f5a6g")"}) {
    // Each of these gets an empty list rather than an error: empty text, a word, 35 and 37
    // characters, underscores, an unclosed brace, an upper-case URN prefix and a non-hex digit.
    EXPECT_EQ(h.call_raw(unlocks(id)), R"({"id":1,"ok":[]})") << id;
  }
  // No data folder was made, so the id check rejects these before the store is opened.
  EXPECT_FALSE(fs::exists(h.data_dir()));

  // UUID text in another form passes the test but matches no row: ids are matched as given.
  ASSERT_EQ(h.call_raw(unlocks("\"" + game + "\"")), R"({"id":1,"ok":[]})");
  // The valid call above created games.sqlite with its tables, so a row can be inserted here; the
  // columns are game id, achievement id, name, description and unlocked time.
  fs::path db = h.data_dir() / "games.sqlite";
  sqlite_cli(db, "INSERT INTO local_game_unlocks VALUES ('" + game + "','a','A',NULL,5)");
  // These are the upper-case, braced, URN and unhyphenated forms of game: they pass the format
  // check yet miss the row stored under the lowercase form.
  for (std::string id : {"6F1C2A54-3B7D-4E8F-9A0B-1C2D3E4F5A6B", "{6f1c2a54-3b7d-4e8f-9a0b-1c2d3e4f5a6b}",
                         "urn:uuid:6f1c2a54-3b7d-4e8f-9a0b-1c2d3e4f5a6b", "6f1c2a543b7d4e8f9a0b1c2d3e4f5a6b"}) {
    EXPECT_EQ(h.call_raw(unlocks("\"" + id + "\"")), R"({"id":1,"ok":[]})") << id;
  }
  EXPECT_EQ(h.call_raw(unlocks("\"" + game + "\"")),
            R"({"id":1,"ok":[{"id":"a","name":"A","description":null,"unlockedAt":5}]})");
}

TEST(LocalUnlocks, NewestFirstThenByNameInByteOrder) {
  TempDir t;
  // Opening creates games.sqlite and its tables, so the CLI insert below has a table to write
  // into.
  ASSERT_TRUE(achievement_store::open(t.path()));
  // Four rows tie at 100; row 6 belongs to another game and must not appear; row 7 holds the
  // smallest 64-bit integer.
  sqlite_cli(t.path() / "games.sqlite",
             "INSERT INTO local_game_unlocks VALUES "
             "('" +
                 game + "','1','beta','b',100),('" + game +
                 "','2','Alpha',NULL,100),"
                 "('" +
                 game + "','3','alpha',' ',100),('" + game +
                 "','4','zeta','later',200),"
                 "('" +
                 game +
                 "','5','\xc3\xa9t\xc3\xa9','',100),('other','6','x',NULL,300),"
                 "('" +
                 game + "','7','neg',NULL,-9223372036854775808)");
  auto rows = achievement_store::read_unlocks(t.path(), game);
  ASSERT_TRUE(rows) << rows.error();
  auto text = json::encode(*rows);
  ASSERT_TRUE(text);
  // Worked order: 200 comes first. Among the ties at 100, "Alpha" (0x41) precedes "alpha" (0x61),
  // which precedes "beta", then "été", whose first byte 0xC3 sorts after ASCII. The minimum
  // integer comes last and is returned exactly, and the null, space and empty descriptions all
  // stay distinct.
  EXPECT_EQ(*text, R"([{"id":"4","name":"zeta","description":"later","unlockedAt":200},)"
                   R"({"id":"2","name":"Alpha","description":null,"unlockedAt":100},)"
                   R"({"id":"3","name":"alpha","description":" ","unlockedAt":100},)"
                   R"({"id":"1","name":"beta","description":"b","unlockedAt":100},)"
                   R"({"id":"5","name":"été","description":"","unlockedAt":100},)"
                   R"({"id":"7","name":"neg","description":null,"unlockedAt":-9223372036854775808}])");

  // A hand-edited row of another type answers the type error.
  sqlite_cli(t.path() / "games.sqlite", "INSERT INTO local_game_unlocks VALUES ('" + game + "','8','n',NULL,'soon')");
  // One bad row fails the whole read; it is not skipped.
  auto bad = achievement_store::read_unlocks(t.path(), game);
  ASSERT_FALSE(bad);
  // The message names the column by zero-based index and by name.
  EXPECT_EQ(bad.error(), "Invalid column type Text at index: 3, name: unlocked_at");
}

TEST(SteamProgress, OnlyTheSavedTokenReachesItsOwnEntries) {
  Headless h;
  fs::path db = h.data_dir() / "games.sqlite";
  // No session: null, nothing stored, no database; the session access made the folder and lock.
  EXPECT_EQ(h.call_raw(progress(url, token, "10", R"({"a":1})")), R"({"id":1,"ok":null})");
  EXPECT_TRUE(fs::exists(h.data_dir() / "account-session.lock"));
  EXPECT_FALSE(fs::exists(db));

  ASSERT_EQ(h.call_raw(save_session(url, token)), R"({"id":1,"ok":null})");
  // Another token, or another form of the URL: null, nothing stored.
  EXPECT_EQ(h.call_raw(progress(url, other_token, "10", R"({"a":1})")), R"({"id":1,"ok":null})");
  // A trailing slash is a different URL, because the URL is compared as text and not normalized.
  EXPECT_EQ(h.call_raw(progress(url + "/", token, "10", R"({"a":1})")), R"({"id":1,"ok":null})");
  EXPECT_FALSE(fs::exists(db));

  // A write answers the document; a read gives it back; a null payload reads.
  EXPECT_EQ(h.call_raw(progress(url, token, "4294967295", R"({"z":[1,{"b":2,"a":3}],"y":"é"})")),
            R"({"id":1,"ok":{"y":"é","z":[1,{"a":3,"b":2}]}})");
  // 0 and 4294967295 are both accepted, while 4294967296 is refused below, so app ids span the
  // unsigned 32-bit range.
  EXPECT_EQ(h.call_raw(progress(url, token, "0", R"([false])")), R"({"id":1,"ok":[false]})");
  EXPECT_EQ(h.call_raw(progress(url, token, "4294967295", "null")), R"({"id":1,"ok":{"y":"é","z":[1,{"a":3,"b":2}]}})");
  EXPECT_EQ(h.call_raw(progress(url, token, "0")), R"({"id":1,"ok":[false]})");
  // An app id with no entry reads null, not an error.
  EXPECT_EQ(h.call_raw(progress(url, token, "7")), R"({"id":1,"ok":null})");
  // Even an existing entry is out of reach for a token that is not the saved one.
  EXPECT_EQ(h.call_raw(progress(url, other_token, "0")), R"({"id":1,"ok":null})");

  std::string scope = expected_scope(url, token);
  // The table holds the hashed scope, never the token itself, and app_id is stored as an integer;
  // the rows come back in app_id order.
  EXPECT_EQ(
      sqlite_cli(db, "SELECT account_scope, app_id, typeof(app_id), payload FROM local_steam_progress ORDER BY app_id"),
      scope + "|0|integer|[false]\n" + scope + "|4294967295|integer|{\"y\":\"é\",\"z\":[1,{\"a\":3,\"b\":2}]}\n");

  // A new sign-in is another scope: the earlier entries cannot be reached.
  ASSERT_EQ(h.call_raw(save_session(url, other_token)), R"({"id":1,"ok":null})");
  // other_token is now the saved token, but its scope has no entries yet.
  EXPECT_EQ(h.call_raw(progress(url, other_token, "0")), R"({"id":1,"ok":null})");
  // token no longer matches the saved session, so its old entries read null.
  EXPECT_EQ(h.call_raw(progress(url, token, "0")), R"({"id":1,"ok":null})");

  // Out-of-range app ids are refused by the argument reader.
  for (std::string id : {"-1", "4294967296", "1.5"})
    EXPECT_TRUE(h.call_raw(progress(url, other_token, id)).starts_with(R"({"id":1,"err":"invalid args `appId`)")) << id;
  // A damaged session file answers the reader's text.
  zova_test::write_text(h.data_dir() / "account-session.json", "{}");
  EXPECT_TRUE(h.call_raw(progress(url, token, "0")).starts_with(R"({"id":1,"err":"missing field `api_url`)"));
}

TEST(SteamProgress, SizeLimitIsInclusiveAndTheDatabaseIsOpenedFirst) {
  TempDir t;
  fs::path data = t.path() / "data";
  // The library's scope must equal the shell-computed hash of url, NUL, token.
  std::string scope = achievement_store::account_scope(url, token);
  EXPECT_EQ(scope, expected_scope(url, token));
  // The NUL separator counts: moving bytes across it changes the scope.
  EXPECT_NE(achievement_store::account_scope("ab", "c"), achievement_store::account_scope("a", "bc"));

  // 524287 x's; encoding adds two quotes, giving 524289 bytes, one byte over a limit of 524288.
  json::Value over(std::string(524289 - 2, 'x'));
  auto refused = achievement_store::write_progress(data, scope, 1, over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Steam progress exceeds the cache limit.");
  EXPECT_TRUE(fs::exists(data / "games.sqlite"));  // opened before the size check

  // 524286 x's plus two quotes is exactly 524288 bytes; it is accepted, so the limit is inclusive.
  json::Value fits(std::string(524288 - 2, 'x'));
  ASSERT_TRUE(achievement_store::write_progress(data, scope, 1, fits));
  // A refused write leaves the earlier value in place, as the read below shows.
  ASSERT_FALSE(achievement_store::write_progress(data, scope, 1, over));
  auto back = achievement_store::read_progress(data, scope, 1);
  // The result is an expected holding an optional, and both must be set.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, fits);

  // Stored text that is not JSON answers the reader's text.
  sqlite_cli(data / "games.sqlite", "UPDATE local_steam_progress SET payload='[1,'");
  auto damaged = achievement_store::read_progress(data, scope, 1);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().starts_with("EOF while parsing a value at line 1 column 3")) << damaged.error();
}

}  // namespace
