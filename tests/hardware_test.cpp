/*
 * Tests hardware detection: reading a keyed field from files shaped like /proc/cpuinfo, turning a
 * MemTotal value into gibibytes, parsing the query tool's name-and-memory lines, running that tool
 * under a deadline, and the detect_hardware command through the headless driver. query_adapters
 * keeps a tool's output only when the tool exits with status 0 and its output reaches its end
 * before the deadline; otherwise it answers an empty list, and in every case it returns within the
 * deadline plus some slack. read_hardware joins the three sources into one Hardware value, whose
 * JSON form the front end reads, with null or an empty list for whatever could not be found.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "hardware.hpp"
#include "headless_driver.hpp"
#include "store_helpers.hpp"
#include "support/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace launcher_lib;
using namespace std::chrono_literals;
using hardware::GraphicsAdapter;
using zova_test::TempDir;
using zova_test::write_text;

// Writes an executable shell script into the temp folder; mode 0755 lets query_adapters run it
// directly.
fs::path script(const TempDir& t, const std::string& name, const std::string& body) {
  fs::path p = t.path() / name;
  write_text(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

// Renders each adapter as [name|MiB], so a whole list compares as one string and an empty list
// gives "".
std::string adapters_text(const std::vector<GraphicsAdapter>& list) {
  std::string out;
  for (const auto& a : list) out += "[" + a.name + "|" + std::to_string(a.memoryMib) + "]";
  return out;
}

TEST(Hardware, SystemField) {
  TempDir t;
  // The key must match exactly, case included, before the first colon of a line, with white space
  // trimmed around key and value; the first match wins.
  struct Case {
    std::string content, key;
    std::optional<std::string> value;
  } cases[] = {
      {"processor\t: 0\nmodel name\t: AMD Ryzen 7 5800X 8-Core Processor\n", "model name",
       "AMD Ryzen 7 5800X 8-Core Processor"},
      {"model name: first\nmodel name: second\n", "model name", "first"},
      {"x: model name: inner\n", "model name", std::nullopt},  // later colons never start a key
      {"url: http://host:80/\n", "url", "http://host:80/"},
      {"MemTotal:  1024 kB\r\nMemFree: 1\r\n", "MemTotal", "1024 kB"},
      {"MemTotal:\r\n", "MemTotal", ""},
      {"model name:", "model name", ""},  // empty value, no line feed at the end
      {"\xe2\x80\x83model name\xc2\xa0: \xe3\x80\x80x\xe2\x80\xa9\n", "model name", "x"},  // Unicode White_Space
      {"Model Name: x\n", "model name", std::nullopt},
      {"model name x\n", "model name", std::nullopt},
      {"model name: ok\n\xff\n", "model name", std::nullopt},  // not UTF-8 anywhere: nothing
      {"", "model name", std::nullopt},
  };
  // Each case gets its own file f0, f1 and so on, and a failure prints the content.
  int i = 0;
  for (const auto& c : cases) {
    fs::path p = t.path() / ("f" + std::to_string(i++));
    write_text(p, c.content);
    EXPECT_EQ(hardware::system_field(p, c.key), c.value) << c.content;
  }
  EXPECT_EQ(hardware::system_field(t.path() / "missing", "x"), std::nullopt);
  // A missing path and a folder both answer nullopt rather than an error.
  EXPECT_EQ(hardware::system_field(t.path(), "x"), std::nullopt);  // a folder
  // /proc files report a size of 0 and must be read to their end.
  auto real = hardware::system_field("/proc/meminfo", "MemTotal");
  ASSERT_TRUE(real);
  EXPECT_TRUE(real->ends_with(" kB")) << *real;
}

TEST(Hardware, MemoryInGibibytes) {
  struct Case {
    std::string value;
    std::optional<double> gib;
  } cases[] = {
      {"1048576 kB", 1.0},
      {"1572864 kB", 1.5},
      {"16318580 kB", 16318580.0 / 1048576.0},
      {"+1048576", 1.0},
      {"1048576.5 kB", 1048576.5 / 1048576.0},
      {"0", 0.0},
      {"1e6", 1e6 / 1048576.0},
      {"1,5 kB", std::nullopt},  // never the locale's separator
      {"N/A", std::nullopt},
      {"", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {"0x10", std::nullopt},
      {"1e999", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = hardware::memory_gib(c.value);
    // Presence is compared first, so the values are compared only when both exist;
    // EXPECT_DOUBLE_EQ allows a few units in the last place.
    EXPECT_EQ(got.has_value(), c.gib.has_value()) << c.value;
    if (got && c.gib) {
      EXPECT_DOUBLE_EQ(*got, *c.gib) << c.value;
    }
  }
  // The value written for the front end is the exact quotient as a number.
  auto value = json::to_value(hardware::Hardware{std::nullopt, hardware::memory_gib("1572864 kB"), {}});
  ASSERT_TRUE(value);
  EXPECT_EQ(*json::dump(*value), R"({"cpu":null,"memoryGib":1.5,"graphics":[]})");
}

TEST(Hardware, ToolOutputLines) {
  struct Case {
    std::string output, adapters;
  } cases[] = {
      {"NVIDIA GeForce RTX 3080, 10240\n", "[NVIDIA GeForce RTX 3080|10240]"},
      {"A, 1\r\nB,2\n  C  ,  +3  \n", "[A|1][B|2][C|3]"},
      {"Name, with, commas, 8192", "[Name, with, commas|8192]"},
      {", 5\n", "[|5]"},
      {"no comma\nX, N/A\nY, -1\nZ, 1.5\nW, 4294967296\nV, ++1\nU,\n", ""},
      {"Max, 4294967295\n", "[Max|4294967295]"},
      {"Bad \xff name, 7\n", "[Bad \xef\xbf\xbd name|7]"},
      {"\xe2\x82, 1\n", "[\xef\xbf\xbd|1]"},  // a cut-off sequence is one replacement
  };
  for (const auto& c : cases) EXPECT_EQ(adapters_text(hardware::parse_adapters(c.output)), c.adapters) << c.output;
}

TEST(Hardware, ToolRunsOnlyCountWhenTheyExitCleanlyInTime) {
  TempDir t;
  // Turns any duration into whole milliseconds for the comparisons below.
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  struct Case {
    std::string name, body, adapters;
    std::chrono::milliseconds deadline;
  } cases[] = {
      {"prints", "echo 'GPU One, 8192'; echo 'GPU Two, 4096'", "[GPU One|8192][GPU Two|4096]", 5000ms},
      {"fails after printing", "echo 'GPU, 1'; exit 1", "", 5000ms},
      {"killed", "echo 'GPU, 1'; kill -9 $$", "", 5000ms},
      {"floods stderr", "head -c 2000000 /dev/zero >&2; echo 'GPU, 2'", "[GPU|2]", 5000ms},
      {"hangs", "echo 'GPU, 1'; exec sleep 30", "", 300ms},
      {"ignores SIGTERM", "trap '' TERM; echo 'GPU, 1'; sleep 30; exit 0", "", 300ms},
      // Exits at once with status 0, but a descendant in its own session keeps stdout open.
      {"leaves a holder",
       "setsid sh -c 'echo $$ > " + (t.path() / "holder.pid").native() + "; exec sleep 30' & echo 'GPU, 1'", "", 300ms},
  };
  for (const auto& c : cases) {
    // Each case rewrites the same script path before it runs.
    fs::path tool = script(t, "tool", c.body);
    auto start = std::chrono::steady_clock::now();
    auto got = hardware::query_adapters({tool.native()}, c.deadline);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(adapters_text(got), c.adapters) << c.name;
    // Even hanging runs must return within the deadline plus 1.5 s.
    EXPECT_LT(ms(took), ms(c.deadline) + 1500) << c.name;
  }
  // The holder started its own session, so it is killed here by the pid it wrote; otherwise it
  // would live on for 30 s.
  zova_test::shell("kill $(cat " + (t.path() / "holder.pid").native() + ")");
  // A tool that cannot be started.
  EXPECT_TRUE(hardware::query_adapters({(t.path() / "absent").native()}, 1000ms).empty());

  // Under the real timeout: a tool that ignores SIGTERM keeps timeout waiting; our deadline ends
  // both, the tool included (it is in timeout's process group).
  fs::path marker = t.path() / "still-running";
  fs::path stubborn = script(t, "stubborn", "trap '' TERM; echo 'GPU, 1'; sleep 1.5; touch " + marker.native());
  auto start = std::chrono::steady_clock::now();
  // timeout sends SIGTERM after 0.2 s and the script ignores it, so the 500 ms deadline must end
  // the run, as the empty result and the 1.4 s bound show.
  auto got = hardware::query_adapters({"/usr/bin/timeout", "0.2s", stubborn.native()}, 500ms);
  EXPECT_TRUE(got.empty());
  EXPECT_LT(ms(std::chrono::steady_clock::now() - start), 1400);
  // Waiting until 2 s after the start runs past the script's 1.5 s sleep; a missing marker proves
  // the script was killed and not just left behind.
  std::this_thread::sleep_until(start + 2s);
  EXPECT_FALSE(fs::exists(marker)) << "the tool outlived the deadline";
  // And a tool that ends in time under timeout counts.
  fs::path quick = script(t, "quick", "echo \"$1, 3\"");
  // The quick script echoes its first argument, so Q shows that arguments placed after the tool
  // path reach it.
  EXPECT_EQ(adapters_text(hardware::query_adapters({"/usr/bin/timeout", "2s", quick.native(), "Q"}, 5000ms)), "[Q|3]");
}

// A descriptor some other thread left open without close-on-exec (libcurl's sockets are) does
// not reach the query tool.
TEST(Hardware, TheQueryToolInheritsNoDescriptorOfOurs) {
  TempDir t;
  // 0 to 2 are already taken, so the new descriptor is 3 or higher.
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  fs::path tool = script(
      t, "tool",
      "if [ -e /proc/$$/fd/" + std::to_string(leaked) + " ]; then echo 'Inherited, 1'; else echo 'Clean, 2'; fi");
  // The script looks for the leaked number among its own /proc descriptors; Clean means the
  // descriptor was closed before the tool started.
  EXPECT_EQ(adapters_text(hardware::query_adapters({tool.native()}, 5000ms)), "[Clean|2]");
  ::close(leaked);
}

TEST(Hardware, ReadsTheGivenSources) {
  TempDir t;
  write_text(t.path() / "cpuinfo",
             "processor\t: 0\nmodel name\t: Test CPU @ 3.00GHz\nprocessor\t: 1\nmodel name\t: Other\n");
  write_text(t.path() / "meminfo", "MemTotal:       33554432 kB\nMemFree: 1 kB\n");
  fs::path tool = script(t, "tool", "echo 'Fake GPU, 12288'");
  // Fields in order: cpuinfo path, meminfo path, tool command, deadline.
  hardware::HardwareSources sources{t.path() / "cpuinfo", t.path() / "meminfo", {tool.native()}, 2000ms};
  auto h = hardware::read_hardware(sources);
  // The first model name wins, and 33554432 / 1048576 gives exactly 32, written as an integer.
  EXPECT_EQ(*json::dump(*json::to_value(h)),
            R"({"cpu":"Test CPU @ 3.00GHz","memoryGib":32,"graphics":[{"name":"Fake GPU","memoryMib":12288}]})");
  // With every source missing, the answer is null, null and an empty list rather than an error.
  hardware::HardwareSources missing{t.path() / "x", t.path() / "y", {(t.path() / "z").native()}, 2000ms};
  EXPECT_EQ(*json::dump(*json::to_value(hardware::read_hardware(missing))),
            R"({"cpu":null,"memoryGib":null,"graphics":[]})");
}

// The shipped command on this machine: the real /proc files and whatever /usr/bin holds.
TEST(Hardware, CommandOnThisMachine) {
  zova_test::Headless h;
  std::string line = h.call_raw(R"({"id":1,"cmd":"detect_hardware"})");
  auto v = json::parse(line);
  ASSERT_TRUE(v) << line;
  const auto& ok = (*v)["ok"];
  ASSERT_TRUE(ok.is_object()) << line;
  // cpu must be the first key, so the answer keeps its field order.
  EXPECT_EQ(ok.begin().key(), "cpu");
  EXPECT_TRUE(ok["cpu"].is_string() || ok["cpu"].is_null());
  EXPECT_TRUE(ok["memoryGib"].is_number());
  EXPECT_TRUE(ok["graphics"].is_array());
  // Without the tool at its fixed path, no adapters can be reported.
  if (!fs::exists("/usr/bin/nvidia-smi")) {
    EXPECT_TRUE(ok["graphics"].empty());
  }
}

// The shipped command with a planted tool at its fixed path and known /proc files, inside a
// private mount namespace (the host's folders stay untouched).
TEST(Hardware, CommandWithAPlantedToolInAPrivateMountNamespace) {
  TempDir t;
  fs::create_directories(t.path() / "bin");
  fs::create_directories(t.path() / "work");
  // The planted tool exits 3 unless given exactly the arguments the command passes, so a wrong
  // command line would report no adapters.
  script(t, "bin/nvidia-smi",
         "[ \"$*\" = '--query-gpu=name,memory.total --format=csv,noheader,nounits' ] || exit 3\n"
         "echo 'NVIDIA GeForce RTX 4090, 24564'\necho 'Tesla, T4, 15360'");
  write_text(t.path() / "cpuinfo", "model name\t: Planted CPU\n");
  write_text(t.path() / "meminfo", "MemTotal:        1572864 kB\n");
  // An overlay puts the planted bin folder over /usr/bin, bind mounts replace the two /proc files,
  // and env -i starts the program with only HOME and XDG_DATA_HOME.
  std::string inner =
      "mount -t overlay overlay -o lowerdir=" + (t.path() / "bin").native() + ":/usr/bin /usr/bin && mount --bind " +
      (t.path() / "cpuinfo").native() + " /proc/cpuinfo && mount --bind " + (t.path() / "meminfo").native() +
      " /proc/meminfo && echo '{\"id\":1,\"cmd\":\"detect_hardware\"}' | env -i HOME=" + t.path().native() +
      " XDG_DATA_HOME=" + t.path().native() + " " + ZOVA_HEADLESS_PATH;
  int status = 0;
  std::string out =
      zova_test::shell("unshare -m --propagation private sh -c " + zova_test::quoted(inner) + " 2>&1", &status);
  // When unshare or mount is refused, the status is nonzero and no answer line exists, so the test
  // is skipped rather than failed.
  if (status != 0 && out.find("{\"id\":1") == std::string::npos)
    GTEST_SKIP() << "no private mount namespace here: " << out;
  // The second adapter keeps its inner comma in the name because lines are split at the last
  // comma.
  EXPECT_EQ(
      out,
      R"({"id":1,"ok":{"cpu":"Planted CPU","memoryGib":1.5,"graphics":[{"name":"NVIDIA GeForce RTX 4090","memoryMib":24564},{"name":"Tesla, T4","memoryMib":15360}]}})"
      "\n");
  // Afterwards the host's /usr/bin must not hold the planted script.
  EXPECT_FALSE(fs::exists("/usr/bin/nvidia-smi") &&
               zova_test::read_text("/usr/bin/nvidia-smi").find("RTX 4090") != std::string::npos);
}

}  // namespace
