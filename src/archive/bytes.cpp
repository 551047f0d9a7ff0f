/*
 * Computes the CRC-32 of a buffer, folding with carry-less multiplication on x86-64 processors
 * that support it and handing the rest to zlib. `crc32` sends the largest multiple of 16 bytes to
 * `crc32_folded` when there are at least 64 bytes and `can_fold` allows it, then passes the tail
 * to zlib's `crc32`. The folded routine works on the CRC before its final inversion, so the caller
 * inverts on the way in and out. `crc32_combine` passes straight to zlib.
 */
#include "archive/bytes.hpp"

#include <zlib.h>

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace launcher_lib::archive {

namespace {

#if defined(__x86_64__)
__attribute__((target("pclmul,sse4.1"))) inline __m128i load(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}
// x times the constants' two halves, added to the next 16 bytes.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

// The CRC folded 64 bytes at a time with carry-less multiplication (bit-reflected constants:
// x^(4*128+32), x^(4*128-32), x^(128+32), x^(128-32), x^64 mod P, then P and its Barrett
// quotient). Takes and answers the CRC before its final inversion; `n` is at least 64 and a
// multiple of 16.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t crc32_folded(const unsigned char* p, std::size_t n,
                                                                    std::uint32_t crc) {
  alignas(16) static const std::uint64_t k1k2[2] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const std::uint64_t k3k4[2] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const std::uint64_t k5k0[2] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const std::uint64_t poly[2] = {0x01db710641, 0x01f7011641};
  // The incoming CRC is XORed into the low 32 bits of the first 16 bytes, so folding continues
  // from it rather than from zero.
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64;
  n -= 64;
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  // Four independent accumulators, each folded forward by 64 bytes per round.
  for (; n >= 64; p += 64, n -= 64) {
    x1 = fold(x1, k, load(p));
    x2 = fold(x2, k, load(p + 16));
    x3 = fold(x3, k, load(p + 32));
    x4 = fold(x4, k, load(p + 48));
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  // The four lanes merge into one, then any remaining 16-byte blocks are folded one at a time with
  // the same constants.
  x1 = fold(x1, k, x2);
  x1 = fold(x1, k, x3);
  x1 = fold(x1, k, x4);
  for (; n >= 16; p += 16, n -= 16) x1 = fold(x1, k, load(p));
  // 128 bits to 64, then the Barrett reduction to 32.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  __m128i x2r = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2r);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2r = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), x2r);
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2r = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10), low32);
  x1 = _mm_xor_si128(x1, _mm_clmulepi64_si128(x2r, k, 0x00));
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

bool can_fold() {
  // A function-local static, so the CPU is queried once, on the first call.
  static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return supported;
}
#endif

}  // namespace

std::uint32_t crc32(const void* data, std::size_t n, std::uint32_t crc) {
  const auto* p = static_cast<const Bytef*>(data);
#if defined(__x86_64__)
  if (n >= 64 && can_fold()) {
    // For example, n = 100 gives whole = 96, and the last 4 bytes go to zlib.
    std::size_t whole = n & ~std::size_t{15};
    crc = ~crc32_folded(p, whole, ~crc);
    p += whole;
    n -= whole;
  }
#endif
  uLong c = crc;
  while (n > 0) {
    // zlib takes a `uInt` length, so large inputs go in pieces of at most 2^30 bytes.
    auto chunk = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    c = ::crc32(c, p, chunk);
    p += chunk;
    n -= chunk;
  }
  return static_cast<std::uint32_t>(c);
}

std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) {
  return static_cast<std::uint32_t>(::crc32_combine(crc_a, crc_b, static_cast<z_off_t>(length_b)));
}

}  // namespace launcher_lib::archive
