// The ranges of plain views, and a view read as one file.
#include "archive/segments.hpp"

#include <algorithm>
#include <cstring>

namespace launcher_lib::archive::formats {

std::optional<std::string> decrypt_range(const Source& src, std::uint64_t base, std::uint64_t stored,
                                         const crypto::Secret& key, const std::string& iv, std::uint64_t pos,
                                         std::size_t n) {
  // CBC decrypts whole 16-byte blocks, so `pos` is rounded down and `pos + n` rounded up to block
  // bounds; pos 20 and n 5 give the blocks [16, 32).
  std::uint64_t first = pos & ~std::uint64_t{15};
  std::uint64_t last = (pos + n + 15) & ~std::uint64_t{15};
  // A range that would reach past the stored ciphertext is refused rather than read beyond it.
  if (last > stored) return std::nullopt;
  std::string cipher(static_cast<std::size_t>(last - first), '\0');
  unsigned char chain[16];
  // Block 0 chains from the IV, and any later block chains from the ciphertext block just before
  // it, read from the file. A read can therefore start mid-range without decrypting from the
  // range's start.
  if (first == 0) std::memcpy(chain, iv.data(), 16);
  else if (!src.read_exact(base + first - 16, chain, 16)) return std::nullopt;
  if (!src.read_exact(base + first, cipher.data(), cipher.size())) return std::nullopt;
  crypto::CbcDecryptor d;
  auto* c = reinterpret_cast<unsigned char*>(cipher.data());
  if (!d.init(key.data(), key.size(), chain) || !d.decrypt(c, c, cipher.size())) return std::nullopt;
  // Trims the decrypted blocks to the bytes asked for; with pos 20 the plain bytes start 4 into
  // `cipher`.
  return cipher.substr(static_cast<std::size_t>(pos - first), n);
}

// `starts` holds each segment's offset within the joined view; lengths 32, 100 and 8 give starts
// 0, 32 and 132 and size 140. The lambda captures `view` by reference, so the vector must outlive
// the returned source, while `file` and `starts` are copied.
Source view_source(const Source& file, const std::vector<ViewSegment>& view) {
  std::vector<std::uint64_t> starts;
  std::uint64_t size = 0;
  for (const auto& s : view) {
    starts.push_back(size);
    size += s.length;
  }
  return Source{[file, &view, starts](std::uint64_t offset, void* out, std::size_t n) {
                  auto* o = static_cast<char*>(out);
                  while (n > 0) {
                    // upper_bound finds the first segment starting after `offset`, and the one
                    // before it holds `offset`. A zero-length segment shares its start with the
                    // next one, so it is passed over.
                    auto it = std::upper_bound(starts.begin(), starts.end(), offset);
                    if (it == starts.begin()) return false;
                    std::size_t i = static_cast<std::size_t>(it - starts.begin() - 1);
                    const ViewSegment& s = view[i];
                    std::uint64_t within = offset - starts[i];
                    // An offset at or past the end of the last segment fails here.
                    if (within >= s.length) return false;
                    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, s.length - within));
                    if (s.kind == ViewSegment::Kind::memory) {
                      std::memcpy(o, s.bytes.data() + within, take);
                    } else if (s.kind == ViewSegment::Kind::file) {
                      if (!file.read_exact(s.offset + within, o, take)) return false;
                    } else {
                      // The range's key is derived on its first read, and a refused derivation
                      // fails the read.
                      const crypto::Secret* key = s.aes_key();
                      if (!key) return false;
                      auto plain = decrypt_range(file, s.offset, s.stored, *key, s.iv, within, take);
                      if (!plain) return false;
                      std::memcpy(o, plain->data(), take);
                    }
                    o += take;
                    n -= take;
                    offset += take;
                  }
                  return true;
                },
                size};
}

}  // namespace launcher_lib::archive::formats
