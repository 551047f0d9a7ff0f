// The ciphers and key derivations of encrypted 7z and RAR archives, on OpenSSL's primitives:
// AES-CBC without padding, the 7z SHA-256 key, the RAR 3.x SHA-1 key and IV, the RAR 5
// PBKDF2 key, hash key and password check value, and the ciphers of RAR 1.3 to 2.0. Every secret lives in a `Secret`,
// wiped when it goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace launcher_lib::archive::crypto {

// Bytes wiped from memory on destruction.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string bytes) : bytes_(std::move(bytes)) {}
  Secret(const Secret& o) : bytes_(o.bytes_) {}
  Secret& operator=(const Secret& o);
  ~Secret();
  const std::string& bytes() const { return bytes_; }
  std::string& bytes() { return bytes_; }
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes_.data()); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
};

// UTF-16LE of UTF-8 text, no terminator; code points above U+FFFF become surrogate pairs.
Secret utf16le(std::string_view utf8);

// AES-CBC decryption with no padding, in whole 16-byte blocks.
class CbcDecryptor {
 public:
  CbcDecryptor();
  ~CbcDecryptor();
  CbcDecryptor(const CbcDecryptor&) = delete;
  CbcDecryptor& operator=(const CbcDecryptor&) = delete;
  // `key` of 16 (AES-128) or 32 (AES-256) bytes, 16-byte `iv`.
  bool init(const unsigned char* key, std::size_t key_size, const unsigned char* iv);
  // Restarts the chain with a new IV under the same key.
  bool restart(const unsigned char* iv);
  // `n` a multiple of 16; `in` and `out` may be the same.
  bool decrypt(const unsigned char* in, unsigned char* out, std::size_t n);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// 7z: SHA-256 over 2^cycles rounds of salt, password (UTF-16LE) and the round number; cycles 63
// takes salt and password as the key unhashed.
Secret seven_zip_key(const Secret& password_utf16, std::string_view salt, unsigned cycles);

// RAR 3.x: AES-128 key and IV from the password (UTF-16LE, at most 127 units) and an optional
// 8-byte salt.
struct Rar3Key {
  Secret key;  // 16 bytes
  Secret iv;   // 16 bytes
};
Rar3Key rar3_key(const Secret& password_utf16, std::string_view salt);

// What one RAR 3.x key costs, in rounds of the RAR 5 key derivation (the unit of `KeyBudget`s
// that hold both): 2^18 SHA-1 passes over the password, the salt and a 3-byte counter, about
// 0.3 of a PBKDF2-HMAC-SHA256 round per 64 bytes hashed.
std::uint64_t rar3_key_cost(std::size_t password_utf16_bytes);

// RAR 5: PBKDF2-HMAC-SHA256 of the UTF-8 password over 2^log2_count rounds, the hash key (16
// rounds more) and the 8-byte check value (32 more, folded).
struct Rar5Key {
  Secret key;       // 32 bytes
  Secret hash_key;  // 32 bytes
  Secret check;     // 8 bytes
};
Rar5Key rar5_key(const Secret& password_utf8, std::string_view salt, unsigned log2_count);

// The ciphers of RAR 1.3, 1.5 and 2.0 archives: keyed only by the password (no salt, no check
// value), applied to a member's packed data. RAR 1.3 and 1.5 are byte stream ciphers; RAR 2.0 is
// a 16-byte block cipher whose key moves on with every block.
class OldRarCipher {
 public:
  enum class Kind { rar13, rar15, rar20 };
  OldRarCipher(Kind kind, std::string_view password);
  ~OldRarCipher();
  OldRarCipher(const OldRarCipher&) = delete;
  OldRarCipher& operator=(const OldRarCipher&) = delete;
  Kind kind() const { return kind_; }
  // Bytes that must be decrypted together: 16 for RAR 2.0, 1 else.
  std::size_t block() const { return kind_ == Kind::rar20 ? 16 : 1; }
  // Decrypts in place; `n` a multiple of block().
  void decrypt(unsigned char* data, std::size_t n);
  // Encrypts in place, as an archiver writing such a member would (the tests' archives).
  void encrypt(unsigned char* data, std::size_t n);

 private:
  void crypt20(unsigned char* block, bool decrypt);
  void mix20(const unsigned char* block);
  std::uint32_t subst20(std::uint32_t t) const;

  Kind kind_;
  std::array<std::uint32_t, 4> key_{};      // RAR 1.3: 3 bytes; 1.5: 4 16-bit words; 2.0: 4 words
  std::array<unsigned char, 256> table_{};  // RAR 2.0's substitution
};

// The key-derivation work one archive may ask for: a few times the largest single derivation the
// reader accepts. Keys are cached by (salt, count) by their readers, so only new keys are charged.
inline constexpr const char* key_work_text = "The archive asks for more password key derivations than allowed.";
class KeyBudget {
 public:
  // `largest`: the cost of the largest single derivation, in the reader's own unit (rounds).
  explicit KeyBudget(std::uint64_t largest, std::uint64_t times = 4)
      : left_(largest > UINT64_MAX / times ? UINT64_MAX : largest * times) {}
  // Charges one derivation of `cost`; false (and nothing charged) when it does not fit any more.
  bool spend(std::uint64_t cost);
  bool exhausted() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t left_;
  bool exhausted_ = false;
};

// BLAKE2sp (eight BLAKE2s leaves over interleaved 64-byte blocks, hashed again by a root), the
// 32-byte member hash of RAR 5 archives.
class Blake2sp {
 public:
  Blake2sp();
  ~Blake2sp();
  Blake2sp(const Blake2sp&) = delete;
  Blake2sp& operator=(const Blake2sp&) = delete;
  void update(const void* data, std::size_t n);
  std::array<unsigned char, 32> final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- ZIP ------------------------------------------------------------------------------------------

// The traditional PKWARE cipher (ZipCrypto): three keys moved on by the password, then by every
// plain byte.
class ZipCrypto {
 public:
  explicit ZipCrypto(std::string_view password);
  ~ZipCrypto();
  ZipCrypto(const ZipCrypto&) = delete;
  ZipCrypto& operator=(const ZipCrypto&) = delete;
  // Decrypts in place.
  void decrypt(unsigned char* data, std::size_t n);
  // Encrypts in place, as an archiver writing such an entry would (the tests' archives).
  void encrypt(unsigned char* data, std::size_t n);

 private:
  void update(unsigned char plain);
  std::uint32_t keys_[3];
};

// WinZip AES (AE-1 and AE-2): PBKDF2-HMAC-SHA1 of the password over 1000 rounds gives the AES
// key, the HMAC-SHA1 key (as long as the AES key) and the 2-byte password verifier.
struct WinZipKey {
  Secret key;
  Secret mac_key;
  std::string verifier;  // 2 bytes
};
// `key_bytes` 16, 24 or 32.
WinZipKey winzip_key(std::string_view password, std::string_view salt, std::size_t key_bytes);

// AES in WinZip's counter mode: the 16-byte counter block starts at 1 and counts little-endian;
// the same for both directions.
class WinZipCtr {
 public:
  WinZipCtr();
  ~WinZipCtr();
  WinZipCtr(const WinZipCtr&) = delete;
  WinZipCtr& operator=(const WinZipCtr&) = delete;
  bool init(const Secret& key);
  // Applies the key stream in place, going on from where the last call ended.
  bool apply(unsigned char* data, std::size_t n);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// HMAC-SHA1, fed in pieces.
class HmacSha1 {
 public:
  HmacSha1();
  ~HmacSha1();
  HmacSha1(const HmacSha1&) = delete;
  HmacSha1& operator=(const HmacSha1&) = delete;
  bool init(const Secret& key);
  void update(const void* data, std::size_t n);
  std::array<unsigned char, 20> final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA-256 of `data`.
std::array<unsigned char, 32> sha256(std::string_view data);
// HMAC-SHA256 of `data` under `key`.
std::array<unsigned char, 32> hmac_sha256(const Secret& key, std::string_view data);

}  // namespace launcher_lib::archive::crypto
