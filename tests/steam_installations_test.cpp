// Counting installed Steam games on Steam library trees written by the tests (they hold absolute
// paths, so they cannot be checked in).
#include "steam_installations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include "headless_driver.hpp"
#include "lib.hpp"

namespace {

namespace fs = std::filesystem;
using launcher_lib::steam_installations::count_installed;
using launcher_lib::steam_installations::key_value;
using launcher_lib::steam_installations::manifest_app_id;
using launcher_lib::steam_installations::steam_roots;
using zova_test::TempDir;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A manifest as Steam writes it: tabs, a nested block, one key per line.
std::string manifest(std::uint32_t id, const std::string& installdir_lines) {
  return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + std::to_string(id) + "\"\n\t\"name\"\t\t\"Game\"\n" + installdir_lines +
         "\t\"UserConfig\"\n\t{\n\t\t\"language\"\t\t\"english\"\n\t}\n}\n";
}
std::string installdir(const std::string& value) { return "\t\"installdir\"\t\t\"" + value + "\"\n"; }

void game(const fs::path& steamapps, const std::string& file, std::uint32_t id, const std::string& dir,
          bool make_folder = true) {
  write(steamapps / file, manifest(id, installdir(dir)));
  if (make_folder) fs::create_directories(steamapps / "common" / dir);
}

TEST(SteamLines, KeyValue) {
  struct Case {
    std::string line, key;
    std::optional<std::string> value;
  };
  for (const Case& c : std::vector<Case>{
           {R"("path"		"/mnt/games")", "path", "/mnt/games"},
           {R"("path""/x")", "path", "/x"},
           {R"("path" "")", "path", ""},
           {R"("path"   "a \"b\" c")", "path", R"(a \"b\" c)"},  // inner quotes stay, no unescaping
           {"\"path\" \t\"/x\"\xc2\xa0", "path", "/x"},          // Unicode white space after the value
           {"\"path\"\xe3\x80\x80\"/x\"", "path", "/x"},
           {R"("path" ")", "path", std::nullopt},  // a lone quote is no value
           {R"("path" /x)", "path", std::nullopt},
           {R"("path" "/x)", "path", std::nullopt},
           {R"("path")", "path", std::nullopt},
           {R"("paths" "/x")", "path", std::nullopt},
           {R"("Path" "/x")", "path", std::nullopt},
           {R"("1" { "path" "/x" })", "path", std::nullopt},
           {R"(path "/x")", "path", std::nullopt},
       }) {
    auto v = key_value(c.line, c.key);
    EXPECT_EQ(v ? std::optional<std::string>(std::string(*v)) : std::nullopt, c.value) << c.line;
  }
}

TEST(SteamLines, ManifestAppId) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> id;
  };
  for (const Case& c : std::vector<Case>{
           {"appmanifest_440.acf", 440},
           {"appmanifest_+440.acf", 440},
           {"appmanifest_4294967295.acf", 4294967295u},
           {"appmanifest_00000000000000000000007.acf", 7},
           {"appmanifest_0.acf", std::nullopt},
           {"appmanifest_4294967296.acf", std::nullopt},
           {"appmanifest_99999999999999999999999.acf", std::nullopt},
           {"appmanifest_-5.acf", std::nullopt},
           {"appmanifest_+.acf", std::nullopt},
           {"appmanifest_++5.acf", std::nullopt},
           {"appmanifest_.acf", std::nullopt},
           {"appmanifest_12a.acf", std::nullopt},
           {"appmanifest_ 12.acf", std::nullopt},
           {"appmanifest_12.ACF", std::nullopt},
           {"AppManifest_12.acf", std::nullopt},
           {"appmanifest_12.acf.bak", std::nullopt},
       })
    EXPECT_EQ(manifest_app_id(c.name), c.id) << c.name;
}

TEST(SteamCount, NoSteamIsUnknownAndAnEmptySteamIsZero) {
  TempDir tmp;
  fs::path t = tmp.path();
  EXPECT_EQ(count_installed({}), std::nullopt);
  write(t / "a/steamapps", "a file, not a folder");
  fs::create_directories(t / "b");
  EXPECT_EQ(count_installed({t / "a", t / "b", t / "missing"}), std::nullopt);
  fs::create_directories(t / "c/steamapps");
  EXPECT_EQ(count_installed({t / "a", t / "c"}), 0u);
}

TEST(SteamCount, CountsDistinctInstalledAppsOverAllLibraries) {
  TempDir tmp;
  fs::path t = fs::canonical(tmp.path());
  fs::path root = t / "data/Steam";
  fs::path apps = root / "steamapps";

  // The library list: CRLF, tabs, nested blocks, as Steam writes it, plus forms that are ignored.
  std::string vdf =
      "\"libraryfolders\"\r\n{\r\n"
      "\t\"0\"\r\n\t{\r\n\t\t\"path\"\t\t\"" +
      root.native() +
      "\"\r\n"
      "\t\t\"apps\"\r\n\t\t{\r\n\t\t\t\"440\"\t\t\"123\"\r\n\t\t}\r\n\t}\r\n"
      "\t\"1\"\r\n\t{\r\n\t\t\"path\"\t\t\"" +
      (t / "lib2").native() +
      "\"\r\n\t}\r\n"
      "\t\"2\"\r\n\t{\r\n\t\t\"path\"\t\t\"D:\\\\SteamLibrary\"\r\n\t}\r\n"
      "\t\"3\"\r\n\t{\r\n\t\t\"path\"\t\t\"relative/lib\"\r\n\t}\r\n"
      "\t\"4\"\r\n\t{\r\n\t\t\"path\"\t\t\"" +
      (t / "back\\\\slash").native() +
      "\"\r\n\t}\r\n"
      "\t\"6\"\r\n\t{\r\n\t\t\"path\"\t\t\"" +
      (t / "tri\\\\\\slash").native() +
      "\"\r\n\t}\r\n"
      "\t\"5\" { \"path\" \"" +
      (t / "lib3").native() +
      "\" }\r\n"
      "\t\"paths\"\t\t\"" +
      (t / "lib4").native() +
      "\"\r\n"
      "}";  // no line feed at the end
  write(apps / "libraryfolders.vdf", vdf);

  game(apps, "appmanifest_440.acf", 440, "Team Fortress 2");
  game(apps, "appmanifest_+570.acf", 570, "dota 2 beta");
  game(apps, "appmanifest_0004294967295.acf", 4294967295u, "Max");
  game(apps, "appmanifest_0.acf", 0, "Zero");
  game(apps, "appmanifest_-5.acf", 5, "Minus");
  game(apps, "appmanifest_4294967296.acf", 0, "Big");
  game(apps, "appmanifest_12a.acf", 12, "Letters");
  game(apps, "appmanifest_10.acf", 10, "Missing", false);
  game(apps, "appmanifest_20.acf", 20, "a/b");  // two names
  game(apps, "appmanifest_30.acf", 30, "..");
  fs::create_directories(apps / "common/Trail");
  write(apps / "appmanifest_40.acf", manifest(40, installdir("Trail/")));
  fs::create_directories(apps / "common/Later");
  write(apps / "appmanifest_50.acf", manifest(50, "\t\"installdir\"\t\tUnquoted\n" + installdir("Later")));
  write(apps / "appmanifest_60.acf", manifest(60, installdir("Bad\xff")));
  fs::create_directories(apps / "common/Bad\xff");
  write(apps / "appmanifest_61.acf", "\xfe" + manifest(61, installdir("Trail")));  // not UTF-8 anywhere
  fs::create_directories(apps / "appmanifest_62.acf");                             // a folder
  ASSERT_EQ(::mkfifo((apps / "appmanifest_63.acf").c_str(), 0644), 0);             // must not hang
  game(apps, "appmanifest_64.acf", 64, "/abs");
  game(apps, "appmanifest_65.acf", 65, "./Trail");
  write(apps / "appmanifest_66.acf", manifest(66, ""));  // no installdir
  fs::create_directories(apps / "common/Linked-target");
  fs::create_directory_symlink(apps / "common/Linked-target", apps / "common/Linked");
  write(apps / "appmanifest_67.acf", manifest(67, installdir("Linked")));

  // Second library: a duplicate of 440 counts once; 90 is new.
  game(t / "lib2/steamapps", "appmanifest_440.acf", 440, "Team Fortress 2");
  game(t / "lib2/steamapps", "appmanifest_90.acf", 90, "Ninety");
  // A folder whose name holds a backslash, listed with doubled backslashes.
  game(t / "back\\slash/steamapps", "appmanifest_100.acf", 100, "Hundred");
  // Three backslashes become two.
  game(t / "tri\\\\slash/steamapps", "appmanifest_110.acf", 110, "Hundred-ten");
  // Never listed the right way.
  game(t / "lib3/steamapps", "appmanifest_300.acf", 300, "Three");
  game(t / "lib4/steamapps", "appmanifest_400.acf", 400, "Four");
  game(t / "relative/lib/steamapps", "appmanifest_500.acf", 500, "Rel");

  // .steam/root links to the data folder's Steam: the same games again, counted once.
  fs::create_directories(t / "home/.steam");
  fs::create_directory_symlink(root, t / "home/.steam/root");

  std::vector<fs::path> roots = {root, t / "home/.steam/root", t / "home/.steam/steam",
                                 t / "home/.var/app/com.valvesoftware.Steam/data/Steam"};
  // 440, 570, 4294967295, 40, 50, 67, 90, 100, 110
  EXPECT_EQ(count_installed(roots), 9u);

  // Removing an install folder uncounts its game; the manifest alone does not count.
  fs::remove_all(apps / "common/dota 2 beta");
  EXPECT_EQ(count_installed(roots), 8u);
}

TEST(SteamCount, RootsFollowHomeAndAbsoluteDataFolder) {
  for (auto [xdg, data] : {std::pair<const char*, const char*>{nullptr, "/h/.local/share"},
                           {"", "/h/.local/share"},
                           {"rel/data", "/h/.local/share"},
                           {"/x/data", "/x/data"}}) {
    launcher_lib::support::Environment env;
    env.set("HOME", "/h");
    if (xdg) env.set("XDG_DATA_HOME", xdg);
    EXPECT_EQ(steam_roots(env), (std::vector<fs::path>{fs::path(data) / "Steam", "/h/.steam/root", "/h/.steam/steam",
                                                       "/h/.var/app/com.valvesoftware.Steam/data/Steam"}))
        << (xdg ? xdg : "<unset>");
  }
}

TEST(SteamCount, ThroughHeadless) {
  zova_test::Headless h;
  EXPECT_EQ(h.call_raw(R"({"id":1,"cmd":"steam_installed_count"})"), R"({"id":1,"ok":null})");
  fs::path apps = h.home() / ".steam/steam/steamapps";
  fs::create_directories(apps);
  EXPECT_EQ(h.call_raw(R"({"id":2,"cmd":"steam_installed_count"})"), R"({"id":2,"ok":0})");
  game(apps, "appmanifest_440.acf", 440, "Team Fortress 2");
  game(h.home() / ".local/share/Steam/steamapps", "appmanifest_570.acf", 570, "dota 2 beta");
  EXPECT_EQ(h.call_raw(R"({"id":3,"cmd":"steam_installed_count"})"), R"({"id":3,"ok":2})");

  // Files that are not regular, or huge, are skipped without waiting on them or reading them:
  // a FIFO library list, manifests that are a FIFO, a link to /dev/zero and sparse 3 GiB files.
  // No answer within the driver's time-out kills the process and fails.
  ASSERT_EQ(::mkfifo((apps / "libraryfolders.vdf").c_str(), 0644), 0);
  fs::path other = h.home() / ".local/share/Steam/steamapps";
  write(other / "libraryfolders.vdf", "");
  ASSERT_EQ(::truncate((other / "libraryfolders.vdf").c_str(), off_t{3} << 30), 0);
  ASSERT_EQ(::mkfifo((apps / "appmanifest_10.acf").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", apps / "appmanifest_20.acf");
  game(apps, "appmanifest_30.acf", 30, "Thirty");
  ASSERT_EQ(::truncate((apps / "appmanifest_30.acf").c_str(), off_t{3} << 30), 0);
  std::string answer = h.call_raw(R"({"id":4,"cmd":"steam_installed_count"})");
  if (answer.empty()) h.kill(SIGKILL);
  EXPECT_EQ(answer, R"({"id":4,"ok":2})");
}

}  // namespace
