// libFuzzer target over the ZIP entry decoders of our own: the Deflate64 decoder alone, and one
// entry's data decrypted (ZipCrypto, WinZip AES with the password "pass"), decoded and checked.
// An input is ten head bytes, then the entry's packed data as it lies in the archive:
//   [0] the method: its low 3 bits pick Store, Deflate, Deflate64, BZip2, LZMA, Zstandard, XZ or
//       PPMd; 0x80 set: the Deflate64 decoder alone over the packed data (0x40: plain Deflate)
//   [1] the encryption: low 2 bits none, ZipCrypto, WinZip AES (key strength from bits 2-3,
//       1 to 3); 0x10: AE-2 (no CRC); 0x20: the entry streamed (ZipCrypto checks the time)
//   [2..5] the declared size (cut to 1 MiB), [6..9] the CRC-32.
// Property: no crash, no read or write out of bounds, and every input ends (a time limit per
// input makes a spin a finding).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "archive/deflate64.hpp"
#include "archive/zip_decoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace f = launcher_lib::archive::formats;
  if (size < 10) return 0;
  auto le32 = [&](std::size_t at) {
    return std::uint32_t(data[at]) | std::uint32_t(data[at + 1]) << 8 | std::uint32_t(data[at + 2]) << 16 |
           std::uint32_t(data[at + 3]) << 24;
  };
  const std::string packed(reinterpret_cast<const char*>(data + 10), size - 10);
  if (data[0] & 0x80) {
    f::Deflate64Decoder decoder((data[0] & 0x40) ? f::Deflate64Decoder::Variant::deflate
                                                 : f::Deflate64Decoder::Variant::deflate64);
    std::size_t at = 0;
    decoder.start([&](void* out, std::size_t n) -> std::expected<std::size_t, std::string> {
      n = std::min({n, packed.size() - at, std::size_t{1} + at % 4099});
      std::memcpy(out, packed.data() + at, n);
      at += n;
      return n;
    });
    std::uint64_t total = 0;
    for (;;) {
      auto b = decoder.next();
      if (!b || !*b) break;
      total += (*b)->size();
      if (total > (std::uint64_t{64} << 20)) __builtin_trap();  // far more than any input can give
    }
    return 0;
  }
  static const unsigned methods[] = {0, 8, 9, 12, 14, 93, 95, 98};
  f::ZipRecord r;
  r.raw_name = "x";
  r.name_length = 1;
  r.size = le32(2) & 0xFFFFF;
  r.crc = le32(6);
  unsigned method = methods[data[0] & 7];
  r.method = method;
  unsigned cipher = data[1] & 3;
  if (cipher != 0) {
    r.encrypted = true;
    r.flags = 1;
  }
  if (data[1] & 0x20) r.flags |= 8;
  r.mod_time = static_cast<std::uint16_t>(r.crc >> 8);
  if (cipher >= 2) {
    r.method = 99;
    r.aes_version = (data[1] & 0x10) ? 2 : 1;
    r.aes_strength = std::clamp((data[1] >> 2) & 3, 1, 3);
    r.aes_method = method;
  }
  // The archive: a local header of ours, then the packed data.
  std::string archive = "PK\3\4";
  archive.append(22, '\0');                       // versions, flags, method, time, CRC, sizes
  archive.append({'\1', '\0', '\0', '\0', 'x'});  // a name of one byte, no extra field
  archive += packed;
  r.packed = packed.size();
  f::Source src = f::memory_source(archive);
  auto decoder = f::ZipEntryDecoder::open(src, r, std::string("pass"));
  if (!decoder) return 0;
  std::uint64_t total = 0;
  for (;;) {
    auto b = (*decoder)->next();
    if (!b || !*b) break;
    total += (*b)->size();
    if (total > r.size) break;  // as the writer stops one byte past the declared size
  }
  return 0;
}
