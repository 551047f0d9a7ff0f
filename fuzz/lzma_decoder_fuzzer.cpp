// libFuzzer target over our LZMA and LZMA2 decoder, against liblzma's on the same stream. An input
// is six head bytes, then the packed stream:
//   [0] bit 0: LZMA2 (else LZMA); bit 1: LZMA with its size known (else it ends at its end mark);
//       bits 2-4: how many packed bytes our decoder is given at a time (1 to 16 KiB) and bits 5-7
//       how many it may hand out (1 to 2 MiB)
//   [1] LZMA: the lc/lp/pb byte; [2] the dictionary: LZMA 4 KiB << (low 3 bits), LZMA2 its
//       property byte (up to 18: 1.5 MiB)
//   [3..5] LZMA: the size when known (up to 16 MiB)
// Property: the same output from both, or both fail (at most 8 MiB of output is compared; a stream
// of known size that liblzma refuses only for what follows its last byte may pass ours); no
// crash, no read or write out of bounds, and every input ends (the time limit makes a spin a
// finding). Settings liblzma refuses (lc + lp above 4) are decoded by ours alone.
#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "archive/lzma_decoder.hpp"

namespace {

namespace f = launcher_lib::archive::formats;

constexpr std::size_t cap = 8 << 20;

struct Result {
  bool ok = false;
  std::string out;
};

Result ours(const std::uint8_t* in, std::size_t n, bool lzma2, const f::LzmaProperties& props, unsigned char dict_byte,
            std::optional<std::uint64_t> size, std::size_t piece, std::size_t room) {
  Result r;
  f::LzmaDecoder d;
  auto started = lzma2 ? d.start_lzma2(*f::lzma2_dictionary_size(dict_byte), size) : d.start_lzma(props, size);
  if (!started) return r;
  std::size_t at = 0;
  for (;;) {
    std::size_t k = std::min(piece, n - at);
    auto step = d.decode(in + at, k, at + k == n, room);
    if (!step) return r;
    if (step->used > k || step->out.size() > room) __builtin_trap();
    at += step->used;
    r.out.append(reinterpret_cast<const char*>(step->out.data()), step->out.size());
    if (step->ended) break;
    if (r.out.size() >= cap) {
      r.out.resize(cap);
      break;
    }
    // Given input (or its end) and room, every call moves on.
    if (step->used == 0 && step->out.empty() && (k > 0 || at == n)) __builtin_trap();
  }
  r.ok = true;
  return r;
}

Result theirs(const std::uint8_t* in, std::size_t n, bool lzma2, const f::LzmaProperties& props,
              std::optional<std::uint64_t> size) {
  Result r;
  lzma_options_lzma options{};
  options.dict_size = props.dictionary;
  options.lc = props.lc;
  options.lp = props.lp;
  options.pb = props.pb;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma2) {
    filters[0].id = LZMA_FILTER_LZMA2;
    options.lc = 0;
    options.lp = 0;
    options.pb = 0;
  } else if (size) {
    filters[0].id = LZMA_FILTER_LZMA1EXT;
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = static_cast<std::uint32_t>(*size);
    options.ext_size_high = static_cast<std::uint32_t>(*size >> 32);
  }
  lzma_stream z = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&z, filters) != LZMA_OK) return r;
  std::string buf(1 << 20, '\0');
  z.next_in = in;
  z.avail_in = n;
  for (;;) {
    z.next_out = reinterpret_cast<std::uint8_t*>(buf.data());
    z.avail_out = buf.size();
    lzma_ret ret = lzma_code(&z, LZMA_FINISH);
    r.out.append(buf.data(), buf.size() - z.avail_out);
    if (ret == LZMA_STREAM_END) {
      r.ok = true;
      break;
    }
    if (r.out.size() >= cap) {
      r.out.resize(cap);
      r.ok = true;
      break;
    }
    if (ret != LZMA_OK) break;
  }
  lzma_end(&z);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const bool lzma2 = data[0] & 1;
  const bool known = !lzma2 && (data[0] & 2);
  const std::size_t piece = std::size_t{1} << (2 * ((data[0] >> 2) & 7));  // 1 to 16 KiB
  const std::size_t room = std::size_t{1} << (3 * ((data[0] >> 5) & 7));   // 1 to 2 MiB
  f::LzmaProperties props;
  unsigned char dict_byte = 0;
  if (lzma2) {
    dict_byte = static_cast<unsigned char>(std::min(data[2] % 41, 18));
    props.dictionary = *f::lzma2_dictionary_size(dict_byte);
  } else {
    const unsigned char head[5] = {data[1], 0, 0, 0, 0};
    auto p = f::lzma_properties(head);
    if (!p) return 0;
    props = *p;
    props.dictionary = 4096u << (data[2] & 7);
  }
  std::optional<std::uint64_t> unpacked;
  if (known) unpacked = std::uint64_t{data[3]} | std::uint64_t{data[4]} << 8 | std::uint64_t{data[5]} << 16;
  const std::uint8_t* in = data + 6;
  const std::size_t n = size - 6;
  Result a = ours(in, n, lzma2, props, dict_byte, unpacked, piece, room);
  if (!lzma2 && props.lc + props.lp > 4) return 0;  // liblzma takes no such stream
  Result b = theirs(in, n, lzma2, props, unpacked);
  // With its size known, ours ends the stream there (as 7-Zip does); liblzma wants its coder's
  // state finished or an end mark after it too.
  const bool at_size = known && a.ok && !b.ok && b.out.size() == *unpacked && a.out == b.out;
  if (a.ok != b.ok && !at_size) __builtin_trap();
  if (a.ok && a.out != b.out) __builtin_trap();
  return 0;
}
