/*
 * Checks the catalog cache's key and URL rules, its per-key size limits, how rows are stored in
 * games.sqlite, how damaged stored rows are reported, how writes behave while another process
 * holds the write lock, and the same commands through the headless program. Most tests call the
 * catalog_cache functions directly and then inspect the database with the sqlite3 command line
 * through sqlite_cli. The last test sends JSON lines to a Headless driver instead. Each test gets
 * its own TempDir, so no state is shared between tests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "catalog_cache.hpp"
#include "headless_driver.hpp"
#include "store_helpers.hpp"
#include "support/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace launcher_lib;
using zova_test::Headless;
using zova_test::sqlite_cli;
using zova_test::TempDir;

using zova_test::stores::url;

// A JSON string whose compact text is exactly `bytes` long.
json::Value document_of(std::size_t bytes) { return json::Value(std::string(bytes - 2, 'a')); }

TEST(CatalogCache, KeyAndUrlRules) {
  // With this 500-byte suffix, "details:" + s500 is the longest accepted key, and one more "x"
  // goes just over the limit.
  const std::string s500(500, 'x');
  struct Case {
    std::string url, key;
    bool valid;
  } cases[] = {
      {url, "catalog", true},
      {url, "steam-catalog", true},
      {url, "steam-featured", true},
      {url, "Catalog", false},
      {url, "catalog ", false},
      {url, "details", false},
      {url, "", false},
      {url, "details:", false},
      {url, "details:" + s500, true},
      {url, "details:" + s500 + "x", false},
      {url, "dlc:", false},
      {url, "dlc:" + s500, true},
      {url, "dlc:" + s500 + "x", false},
      {url, "achievements:", false},
      {url, "achievements:" + s500, true},
      {url, "achievements:" + s500 + "x", false},
      {url, "details:   ", true},    // spaces only
      {url, "details:a\tb", false},  // C0 control
      {url, "details:a\nb", false},
      {url, "details:a\x7f", false},      // DEL
      {url, "details:a\xc2\x85", false},  // C1 control (U+0085)
      {url, "details:\xc3\xa9t\xc3\xa9", true},
      {url, "DETAILS:1", false},
      {"http://", "catalog", true},
      {"HTTPS://x", "catalog", false},
      {"Http://x", "catalog", false},
      {"ftp://x", "catalog", false},
      {"https:/x", "catalog", false},
      {"https://" + std::string(2040, 'h'), "catalog", true},   // 2048 bytes
      {"https://" + std::string(2041, 'h'), "catalog", false},  // 2049 bytes
  };
  for (const auto& c : cases) {
    auto r = catalog_cache::validate(c.url, c.key);
    // The key is cut to 40 bytes in the message because several keys here are over 500 bytes long.
    EXPECT_EQ(r.has_value(), c.valid) << "key '" << c.key.substr(0, 40) << "' (" << c.key.size() << " bytes), url of "
                                      << c.url.size() << " bytes";
    if (!r) {
      // Every refusal gives this one text, whether the URL or the key failed.
      EXPECT_EQ(r.error(), "Invalid catalog cache key.");
    }
  }
}

// All refusals happen before the data folder or the database is created. Size is measured on the
// compact JSON text that is written, and the limit itself is accepted.
TEST(CatalogCache, SizeLimitsAreInclusiveAndRefusalsOpenNothing) {
  TempDir t;
  fs::path data = t.path() / "data";
  // Refused before anything is created: bad key, too large.
  auto doc = document_of(16);
  EXPECT_EQ(catalog_cache::write(data, url, "nope", doc).error(), "Invalid catalog cache key.");
  EXPECT_EQ(catalog_cache::read(data, "HTTPS://x", "catalog").error(), "Invalid catalog cache key.");
  // 524289 bytes is one over the 524288-byte limit of a details: key, so this write is refused for
  // size.
  auto big = document_of(524289);
  EXPECT_EQ(catalog_cache::write(data, url, "details:1", big).error(), "Catalog data is too large to cache.");
  // Neither the bad key, the bad URL nor the oversize document created the data folder.
  EXPECT_FALSE(fs::exists(data));

  struct Case {
    std::string key;
    std::size_t limit;
  } cases[] = {{"steam-featured", 524288}, {"details:1", 524288}, {"dlc:1", 524288},
               {"achievements:1", 524288}, {"catalog", 67108864}, {"steam-catalog", 67108864}};
  // The four per-item keys allow 524288 bytes (512 KiB), and the two whole-catalog keys allow
  // 67108864 bytes (64 MiB).
  for (const auto& c : cases) EXPECT_EQ(catalog_cache::key_limit(c.key), c.limit) << c.key;
  // The boundaries themselves, on the written text, for one key of each size.
  for (const auto& c : {cases[1], cases[5]}) {
    auto fits = document_of(c.limit);
    ASSERT_TRUE(catalog_cache::write(data, url, c.key, fits)) << c.key;
    auto over = document_of(c.limit + 1);
    // Writing one byte over the limit to a key that already has a row must fail without touching
    // that row.
    auto refused = catalog_cache::write(data, url, c.key, over);
    ASSERT_FALSE(refused) << c.key;
    EXPECT_EQ(refused.error(), "Catalog data is too large to cache.");
    // The earlier entry is unchanged.
    EXPECT_EQ(
        sqlite_cli(data / "games.sqlite", "SELECT length(payload) FROM catalog_cache WHERE cache_key='" + c.key + "'"),
        std::to_string(c.limit) + "\n")
        << c.key;
  }
}

// A row is identified by both the API URL and the key, compared as raw strings. Payloads are
// stored as compact JSON with object keys sorted bytewise at every depth.
TEST(CatalogCache, EntriesAreKeyedByUrlAndKeyAndStoredWithSortedKeys) {
  TempDir t;
  fs::path data = t.path() / "data";
  // A read of a never-written key answers none but makes the folder, the file and only its table.
  auto none = catalog_cache::read(data, url, "catalog");
  // read answers success holding an empty optional for a missing row, as opposed to an error.
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  // A read creates the folder, the file and exactly one table, catalog_cache.
  EXPECT_EQ(sqlite_cli(data / "games.sqlite", "SELECT name FROM sqlite_master WHERE type='table'"), "catalog_cache\n");

  // Byte order puts "Z" (0x5A) before "a" (0x61), "B" before "z", and "é" (lead byte 0xC3) after
  // "b". Array order is kept, but each object inside an array is sorted too.
  auto first = *json::parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"B":null},"é":1,"Z":true})");
  auto second = *json::parse(R"({"v":2})");
  auto other = *json::parse(R"([3])");
  ASSERT_TRUE(catalog_cache::write(data, url, "catalog", first));
  EXPECT_EQ(sqlite_cli(data / "games.sqlite", "SELECT payload FROM catalog_cache"),
            "{\"Z\":true,\"a\":{\"B\":null,\"z\":[{\"x\":2,\"y\":1}]},\"b\":1,\"é\":1}\n");
  // A second write to the same URL and key replaces the stored row.
  ASSERT_TRUE(catalog_cache::write(data, url, "catalog", second));
  ASSERT_TRUE(catalog_cache::write(data, url + "/", "catalog", other));  // no normalisation of the URL
  EXPECT_EQ(**catalog_cache::read(data, url, "catalog"), second);
  EXPECT_EQ(**catalog_cache::read(data, url + "/", "catalog"), other);
  // ORDER BY 1 sorts on api_url, so the plain URL sorts before the one ending in "/".
  EXPECT_EQ(sqlite_cli(data / "games.sqlite", "SELECT api_url, cache_key, payload FROM catalog_cache ORDER BY 1"),
            url + "|catalog|{\"v\":2}\n" + url + "/|catalog|[3]\n");
}

// When a stored payload no longer parses, read returns the JSON reader's own message as the error
// instead of crashing or returning an empty answer.
TEST(CatalogCache, DamagedStoredTextAnswersTheReaderText) {
  TempDir t;
  fs::path data = t.path();
  // open only creates the database and its table, so the damaged rows below can be inserted by
  // hand.
  ASSERT_TRUE(catalog_cache::open(data));
  // 200000 levels of nesting, far more than the reader's recursion limit allows.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  zova_test::write_text(t.path() / "deep.json", deep);
  // The three rows hold a truncated object, a deeply nested text loaded with sqlite3's readfile
  // and cast to TEXT, and a blob literal for a value of the wrong column type.
  sqlite_cli(data / "games.sqlite", "INSERT INTO catalog_cache VALUES ('" + url + "','catalog','{'),('" + url +
                                        "','details:1',CAST(readfile('" + (t.path() / "deep.json").native() +
                                        "') AS TEXT)),('" + url + "','dlc:1',x'7b7d')");
  auto eof = catalog_cache::read(data, url, "catalog");
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().starts_with("EOF while parsing an object")) << eof.error();
  // The parse error includes its position in the text.
  EXPECT_NE(eof.error().find(" at line 1 column "), std::string::npos) << eof.error();
  // A hand-edited row nested far too deep gives a text, never a crash.
  auto too_deep = catalog_cache::read(data, url, "details:1");
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(too_deep.error().starts_with("recursion limit exceeded")) << too_deep.error();
  // A column of another type is a type error, not a silent conversion.
  auto blob = catalog_cache::read(data, url, "dlc:1");
  ASSERT_FALSE(blob);
  // The column type is checked before parsing. The text names index 0 and the payload column.
  EXPECT_EQ(blob.error(), "Invalid column type Blob at index: 0, name: payload");
}

// While another process holds SQLite's write lock, reads keep working, and a write waits for the
// busy timeout before failing with "database is locked".
TEST(CatalogCache, WritesWaitForALockedDatabaseThenFail) {
  TempDir t;
  fs::path data = t.path();
  auto doc = *json::parse("[1]");
  ASSERT_TRUE(catalog_cache::write(data, url, "catalog", doc));
  // Another process holds the write lock for longer than the busy timeout.
  std::string holder = "setsid sh -c \"(echo 'BEGIN IMMEDIATE;'; sleep 8; echo 'COMMIT;') | sqlite3 " +
                       (data / "games.sqlite").native() + "\" >/dev/null 2>&1 & echo $!";
  std::string pid = zova_test::shell(holder);
  // Gives sqlite3 time to take the lock before the test goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Reads go on meanwhile.
  auto read = catalog_cache::read(data, url, "catalog");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(**read, doc);
  auto start = std::chrono::steady_clock::now();
  auto other = *json::parse("[2]");
  auto locked = catalog_cache::write(data, url, "catalog", other);
  auto waited = std::chrono::steady_clock::now() - start;
  // The holder is killed before the assertions, so a failing ASSERT cannot leave it running.
  zova_test::shell("kill -- -" + pid);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "database is locked");
  // The write gave up only after waiting at least 4500 ms, which is still inside the holder's
  // 8-second hold.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
}

// Drives read_catalog_cache and write_catalog_cache as JSON lines through the headless program and
// compares the exact answer text.
TEST(CatalogCache, CommandsThroughHeadless) {
  Headless h;
  // Each args string must close the cmd string itself, because the prefix leaves it open after the
  // opening quote.
  auto call = [&](const std::string& args) { return h.call_raw(R"({"id":1,"cmd":")" + args); };
  // An explicit null is a value; a missing payload is an argument error.
  EXPECT_EQ(
      call(R"(write_catalog_cache","args":{"apiUrl":"http://","key":"catalog"}})"),
      R"({"id":1,"err":"invalid args `payload` for command `write_catalog_cache`: command write_catalog_cache missing required key payload"})");
  // The argument error came before any storage was touched, so no data folder exists.
  EXPECT_FALSE(fs::exists(h.data_dir()));
  EXPECT_EQ(call(R"(write_catalog_cache","args":{"apiUrl":"http://","key":"catalog","payload":null}})"),
            R"({"id":1,"ok":null})");
  // An explicit null is stored as the four-character text null.
  EXPECT_EQ(sqlite_cli(h.data_dir() / "games.sqlite", "SELECT payload FROM catalog_cache"), "null\n");
  // A stored null reads back as ok:null, the same answer a missing row would give.
  EXPECT_EQ(call(R"(read_catalog_cache","args":{"apiUrl":"http://","key":"catalog"}})"), R"({"id":1,"ok":null})");
  EXPECT_EQ(
      call(
          R"(write_catalog_cache","args":{"apiUrl":"http://","key":"steam-featured","payload":{"b":[1.5,"x"],"a":-1}}})"),
      R"({"id":1,"ok":null})");
  // The payload comes back with its keys sorted, a before b.
  EXPECT_EQ(call(R"(read_catalog_cache","args":{"apiUrl":"http://","key":"steam-featured"}})"),
            R"({"id":1,"ok":{"a":-1,"b":[1.5,"x"]}})");
  EXPECT_EQ(call(R"(read_catalog_cache","args":{"apiUrl":"http://","key":"steam"}})"),
            R"({"id":1,"err":"Invalid catalog cache key."})");
  // A payload nested far too deep is refused by the reader; the program lives on.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string answer =
      call(R"(write_catalog_cache","args":{"apiUrl":"http://","key":"catalog","payload":)" + deep + "}}");
  EXPECT_NE(answer.find("\"err\":\"recursion limit exceeded"), std::string::npos) << answer.substr(0, 200);
  // The refused write left the earlier stored null in place.
  EXPECT_EQ(call(R"(read_catalog_cache","args":{"apiUrl":"http://","key":"catalog"}})"), R"({"id":1,"ok":null})");
  // The program still exits with status 0 after the refused payload.
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
