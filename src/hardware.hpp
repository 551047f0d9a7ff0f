// Hardware facts for the front end: the processor model, the installed memory and the NVIDIA
// adapters. Every fact is optional; reading never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace launcher_lib::hardware {

using Path = std::filesystem::path;

struct GraphicsAdapter {
  std::string name;
  std::uint32_t memoryMib = 0;
};

struct Hardware {
  std::optional<std::string> cpu;
  std::optional<double> memoryGib;  // null when not finite
  std::vector<GraphicsAdapter> graphics;
};

// Where the facts come from. The command always uses these defaults; tests pass their own
// files and fake tools.
struct HardwareSources {
  Path cpuinfo = "/proc/cpuinfo";
  Path meminfo = "/proc/meminfo";
  std::vector<std::string> tool = {"/usr/bin/timeout", "2s", "/usr/bin/nvidia-smi", "--query-gpu=name,memory.total",
                                   "--format=csv,noheader,nounits"};
  // Our own limit over reading the tool's output and reaping it, whatever the tool does.
  std::chrono::milliseconds deadline{5000};
};

// The value of the first "key: value" line whose key (trimmed) equals `key`, trimmed; none when
// the file cannot be read, is not UTF-8 or has no such line.
std::optional<std::string> system_field(const Path& path, std::string_view key);

// MemTotal's value ("16318580 kB") in GiB; none when it is not a finite number.
std::optional<double> memory_gib(std::string_view mem_total);

// The adapters in the tool's output ("name, memory" lines).
std::vector<GraphicsAdapter> parse_adapters(std::string_view output);

// Runs the tool and answers its adapters; empty unless it exits with status 0 before the
// deadline. At the deadline the tool's process group is killed.
std::vector<GraphicsAdapter> query_adapters(const std::vector<std::string>& argv, std::chrono::milliseconds deadline);

Hardware read_hardware(const HardwareSources& sources = {});

// The command: read_hardware on the pool for blocking work.
std::expected<Hardware, std::string> detect_hardware();

}  // namespace launcher_lib::hardware

namespace launcher_lib::json {
template <>
struct Record<hardware::GraphicsAdapter> {
  using G = hardware::GraphicsAdapter;
  static constexpr std::string_view name = "GraphicsAdapter";
  static constexpr auto fields = std::make_tuple(field<&G::name>("name"), field<&G::memoryMib>("memoryMib"));
};
template <>
struct Record<hardware::Hardware> {
  using H = hardware::Hardware;
  static constexpr std::string_view name = "Hardware";
  static constexpr auto fields =
      std::make_tuple(field<&H::cpu>("cpu"), field<&H::memoryGib>("memoryGib"), field<&H::graphics>("graphics"));
};
}  // namespace launcher_lib::json
