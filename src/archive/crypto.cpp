// AES-CBC and the archive key derivations on OpenSSL 3.
#include "archive/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "support/text.hpp"

namespace launcher_lib::archive::crypto {

Secret& Secret::operator=(const Secret& o) {
  if (this != &o) {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_ = o.bytes_;
  }
  return *this;
}

Secret::~Secret() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Secret utf16le(std::string_view utf8) {
  Secret out;
  std::string& s = out.bytes();
  s.reserve(utf8.size() * 2);
  auto unit = [&](std::uint32_t u) {
    s += static_cast<char>(u & 0xFF);
    s += static_cast<char>(u >> 8);
  };
  for (std::size_t i = 0; i < utf8.size();) {
    std::uint32_t cp = support::next_code_point(utf8, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 | (cp >> 10));
      unit(0xDC00 | (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

// ---- AES-CBC -----------------------------------------------------------------------------------

struct CbcDecryptor::State {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = nullptr;
  ~State() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
};

CbcDecryptor::CbcDecryptor() : state_(std::make_unique<State>()) {}
CbcDecryptor::~CbcDecryptor() = default;

bool CbcDecryptor::init(const unsigned char* key, std::size_t key_size, const unsigned char* iv) {
  if (key_size != 16 && key_size != 32) return false;
  EVP_CIPHER_free(state_->cipher);
  state_->cipher = EVP_CIPHER_fetch(nullptr, key_size == 16 ? "AES-128-CBC" : "AES-256-CBC", nullptr);
  if (!state_->cipher || !state_->ctx) return false;
  if (EVP_DecryptInit_ex2(state_->ctx, state_->cipher, key, iv, nullptr) != 1) return false;
  return EVP_CIPHER_CTX_set_padding(state_->ctx, 0) == 1;
}

bool CbcDecryptor::restart(const unsigned char* iv) {
  return EVP_DecryptInit_ex2(state_->ctx, nullptr, nullptr, iv, nullptr) == 1;
}

bool CbcDecryptor::decrypt(const unsigned char* in, unsigned char* out, std::size_t n) {
  if (n % 16 != 0) return false;
  while (n > 0) {
    int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
    int written = 0;
    if (EVP_DecryptUpdate(state_->ctx, out, &written, in, chunk) != 1 || written != chunk) return false;
    in += chunk;
    out += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
  return true;
}

// ---- hashes ------------------------------------------------------------------------------------

namespace {

struct Digest {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  explicit Digest(const EVP_MD* md) { EVP_DigestInit_ex(ctx, md, nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
  void final(unsigned char* out) {
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
  }
  // The digest so far, the running state untouched.
  void peek(unsigned char* out) {
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned int len = 0;
    EVP_MD_CTX_copy_ex(copy, ctx);
    EVP_DigestFinal_ex(copy, out, &len);
    EVP_MD_CTX_free(copy);
  }
};

std::uint32_t rotl1(std::uint32_t v) { return (v << 1) | (v >> 31); }

// RAR 3.x hashed whole 64-byte blocks of its password buffer in place, leaving the block's last 16
// words of the SHA-1 message schedule behind; later rounds hash the changed buffer.
void rar3_overwrite_block(unsigned char* block) {
  std::uint32_t w[80];
  for (int t = 0; t < 16; ++t)
    w[t] = (std::uint32_t(block[4 * t]) << 24) | (std::uint32_t(block[4 * t + 1]) << 16) |
           (std::uint32_t(block[4 * t + 2]) << 8) | block[4 * t + 3];
  for (int t = 16; t < 80; ++t) w[t] = rotl1(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16]);
  for (int t = 0; t < 16; ++t)
    for (int b = 0; b < 4; ++b) block[4 * t + b] = static_cast<unsigned char>(w[64 + t] >> (8 * b));
  OPENSSL_cleanse(w, sizeof w);
}

}  // namespace

std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> out{};
  Digest d(EVP_sha256());
  d.update(data.data(), data.size());
  d.final(out.data());
  return out;
}

std::array<unsigned char, 32> hmac_sha256(const Secret& key, std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

Secret seven_zip_key(const Secret& password, std::string_view salt, unsigned cycles) {
  Secret key(std::string(32, '\0'));
  if (cycles == 63) {
    std::string raw = std::string(salt) + password.bytes();
    std::memcpy(key.bytes().data(), raw.data(), std::min<std::size_t>(32, raw.size()));
    OPENSSL_cleanse(raw.data(), raw.size());
    return key;
  }
  Secret buffer(std::string(salt) + password.bytes() + std::string(8, '\0'));
  std::string& b = buffer.bytes();
  std::size_t counter = b.size() - 8;
  Digest d(EVP_sha256());
  const std::uint64_t rounds = std::uint64_t{1} << cycles;
  for (std::uint64_t r = 0; r < rounds; ++r) {
    for (int i = 0; i < 8; ++i) b[counter + i] = static_cast<char>((r >> (8 * i)) & 0xFF);
    d.update(b.data(), b.size());
  }
  d.final(reinterpret_cast<unsigned char*>(key.bytes().data()));
  return key;
}

Rar3Key rar3_key(const Secret& password, std::string_view salt) {
  // RAR itself reads at most 127 characters of a password.
  Secret raw(password.bytes().substr(0, std::min<std::size_t>(password.size(), 254)) + std::string(salt));
  auto* p = reinterpret_cast<unsigned char*>(raw.bytes().data());
  const std::size_t len = raw.size();
  Rar3Key out{Secret(std::string(16, '\0')), Secret(std::string(16, '\0'))};
  Digest d(EVP_sha1());
  std::uint64_t hashed = 0;
  unsigned char digest[20];
  constexpr std::uint32_t rounds = 0x40000;
  for (std::uint32_t r = 0; r < rounds; ++r) {
    std::size_t j = hashed % 64;
    d.update(p, len);
    if (j + len > 63)
      for (std::size_t i = 64 - j; i + 63 < len; i += 64) rar3_overwrite_block(p + i);
    hashed += len;
    unsigned char counter[3] = {static_cast<unsigned char>(r), static_cast<unsigned char>(r >> 8),
                                static_cast<unsigned char>(r >> 16)};
    d.update(counter, 3);
    hashed += 3;
    if (r % (rounds / 16) == 0) {
      d.peek(digest);
      out.iv.bytes()[r / (rounds / 16)] = static_cast<char>(digest[19]);
    }
  }
  d.final(digest);
  for (int i = 0; i < 16; ++i) out.key.bytes()[i] = static_cast<char>(digest[(i & ~3) + 3 - (i & 3)]);
  OPENSSL_cleanse(digest, sizeof digest);
  return out;
}

Rar5Key rar5_key(const Secret& password, std::string_view salt, unsigned log2_count) {
  Rar5Key out{Secret(std::string(32, '\0')), Secret(std::string(32, '\0')), Secret(std::string(8, '\0'))};
  const int count = 1 << log2_count;
  auto derive = [&](int iterations, unsigned char* result) {
    PKCS5_PBKDF2_HMAC(password.bytes().data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                      EVP_sha256(), 32, result);
  };
  derive(count, reinterpret_cast<unsigned char*>(out.key.bytes().data()));
  derive(count + 16, reinterpret_cast<unsigned char*>(out.hash_key.bytes().data()));
  unsigned char source[32];
  derive(count + 32, source);
  for (int i = 0; i < 32; ++i) out.check.bytes()[i % 8] = static_cast<char>(out.check.bytes()[i % 8] ^ source[i]);
  OPENSSL_cleanse(source, sizeof source);
  return out;
}

}  // namespace launcher_lib::archive::crypto
