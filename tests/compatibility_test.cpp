// Runtime detection and the Windows game command, on real folder trees with fake wine, proton and
// umu-run scripts. The system folders are injected, so nothing on the machine is seen.
#include "compatibility.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "headless_driver.hpp"
#include "support/json.hpp"

namespace {

namespace fs = std::filesystem;
using launcher_lib::compatibility::command;
using launcher_lib::compatibility::detect_compatibility;
using launcher_lib::compatibility::discover;
using launcher_lib::compatibility::executable_in_path;
using launcher_lib::compatibility::is_executable;
using launcher_lib::compatibility::prefix_root;
using launcher_lib::compatibility::Runtime;
using launcher_lib::compatibility::SystemFolders;
using launcher_lib::support::Environment;
using zova_test::TempDir;

// The mode is set with chmod after writing, so the process umask cannot change it.
void write(const fs::path& p, const std::string& text, mode_t mode) {
  fs::create_directories(p.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, before chmod runs.
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}
// The smallest executable the detection code will accept: a shell script with mode 0755.
void script(const fs::path& p) { write(p, "#!/bin/sh\nexit 0\n", 0755); }
// Creates a directory symlink at `at` pointing to target, creating at's parent folders first.
void link(const fs::path& target, const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::create_directory_symlink(target, at);
}

Environment env_of(std::initializer_list<std::pair<std::string, std::string>> vars) {
  Environment e;
  for (const auto& [k, v] : vars) e.set(k, v);
  return e;
}

// "kind name location available" per item, with the temp root cut to "@".
std::vector<std::string> summary(const std::vector<Runtime>& items, const fs::path& root) {
  // Reported locations are canonical, so the root is canonicalised too. Otherwise a temp folder
  // reached through a link would not be shortened to "@".
  std::string prefix = fs::canonical(root).native();
  std::vector<std::string> out;
  for (const auto& r : items) {
    std::string loc = r.location.native();
    if (loc.starts_with(prefix)) loc = "@" + loc.substr(prefix.size());
    // Every runtime's id must be its kind, a colon and its location, with no exceptions.
    EXPECT_EQ(r.id, r.kind + ":" + r.location.native());
    out.push_back(r.kind + " " + r.name + " " + loc + (r.available ? " yes" : " no"));
  }
  return out;
}

// Each test gets fresh home, data and fake system folders under one temp root. Nothing is created
// until a test writes scripts into them.
class Compatibility : public ::testing::Test {
 protected:
  TempDir tmp;
  // Members are initialised in declaration order, so tmp must be declared before t, which reads
  // tmp's path.
  fs::path t = tmp.path();
  fs::path home = t / "home";
  fs::path data = t / "data";
  // The first list has three bin folders and the second has two. Tests place wine, wine64 and
  // umu-run in these folders instead of the machine's.
  SystemFolders system{{t / "sys/usr/bin", t / "sys/usr/local/bin", t / "sys/opt/homebrew/bin"},
                       {t / "sys/usr/bin", t / "sys/usr/local/bin"}};
};

// is_executable is true only for a regular file with execute permission, reached directly or
// through a symlink. A plain file, a folder with mode 0755, a dangling link, a FIFO and a missing
// path are all false.
TEST_F(Compatibility, ExecutableTest) {
  script(t / "exec");
  write(t / "plain", "x", 0644);
  fs::create_directories(t / "folder");
  ::chmod((t / "folder").c_str(), 0755);
  fs::create_symlink(t / "exec", t / "link-to-exec");
  fs::create_symlink(t / "missing", t / "dangling");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0777), 0);
  EXPECT_TRUE(is_executable(t / "exec"));
  EXPECT_TRUE(is_executable(t / "link-to-exec"));
  for (const char* name : {"plain", "folder", "dangling", "fifo", "absent"})
    EXPECT_FALSE(is_executable(t / name)) << name;
}

// Only absolute PATH entries are searched. Relative, "." and empty entries are skipped even though
// matching scripts exist there, and so is the non-executable b/wine. Results keep PATH order.
TEST_F(Compatibility, SearchPathKeepsAbsoluteExecutableEntries) {
  script(t / "a/wine");
  write(t / "b/wine", "x", 0644);
  script(t / "c/wine");
  script(t / "rel/wine");
  // A relative or empty entry would find rel/wine and ./wine from the working folder.
  script(t / "wine");
  // The working folder is switched to t so that relative entries would really find rel/wine and
  // ./wine. It is restored before the assertions so a failure cannot leave it changed.
  fs::path old = fs::current_path();
  fs::current_path(t);
  // In order the entries are: empty, rel, a, ".", b, empty, and c with a trailing slash, which
  // still yields c/wine.
  std::string path = ":rel:" + (t / "a").native() + ":.:" + (t / "b").native() + "::" + (t / "c/").native();
  auto found = executable_in_path(env_of({{"PATH", path}}), "wine");
  // Without PATH the search finds nothing.
  auto none = executable_in_path(Environment{}, "wine");
  fs::current_path(old);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], t / "a/wine");
  EXPECT_EQ(found[1], t / "c/wine");
  EXPECT_TRUE(none.empty());
}

// When HOME is unset, empty, or the relative "home", proton builds and runner folders are not
// searched, even under an absolute XDG_DATA_HOME. Only PATH and the system folders give wine
// items.
TEST_F(Compatibility, WithoutUsableHomeOnlyWineIsSearched) {
  script(t / "path/wine");
  script(t / "sys/usr/local/bin/wine64");
  script(data / "Steam/compatibilitytools.d/GE/proton");
  script(home / ".local/share/Steam/compatibilitytools.d/GE/proton");
  script(data / "lutris/runners/wine/lutris-7/bin/wine");
  for (const char* h : {"<unset>", "", "home"}) {
    Environment env = env_of({{"PATH", (t / "path").native()}, {"XDG_DATA_HOME", data.native()}});
    // "<unset>" is a test marker that leaves HOME out of the environment entirely.
    if (std::string(h) != "<unset>") env.set("HOME", h);
    EXPECT_EQ(
        summary(discover(env, system), t),
        (std::vector<std::string>{"wine Wine @/path/wine yes", "wine Wine 64-bit @/sys/usr/local/bin/wine64 yes"}))
        << "HOME=" << h;
  }
}

// Every source is searched, each file or folder is reported once, and the list is fixed: wine
// items first, then proton items, each group ordered by lower-cased name and then by location.
TEST_F(Compatibility, DiscoversEverySourceOnceInOrder) {
  // Wine: on PATH; wine64 a link to the same file in a system folder counts once, as "Wine".
  script(t / "sys/usr/bin/wine");
  fs::create_symlink(t / "sys/usr/bin/wine", t / "sys/usr/bin/wine64");
  script(t / "sys/opt/homebrew/bin/wine64");
  // A wine that is not executable is skipped, so /sys/usr/local/bin gives nothing.
  write(t / "sys/usr/local/bin/wine", "not executable", 0644);
  // Steam roots: the data folder's Steam, and .steam/root linking to it (reported once).
  fs::path steam = data / "Steam";
  script(steam / "compatibilitytools.d/GE-Proton9/proton");
  script(steam / "compatibilitytools.d/my-build/proton");  // no "Proton" in the name
  // A non-executable proton script, a plain file and an empty folder under compatibilitytools.d
  // give no item.
  write(steam / "compatibilitytools.d/not-exec/proton", "x", 0644);
  script(steam / "compatibilitytools.d/file-entry");
  fs::create_directories(steam / "compatibilitytools.d/empty");
  script(steam / "steamapps/common/Proton 8.0/proton");
  link(steam, home / ".steam/root");
  // Two builds whose names differ only in case are ordered by location.
  script(home / ".steam/steam/compatibilitytools.d/proton-b/proton");
  script(home / ".steam/steam/steamapps/common/Proton-B/proton");
  script(home / ".var/app/com.valvesoftware.Steam/data/Steam/compatibilitytools.d/Flat/proton");
  // Runners: Wine via bin/wine; a runner with both counts as Proton only.
  script(data / "lutris/runners/wine/lutris-ge-8/bin/wine");
  script(data / "lutris/runners/wine/both/proton");
  script(data / "lutris/runners/wine/both/bin/wine");
  script(data / "bottles/runners/soda-7/bin/wine");
  // A runner whose bin/wine is not executable is skipped.
  write(data / "bottles/runners/broken/bin/wine", "x", 0644);
  script(home / ".var/app/com.usebottles.bottles/data/bottles/runners/caffe/bin/wine");
  // A runner folder reached through a link whose name is not UTF-8 gets the fallback names.
  script(t / "elsewhere/proton-real/proton");
  script(t / "elsewhere/wine-real/bin/wine");
  // Each link name starts with a byte that is not valid UTF-8, so the item is named "Proton" or
  // "Wine" and its location is the canonical link target under elsewhere.
  link(t / "elsewhere/proton-real", steam / "compatibilitytools.d/\xff-p");
  link(t / "elsewhere/wine-real", data / "bottles/runners/\xfe-w");

  // PATH points nowhere, so wine is found only in the injected system folders.
  Environment env = env_of({{"HOME", home.native()}, {"XDG_DATA_HOME", data.native()}, {"PATH", "/nonexistent"}});
  // Three wine items are named "Wine", and ties are broken by location: @/elsewhere comes before
  // @/sys. "Wine 64-bit" comes after all of them.
  std::vector<std::string> expected_wine = {
      "wine caffe @/home/.var/app/com.usebottles.bottles/data/bottles/runners/caffe/bin/wine yes",
      "wine lutris-ge-8 @/data/lutris/runners/wine/lutris-ge-8/bin/wine yes",
      "wine soda-7 @/data/bottles/runners/soda-7/bin/wine yes",
      "wine Wine @/elsewhere/wine-real/bin/wine yes",
      "wine Wine @/sys/usr/bin/wine yes",
      "wine Wine 64-bit @/sys/opt/homebrew/bin/wine64 yes",
  };
  // Wine items are always available. The proton items all get the same availability suffix, which
  // depends only on umu-run.
  auto expected = [&](const char* avail) {
    std::vector<std::string> v = expected_wine;
    // Proton locations are build folders, not scripts. "proton-b" and "Proton-B" share the
    // lower-case name, and compatibilitytools.d sorts before steamapps, so the tools folder build
    // comes first.
    for (std::string p :
         {"proton both @/data/lutris/runners/wine/both",
          "proton Flat @/home/.var/app/com.valvesoftware.Steam/data/Steam/compatibilitytools.d/Flat",
          "proton GE-Proton9 @/data/Steam/compatibilitytools.d/GE-Proton9",
          "proton my-build @/data/Steam/compatibilitytools.d/my-build", "proton Proton @/elsewhere/proton-real",
          "proton Proton 8.0 @/data/Steam/steamapps/common/Proton 8.0",
          "proton proton-b @/home/.steam/steam/compatibilitytools.d/proton-b",
          "proton Proton-B @/home/.steam/steam/steamapps/common/Proton-B"})
      v.push_back(p + avail);
    return v;
  };
  // Without umu-run, every proton build is listed but not available.
  EXPECT_EQ(summary(discover(env, system), t), expected(" no"));

  // umu-run in a system folder makes every Proton build available.
  script(t / "sys/usr/local/bin/umu-run");
  // detect_compatibility wraps the same list and reports supported as true.
  auto report = detect_compatibility(env, system);
  EXPECT_TRUE(report.supported);
  EXPECT_EQ(summary(report.items, t), expected(" yes"));
}

// Expected byte order: "alpha", "beta" and "zulu" are ASCII. "émile" starts with byte 0xC3 and
// "σigma" with 0xCF, both above "z" (0x7A), and 0xC3 sorts before 0xCF.
TEST_F(Compatibility, SortsByLowerCasedNameAsBytes) {
  // ICU lower case, compared as bytes: "É" sorts after "z"; "Σ" lower-cases to "σ".
  for (const char* name : {"Zulu", "Émile", "alpha", "ΣIGMA", "beta"})
    script(data / "lutris/runners/wine" / name / "bin/wine");
  Environment env = env_of({{"HOME", home.native()}, {"XDG_DATA_HOME", data.native()}});
  std::vector<std::string> names;
  for (const auto& r : discover(env, system)) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "Zulu", "Émile", "ΣIGMA"}));
}

// A relative XDG_DATA_HOME is ignored and HOME/.local/share is used instead. The working folder is
// set to t so that "rel" would actually resolve to a real build if it were used.
TEST_F(Compatibility, DataFolderFallsBackToHomeWhenXdgIsRelative) {
  script(home / ".local/share/Steam/compatibilitytools.d/Home-GE/proton");
  script(t / "rel/Steam/compatibilitytools.d/Rel-GE/proton");
  fs::path old = fs::current_path();
  fs::current_path(t);
  auto items = discover(env_of({{"HOME", home.native()}, {"XDG_DATA_HOME", "rel"}}), system);
  fs::current_path(old);
  EXPECT_EQ(summary(items, t),
            (std::vector<std::string>{"proton Home-GE @/home/.local/share/Steam/compatibilitytools.d/Home-GE no"}));
}

// Adds one wine on PATH and one proton build, and records their ids from canonical paths, because
// ids are compared byte for byte.
class CompatibilityCommand : public Compatibility {
 protected:
  void SetUp() override {
    script(t / "bin/wine");
    script(data / "Steam/compatibilitytools.d/GE/proton");
    env = env_of({{"HOME", home.native()}, {"XDG_DATA_HOME", data.native()}, {"PATH", (t / "bin").native()}});
    wine_id = "wine:" + fs::canonical(t / "bin/wine").native();
    proton_id = "proton:" + fs::canonical(data / "Steam/compatibilitytools.d/GE").native();
  }
  Environment env;
  std::string wine_id, proton_id;
  fs::path game = "/games/Some Game/game.exe";
  // The prefix root does not exist yet. command is expected to create the subfolder for the chosen
  // kind below it.
  fs::path root = t / "data/com.kemro.zova/prefixes/0f8e5f4c-6c36-4b5e-9a0e-7f1d2c3b4a59";
};

// Each failure returns a user-facing text. No id asks the user to choose a runtime. An id that is
// not listed, or listed but unavailable, gives the unavailable text.
TEST_F(CompatibilityCommand, Failures) {
  const std::string unavailable =
      "The selected compatibility runtime is unavailable. Choose another in Profile → Settings.";
  struct Case {
    std::optional<std::string> id;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "Choose a compatibility runtime in Profile → Settings to play this Windows game."},
           {proton_id, unavailable},  // no umu-run: listed but not available
           {"wine:/nowhere/wine", unavailable},
           {wine_id + "/", unavailable},  // ids compare byte for byte
           {"", unavailable},
       }) {
    auto r = command(env, c.id, game, root, system);
    ASSERT_FALSE(r.has_value()) << c.id.value_or("<none>");
    EXPECT_EQ(r.error(), c.text) << c.id.value_or("<none>");
  }
  // The runtime is resolved before anything is created, so none of these failures made the prefix.
  EXPECT_FALSE(fs::exists(root)) << "no prefix before a runtime was found";

  // A runtime moved away since it was chosen.
  fs::rename(t / "bin/wine", t / "bin/wine.old");
  auto moved = command(env, wine_id, game, root, system);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), unavailable);
  fs::rename(t / "bin/wine.old", t / "bin/wine");

  // The prefix root runs through a file.
  write(t / "file", "x", 0644);
  // Creating folders below a regular file fails. The error text embeds the OS message and its
  // code.
  auto blocked = command(env, wine_id, game, t / "file/prefixes/x", system);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "Could not create the game's compatibility prefix: File exists (os error 17)");
}

// A wine command runs the canonical wine with the game path, sets only WINEPREFIX to root/wine,
// and removes nothing.
TEST_F(CompatibilityCommand, WineCommand) {
  auto r = command(env, wine_id, game, root, system);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->program, fs::canonical(t / "bin/wine"));
  EXPECT_EQ(r->argv(), (std::vector<std::string>{fs::canonical(t / "bin/wine").native(), game.native()}));
  EXPECT_EQ(r->set_env, (std::map<std::string, std::string>{{"WINEPREFIX", (root / "wine").native()}}));
  EXPECT_TRUE(r->remove_env.empty());
  // The prefix folder exists and has mode 0777 masked by the process umask, which is the default
  // for a newly created folder.
  struct stat st {};
  ASSERT_EQ(::stat((root / "wine").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(
      st.st_mode & 0777, 0777 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  // An existing prefix is fine.
  EXPECT_TRUE(command(env, wine_id, game, root, system).has_value());
}

// A proton command runs umu-run with only the game path as an argument. It passes the build
// through PROTONPATH, uses root/proton as the prefix, and creates no wine prefix.
TEST_F(CompatibilityCommand, ProtonCommandAndEnvironment) {
  script(t / "sys/usr/bin/umu-run");  // system folder, after PATH
  auto r = command(env, proton_id, game, root, system);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->program, t / "sys/usr/bin/umu-run");
  EXPECT_EQ(r->args, (std::vector<std::string>{game.native()}));
  EXPECT_EQ(r->set_env, (std::map<std::string, std::string>{
                            {"GAMEID", "umu-default"},
                            {"PROTONPATH", fs::canonical(data / "Steam/compatibilitytools.d/GE").native()},
                            {"WINEPREFIX", (root / "proton").native()}}));
  // These two names are removed from the game's environment.
  EXPECT_EQ(r->remove_env, (std::set<std::string>{"PROTON_VERB", "UMU_NO_PROTON"}));
  EXPECT_TRUE(fs::is_directory(root / "proton"));
  EXPECT_FALSE(fs::exists(root / "wine"));

  // umu-run on PATH comes first.
  script(t / "bin/umu-run");
  // A umu-run on PATH wins over one in a system folder.
  EXPECT_EQ(command(env, proton_id, game, root, system)->program, t / "bin/umu-run");

  // Applied over an environment with stale values, each name appears once.
  Environment launcher = env_of(
      {{"WINEPREFIX", "/stale"}, {"GAMEID", "old"}, {"UMU_NO_PROTON", "1"}, {"PROTON_VERB", "run"}, {"KEEP", "yes"}});
  // apply_to overwrites stale values, drops the removed names and leaves other names such as KEEP
  // untouched. envp then lists the result in name order.
  r->apply_to(launcher);
  EXPECT_EQ(launcher.envp(),
            (std::vector<std::string>{"GAMEID=umu-default", "KEEP=yes",
                                      "PROTONPATH=" + fs::canonical(data / "Steam/compatibilitytools.d/GE").native(),
                                      "WINEPREFIX=" + (root / "proton").native()}));
}

// prefix_root accepts several spellings of one UUID (upper case, braces, urn:uuid: and no hyphens)
// and always uses the lower-case hyphenated form. Anything that does not parse as a UUID,
// including path tricks, gives no path.
TEST(CompatibilityPrefix, RootUsesTheParsedId) {
  const fs::path data = "/d";
  const std::string lower = "0f8e5f4c-6c36-4b5e-9a0e-7f1d2c3b4a59";
  for (const char* id : {"0f8e5f4c-6c36-4b5e-9a0e-7f1d2c3b4a59", "0F8E5F4C-6C36-4B5E-9A0E-7F1D2C3B4A59",
                         "{0f8e5f4c-6c36-4b5e-9a0e-7f1d2c3b4a59}", "urn:uuid:0f8e5f4c-6c36-4b5e-9a0e-7f1d2c3b4a59",
                         "0f8e5f4c6c364b5e9a0e7f1d2c3b4a59"})
    EXPECT_EQ(prefix_root(data, id), data / "prefixes" / lower) << id;
  for (const char* id : {"", "../x", "0f8e5f4c-6c36-4b5e-9a0e-7f1d2c3b4a59/..", "game-1"})
    EXPECT_FALSE(prefix_root(data, id).has_value()) << id;
}

TEST(CompatibilityCommandLine, DetectThroughHeadless) {
  zova_test::Headless h;
  fs::path data = h.home() / ".local/share";
  // The quotes in the build name make the answer's JSON escaping part of the check.
  script(data / "Steam/compatibilitytools.d/GE \"9\"/proton");
  std::string line = h.call_raw(R"({"id":1,"cmd":"detect_compatibility"})");
  auto value = launcher_lib::json::parse(line);
  ASSERT_TRUE(value.has_value()) << line;
  const auto& ok = (*value)["ok"];
  ASSERT_TRUE(ok.is_object()) << line;
  // "supported" must be the first key of the answer object.
  EXPECT_EQ(ok.begin().key(), "supported");
  EXPECT_EQ(ok["supported"], true);
  // Wine builds of the machine (if any) come first; the fake Proton build is the last item. Its
  // availability depends on an umu-run of the machine, so only its type is checked.
  ASSERT_FALSE(ok["items"].empty()) << line;
  auto item = ok["items"].back();
  ASSERT_TRUE(item["available"].is_boolean());
  item["available"] = false;
  std::string loc = fs::canonical(data / "Steam/compatibilitytools.d/GE \"9\"").native();
  launcher_lib::json::Value expected = launcher_lib::json::Value::object();
  expected["id"] = "proton:" + loc;
  expected["name"] = "GE \"9\"";
  expected["kind"] = "proton";
  expected["location"] = loc;
  expected["available"] = false;
  // Both values are compared as dumped text, which checks escaping as well as content.
  EXPECT_EQ(*launcher_lib::json::dump(item), *launcher_lib::json::dump(expected));
}

}  // namespace
