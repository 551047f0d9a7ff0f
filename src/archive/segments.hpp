// The ranges a plain view of an archive is made of (bytes in memory, ranges of the archive file,
// AES-256-CBC ranges decrypted as they are read, decoded streams), and a view read as one file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archive/crypto.hpp"
#include "archive/reading.hpp"

namespace launcher_lib::archive::formats {

// A key derived when first asked for, on whichever thread asks first.
class LazyKey {
 public:
  explicit LazyKey(std::function<std::optional<crypto::Secret>()> derive) : derive_(std::move(derive)) {}
  // The key; none when its derivation was refused.
  const crypto::Secret* get() {
    std::lock_guard lock(mutex_);
    if (derive_) {
      key_ = derive_();
      derive_ = nullptr;
    }
    return key_ ? &*key_ : nullptr;
  }

 private:
  std::mutex mutex_;
  std::function<std::optional<crypto::Secret>()> derive_;
  std::optional<crypto::Secret> key_;
};

// A range of the plain archive handed to the decoder.
struct ViewSegment {
  enum class Kind { memory, file, aes, decoded } kind = Kind::memory;
  std::string bytes;                  // memory
  std::uint64_t offset = 0;           // file, aes: where the range starts in the archive file
  std::uint64_t length = 0;           // bytes delivered
  std::uint64_t stored = 0;           // aes: ciphertext bytes (a multiple of 16, at least `length`)
  crypto::Secret key;                 // aes
  std::shared_ptr<LazyKey> lazy_key;  // aes: derives `key` when the range is first read
  std::string iv;                     // aes: 16 bytes
  std::size_t stream = 0;             // decoded: the decoder's stream

  // The AES key of the range; none when its derivation was refused.
  const crypto::Secret* aes_key() const { return lazy_key ? lazy_key->get() : &key; }
};

// Plain bytes [pos, pos + n) of an AES-256-CBC range of `stored` bytes starting at `base` with
// `iv`; none when the range is short, unreadable or the key unusable.
std::optional<std::string> decrypt_range(const Source& src, std::uint64_t base, std::uint64_t stored,
                                         const crypto::Secret& key, const std::string& iv, std::uint64_t pos,
                                         std::size_t n);

// Reads a view as one file (decrypting its encrypted ranges).
Source view_source(const Source& file, const std::vector<ViewSegment>& view);

}  // namespace launcher_lib::archive::formats
