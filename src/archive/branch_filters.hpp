// Branch converters and byte filters that archivers put before a compressor (x86, PowerPC, IA-64,
// ARM, ARM-Thumb, ARM64, SPARC, RISC-V, Delta, byte swaps), undone on a decoded stream as it
// passes. liblzma's filters where it has them; RISC-V and the swaps are ours.
#pragma once

#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace launcher_lib::archive::formats {

enum class BranchKind { x86, powerpc, ia64, arm, armthumb, arm64, sparc, riscv, delta, swap2, swap4 };

struct FilterParams {
  BranchKind kind = BranchKind::x86;
  unsigned distance = 1;    // delta: 1 to 256
  std::uint32_t start = 0;  // branch converters: the stream position of the first byte
};

// liblzma's filter id for the kinds it has.
std::optional<lzma_vli> lzma_filter_of(BranchKind kind);
// Whether a stream cut at a multiple of 16 bytes can be undone piece by piece, each piece from
// its own start: the converter looks at aligned instructions of fixed length only.
bool cuts_at_16(BranchKind kind);

// A pull source of bytes: `read` puts up to `n` bytes into `out` and answers how many, 0 only at
// its end; a failure is a text. Every call either gives bytes, ends or fails.
class ByteStage {
 public:
  virtual ~ByteStage() = default;
  virtual std::expected<std::size_t, std::string> read(std::uint8_t* out, std::size_t n) = 0;
};

// The stage that undoes `params` on what `input` gives.
std::unique_ptr<ByteStage> filter_stage(const FilterParams& params, std::unique_ptr<ByteStage> input);

// Our own in-place converters, for the fuzz target and the stage above: `convert` undoes
// buf[0, n) and answers how many leading bytes are final; the rest (fewer than 8) waits for more
// bytes, or, with `last`, passes as it is.
class InPlaceFilter {
 public:
  virtual ~InPlaceFilter() = default;
  virtual std::size_t convert(std::uint8_t* buf, std::size_t n, bool last) = 0;
};
// None for the kinds liblzma undoes.
std::unique_ptr<InPlaceFilter> own_filter(const FilterParams& params);

}  // namespace launcher_lib::archive::formats
