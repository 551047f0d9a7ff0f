// AES-CBC and the archive key derivations on OpenSSL 3.
#include "archive/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/text.hpp"

namespace launcher_lib::archive::crypto {

// Wipes the old bytes before taking the copy, so the previous contents do not linger; the
// self-check matters because cleansing first would otherwise erase the source it is about to copy.
Secret& Secret::operator=(const Secret& o) {
  if (this != &o) {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_ = o.bytes_;
  }
  return *this;
}

// The bytes are cleansed on destruction, so a Secret's contents do not outlive it in freed memory.
Secret::~Secret() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// Each code point becomes one or two 16-bit units, low byte first. For example U+1F600 minus
// 0x10000 is 0xF600, giving units 0xD83D (0xD800 | 0x3D) and 0xDE00 (0xDC00 | 0x200), written as
// bytes 3D D8 00 DE.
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

// Only 16- and 32-byte keys are accepted; any other size returns false without touching the
// context.
bool CbcDecryptor::init(const unsigned char* key, std::size_t key_size, const unsigned char* iv) {
  if (key_size != 16 && key_size != 32) return false;
  // Freeing the previous cipher first lets init be called again on the same decryptor without
  // leaking the old fetch.
  EVP_CIPHER_free(state_->cipher);
  state_->cipher = EVP_CIPHER_fetch(nullptr, key_size == 16 ? "AES-128-CBC" : "AES-256-CBC", nullptr);
  if (!state_->cipher || !state_->ctx) return false;
  if (EVP_DecryptInit_ex2(state_->ctx, state_->cipher, key, iv, nullptr) != 1) return false;
  // With padding off, every update call returns all the bytes it was given, which is what the
  // written == chunk check in decrypt relies on.
  return EVP_CIPHER_CTX_set_padding(state_->ctx, 0) == 1;
}

// A null cipher and key keep the ones set by init, so only the IV and the CBC chaining restart.
bool CbcDecryptor::restart(const unsigned char* iv) {
  return EVP_DecryptInit_ex2(state_->ctx, nullptr, nullptr, iv, nullptr) == 1;
}

// The CBC chain carries over between calls, so one stream may be decrypted across several calls of
// any multiple of 16 bytes.
bool CbcDecryptor::decrypt(const unsigned char* in, unsigned char* out, std::size_t n) {
  if (n % 16 != 0) return false;
  while (n > 0) {
    // EVP_DecryptUpdate takes an int length, so input is fed in pieces of at most 2^30 bytes; that
    // size is a multiple of 16, so every piece stays block-aligned.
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

// Owns one OpenSSL digest context for the hashes below; it cannot be copied, because two owners
// would free the context twice.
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
    // Finishing a copy of the context returns the digest so far, while the original can keep
    // taking data.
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
  // The 16 words are read big-endian and the schedule is expanded to all 80 words. Only words 64
  // to 79 are written back, each little-endian.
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

// One-shot SHA-256 of data.
std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> out{};
  Digest d(EVP_sha256());
  d.update(data.data(), data.size());
  d.final(out.data());
  return out;
}

// The key length is passed as an int, as HMAC() takes it.
std::array<unsigned char, 32> hmac_sha256(const Secret& key, std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

// The key is always 32 bytes. With cycles 63, no hashing is done: salt then password are copied
// raw, cut at 32 bytes and zero-padded past their end.
Secret seven_zip_key(const Secret& password, std::string_view salt, unsigned cycles) {
  Secret key(std::string(32, '\0'));
  if (cycles == 63) {
    std::string raw = std::string(salt) + password.bytes();
    std::memcpy(key.bytes().data(), raw.data(), std::min<std::size_t>(32, raw.size()));
    OPENSSL_cleanse(raw.data(), raw.size());
    return key;
  }
  // The hashed buffer is salt, password and an 8-byte round counter. It is held in a Secret, so it
  // is wiped when it goes out of scope.
  Secret buffer(std::string(salt) + password.bytes() + std::string(8, '\0'));
  std::string& b = buffer.bytes();
  std::size_t counter = b.size() - 8;
  Digest d(EVP_sha256());
  // The round count is 2^cycles; cycles 19, for example, hashes the buffer 524288 times into one
  // running SHA-256.
  const std::uint64_t rounds = std::uint64_t{1} << cycles;
  for (std::uint64_t r = 0; r < rounds; ++r) {
    // The round number is written little-endian into the trailing 8 bytes before each pass, so
    // each pass hashes a different buffer.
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
  // 254 bytes of UTF-16LE are 127 units, so len is at most 254 plus the salt's length.
  const std::size_t len = raw.size();
  Rar3Key out{Secret(std::string(16, '\0')), Secret(std::string(16, '\0'))};
  Digest d(EVP_sha1());
  std::uint64_t hashed = 0;
  unsigned char digest[20];
  constexpr std::uint32_t rounds = 0x40000;
  for (std::uint32_t r = 0; r < rounds; ++r) {
    // j is where this round's password copy starts within the current 64-byte SHA-1 block, counted
    // over all bytes hashed so far, including the 3 counter bytes of each round.
    std::size_t j = hashed % 64;
    d.update(p, len);
    // The buffer is hashed first, then altered. Only when it runs past the end of the current
    // SHA-1 block is anything changed. Starting at offset 64 - j, where the next block begins,
    // each full 64-byte block lying wholly inside the buffer is overwritten, so the following
    // rounds hash different bytes.
    if (j + len > 63)
      for (std::size_t i = 64 - j; i + 63 < len; i += 64) rar3_overwrite_block(p + i);
    hashed += len;
    // The 24-bit round number is appended little-endian after each copy of the buffer.
    unsigned char counter[3] = {static_cast<unsigned char>(r), static_cast<unsigned char>(r >> 8),
                                static_cast<unsigned char>(r >> 16)};
    d.update(counter, 3);
    hashed += 3;
    // For r = 0, 0x4000, 0x8000 and so on, 16 times in all, the last byte of the digest so far
    // becomes IV byte r / 0x4000.
    if (r % (rounds / 16) == 0) {
      d.peek(digest);
      out.iv.bytes()[r / (rounds / 16)] = static_cast<char>(digest[19]);
    }
  }
  d.final(digest);
  // The key is the first 16 digest bytes with each 4-byte group reversed: key bytes 0 to 3 are
  // digest bytes 3, 2, 1, 0, and key byte 4 is digest byte 7.
  for (int i = 0; i < 16; ++i) out.key.bytes()[i] = static_cast<char>(digest[(i & ~3) + 3 - (i & 3)]);
  OPENSSL_cleanse(digest, sizeof digest);
  return out;
}

Rar5Key rar5_key(const Secret& password, std::string_view salt, unsigned log2_count) {
  // One PBKDF2-HMAC-SHA256 chain (a single output block) read at three points: the key after
  // 2^n rounds, the hash key 16 rounds later and the check value's source 16 more.
  Rar5Key out{Secret(std::string(32, '\0')), Secret(std::string(32, '\0')), Secret(std::string(8, '\0'))};
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0), OSSL_PARAM_construct_end()};
  static const unsigned char empty_key = 0;
  // A key of length 0 is still passed with a non-null pointer, because EVP_MAC_init with a null
  // key keeps the previous key instead of setting an empty one.
  const unsigned char* key = password.size() ? password.data() : &empty_key;
  unsigned char u[32], t[32];
  std::size_t len = 0;
  const unsigned char block_index[4] = {0, 0, 0, 1};
  if (ctx && EVP_MAC_init(ctx, key, password.size(), params) == 1) {
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
    EVP_MAC_update(ctx, block_index, 4);
    EVP_MAC_final(ctx, u, &len, sizeof u);
    // t holds the XOR of U1..Ui as the loop advances, so at i == count it equals PBKDF2's first
    // output block after count iterations.
    std::memcpy(t, u, 32);
    // With log2_count 15, for example, the key is taken at i = 32768, the hash key at 32784 and
    // the check source at 32800.
    const std::uint64_t count = std::uint64_t{1} << log2_count;
    for (std::uint64_t i = 1;; ++i) {
      if (i == count) std::memcpy(out.key.bytes().data(), t, 32);
      if (i == count + 16) std::memcpy(out.hash_key.bytes().data(), t, 32);
      if (i == count + 32) break;
      // A null key reinitialises the context with the same password key for the next HMAC in the
      // chain.
      EVP_MAC_init(ctx, nullptr, 0, nullptr);
      EVP_MAC_update(ctx, u, 32);
      EVP_MAC_final(ctx, u, &len, sizeof u);
      for (int k = 0; k < 32; ++k) t[k] ^= u[k];
    }
    // The 32 bytes are folded into 8: check byte k is t[k] ^ t[k+8] ^ t[k+16] ^ t[k+24].
    for (int i = 0; i < 32; ++i) out.check.bytes()[i % 8] = static_cast<char>(out.check.bytes()[i % 8] ^ t[i]);
  }
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(t, sizeof t);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

// An estimate in the same units KeyBudget spends, taken before rar3_key runs. A 10-byte password
// gives 10 + 8 + 3 = 21, and (262144 * 21 * 3 + 639) / 640 = 25805. The + 639 rounds the division
// up.
std::uint64_t rar3_key_cost(std::size_t password_utf16_bytes) {
  // The 3 matches the round counter that rar3_key appends after each copy of the buffer; the
  // length is capped at 254 as there.
  std::uint64_t hashed = std::min<std::size_t>(password_utf16_bytes, 254) + 8 + 3;
  return (std::uint64_t{0x40000} * hashed * 3 + 639) / 640;
}

// ---- RAR 1.3, 1.5 and 2.0 ciphers --------------------------------------------------------------

namespace {

// The CRC-32 table (reflected, polynomial 0xEDB88320) the old RAR ciphers mix their keys with.
const std::array<std::uint32_t, 256>& crc_table() {
  // A function-local static is built once, on first use, and C++ makes that first build
  // thread-safe.
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// RAR 2.0's initial substitution, a permutation of the byte values.
constexpr std::array<unsigned char, 256> rar20_substitution = {
    215, 19,  149, 35,  73,  197, 192, 205, 249, 28,  16,  119, 48,  221, 2,   42,  232, 1,   177, 233, 14,  88,
    219, 25,  223, 195, 244, 90,  87,  239, 153, 137, 255, 199, 147, 70,  92,  66,  246, 13,  216, 40,  62,  29,
    217, 230, 86,  6,   71,  24,  171, 196, 101, 113, 218, 123, 93,  91,  163, 178, 202, 67,  44,  235, 107, 250,
    75,  234, 49,  167, 125, 211, 83,  114, 157, 144, 32,  193, 143, 36,  158, 124, 247, 187, 89,  214, 141, 47,
    121, 228, 61,  130, 213, 194, 174, 251, 97,  110, 54,  229, 115, 57,  152, 94,  105, 243, 212, 55,  209, 245,
    63,  11,  164, 200, 31,  156, 81,  176, 227, 21,  76,  99,  139, 188, 127, 17,  248, 51,  207, 120, 189, 210,
    8,   226, 41,  72,  183, 203, 135, 165, 166, 60,  98,  7,   122, 38,  155, 170, 69,  172, 252, 238, 39,  134,
    59,  128, 236, 27,  240, 80,  131, 3,   85,  206, 145, 79,  154, 142, 159, 220, 201, 133, 74,  64,  20,  129,
    224, 185, 138, 103, 173, 182, 43,  34,  254, 82,  198, 151, 231, 180, 58,  10,  118, 26,  102, 12,  50,  132,
    22,  191, 136, 111, 162, 179, 45,  4,   148, 108, 161, 56,  78,  126, 242, 222, 15,  175, 146, 23,  33,  241,
    181, 190, 77,  225, 0,   46,  169, 186, 68,  95,  237, 65,  53,  208, 253, 168, 9,   18,  100, 52,  116, 184,
    160, 96,  109, 37,  30,  106, 140, 104, 150, 5,   204, 117, 112, 84};

// Used only with n of 11 and 17 here.
std::uint32_t rotl32(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
std::uint32_t load_le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void store_le32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The old ciphers take at most 127 bytes of the password, as RAR itself does.
constexpr std::size_t old_password_bytes = 127;

}  // namespace

OldRarCipher::OldRarCipher(Kind kind, std::string_view password) : kind_(kind) {
  // The length limit is applied before any key setup, so every Kind sees the same truncated
  // password.
  password = password.substr(0, std::min(password.size(), old_password_bytes));
  const auto& crc = crc_table();
  switch (kind) {
    case Kind::rar13:
      for (unsigned char p : password) {
        key_[0] = (key_[0] + p) & 0xFF;
        key_[1] = (key_[1] ^ p) & 0xFF;
        key_[2] = (key_[2] + p) & 0xFF;
        // Rotates key_[2] left by one within 8 bits: 0x81 becomes 0x03.
        key_[2] = ((key_[2] << 1) | (key_[2] >> 7)) & 0xFF;
      }
      break;
    case Kind::rar15: {
      std::uint32_t sum = 0xFFFFFFFFu;  // the CRC register, not inverted at the end
      for (unsigned char p : password) sum = crc[(sum ^ p) & 0xFF] ^ (sum >> 8);
      key_[0] = sum & 0xFFFF;
      key_[1] = sum >> 16;
      for (unsigned char p : password) {
        // Both words run through every password byte with its CRC table entry, one XOR-mixed and
        // one summed, kept to 16 bits.
        key_[2] = (key_[2] ^ p ^ crc[p]) & 0xFFFF;
        key_[3] = (key_[3] + p + (crc[p] >> 16)) & 0xFFFF;
      }
      break;
    }
    case Kind::rar20: {
      key_ = {0xD3A3B879u, 0x3F6D12F7u, 0x7515A235u, 0xA4E7F123u};
      table_ = rar20_substitution;
      // The password's bytes shuffle the table, two at a time (a lone last byte pairs with 0).
      auto byte_at = [&](std::size_t i) -> unsigned { return i < password.size() ? (unsigned char)password[i] : 0; };
      // For each of 256 passes j and each byte pair starting at i, two table indices come from CRC
      // low bytes. Entries are swapped, stepping n1 forward, until n1 reaches n2; when they start
      // equal, nothing moves. At most 255 steps are needed, as n1 wraps at 256.
      for (unsigned j = 0; j < 256; ++j)
        for (std::size_t i = 0; i < password.size(); i += 2) {
          unsigned n1 = crc[(byte_at(i) - j) & 0xFF] & 0xFF;
          unsigned n2 = crc[(byte_at(i + 1) + j) & 0xFF] & 0xFF;
          for (unsigned k = 1; n1 != n2; n1 = (n1 + 1) & 0xFF, ++k) std::swap(table_[n1], table_[(n1 + i + k) & 0xFF]);
        }
      // Then its 16-byte blocks, zero padded, pass through the cipher to move the key.
      std::array<unsigned char, 16 * 8> padded{};
      // The 128-byte buffer holds the whole truncated password, at most 127 bytes. Each 16-byte
      // block is encrypted only for its effect on key_ through mix20; the encrypted bytes are then
      // wiped.
      std::memcpy(padded.data(), password.data(), password.size());
      for (std::size_t i = 0; i < password.size(); i += 16) crypt20(padded.data() + i, false);
      OPENSSL_cleanse(padded.data(), padded.size());
      break;
    }
  }
}

// Both the key words and the shuffled table come from the password, so both are wiped.
OldRarCipher::~OldRarCipher() {
  OPENSSL_cleanse(key_.data(), sizeof key_);
  OPENSSL_cleanse(table_.data(), table_.size());
}

// Passes each of t's four bytes through table_, in place.
std::uint32_t OldRarCipher::subst20(std::uint32_t t) const {
  return std::uint32_t(table_[t & 0xFF]) | std::uint32_t(table_[(t >> 8) & 0xFF]) << 8 |
         std::uint32_t(table_[(t >> 16) & 0xFF]) << 16 | std::uint32_t(table_[t >> 24]) << 24;
}

void OldRarCipher::mix20(const unsigned char* block) {
  const auto& crc = crc_table();
  // key_[w] takes the CRC entries of bytes w, w+4, w+8 and w+12 of the block.
  for (int i = 0; i < 16; i += 4)
    for (int w = 0; w < 4; ++w) key_[w] ^= crc[block[i + w]];
}

// One Feistel-like network of 32 rounds; decryption runs the rounds backwards. The key then moves
// on with the block's ciphertext.
void OldRarCipher::crypt20(unsigned char* block, bool decrypt) {
  std::array<unsigned char, 16> cipher;
  // Decryption overwrites the block in place, but the key must move on with the ciphertext; that
  // is the input here, so it is saved first. Encryption mixes its output instead.
  if (decrypt) std::memcpy(cipher.data(), block, 16);
  std::uint32_t a = load_le32(block) ^ key_[0], b = load_le32(block + 4) ^ key_[1];
  std::uint32_t c = load_le32(block + 8) ^ key_[2], d = load_le32(block + 12) ^ key_[3];
  for (int i = 0; i < 32; ++i) {
    // Decryption uses the round keys in reverse order, 31 - i, to undo encryption's rounds.
    std::uint32_t k = key_[(decrypt ? 31 - i : i) & 3];
    std::uint32_t ta = a ^ subst20((c + rotl32(d, 11)) ^ k);
    std::uint32_t tb = b ^ subst20((d ^ rotl32(c, 17)) + k);
    a = c, b = d, c = ta, d = tb;
  }
  // The halves come out swapped (c, d, then a, b) and whitened again with the same four key words.
  store_le32(block, c ^ key_[0]);
  store_le32(block + 4, d ^ key_[1]);
  store_le32(block + 8, a ^ key_[2]);
  store_le32(block + 12, b ^ key_[3]);
  mix20(decrypt ? cipher.data() : block);
}

// In every Kind, the key state advances with each byte or block, so the data must be processed in
// order.
void OldRarCipher::encrypt(unsigned char* data, std::size_t n) {
  switch (kind_) {
    case Kind::rar13:
      for (std::size_t i = 0; i < n; ++i) {
        key_[1] = (key_[1] + key_[2]) & 0xFF;
        key_[0] = (key_[0] + key_[1]) & 0xFF;
        data[i] = static_cast<unsigned char>(data[i] + key_[0]);
      }
      break;
    case Kind::rar15: decrypt(data, n); break;  // a keystream: the same both ways
    case Kind::rar20:
      // Only whole 16-byte blocks are processed; any shorter tail is left unchanged.
      for (std::size_t i = 0; i + 16 <= n; i += 16) crypt20(data + i, false);
      break;
  }
}

void OldRarCipher::decrypt(unsigned char* data, std::size_t n) {
  const auto& crc = crc_table();
  switch (kind_) {
    case Kind::rar13:
      for (std::size_t i = 0; i < n; ++i) {
        key_[1] = (key_[1] + key_[2]) & 0xFF;
        key_[0] = (key_[0] + key_[1]) & 0xFF;
        // The inverse of encrypt's step for rar13: the same key update, with key_[0] subtracted
        // instead of added.
        data[i] = static_cast<unsigned char>(data[i] - key_[0]);
      }
      break;
    case Kind::rar15:
      for (std::size_t i = 0; i < n; ++i) {
        key_[0] = (key_[0] + 0x1234) & 0xFFFF;
        // Bits 1 to 8 of key_[0] select the CRC entry, an index from 0 to 255.
        std::uint32_t mixed = crc[(key_[0] & 0x1FE) >> 1];
        key_[1] = (key_[1] ^ mixed) & 0xFFFF;
        key_[2] = (key_[2] - (mixed >> 16)) & 0xFFFF;
        key_[0] ^= key_[2];
        // Rotates a 16-bit value right by one: 0x0001 becomes 0x8000.
        auto ror16 = [](std::uint32_t v) { return ((v >> 1) | (v << 15)) & 0xFFFF; };
        key_[3] = ror16(key_[3]) ^ key_[1];
        key_[3] = ror16(key_[3]);
        key_[0] ^= key_[3];
        // Each data byte is XORed with the high byte of the updated key_[0].
        data[i] ^= static_cast<unsigned char>(key_[0] >> 8);
      }
      break;
    case Kind::rar20:
      for (std::size_t i = 0; i + 16 <= n; i += 16) crypt20(data + i, true);
      break;
  }
}

// ---- the key budget -----------------------------------------------------------------------------

bool KeyBudget::spend(std::uint64_t cost) {
  // All checks and spending happen under the mutex, so concurrent callers cannot overspend the
  // budget.
  std::lock_guard lock(mutex_);
  // A refused cost spends nothing, and exhausted_ then stays set even if later, smaller costs
  // succeed. For example, with 100 left, 120 is refused, and 50 still succeeds afterwards.
  if (cost > left_) {
    exhausted_ = true;
    return false;
  }
  left_ -= cost;
  return true;
}

bool KeyBudget::exhausted() const {
  std::lock_guard lock(mutex_);
  return exhausted_;
}

// ---- BLAKE2sp ----------------------------------------------------------------------------------

namespace {

constexpr std::uint32_t blake2s_iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::uint8_t blake2s_sigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

std::uint32_t rotr(std::uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

// One BLAKE2s node of a tree of fan-out 8 and depth 2: the last block is compressed only at the
// end, with the final flags.
struct Blake2s {
  std::uint32_t h[8];
  std::uint64_t counter = 0;
  unsigned char block[64];
  std::size_t filled = 0;
  bool last_node = false;

  // Only the first four parameter words are non-zero.
  Blake2s(std::uint64_t node_offset, unsigned node_depth, bool last) : last_node(last) {
    // Parameter block: digest 32, no key, fan-out 8, depth 2, leaf length 0, the node's offset and
    // depth, inner length 32, no salt or personalisation.
    std::uint32_t p[8] = {32u | (8u << 16) | (2u << 24), 0, static_cast<std::uint32_t>(node_offset),
                          static_cast<std::uint32_t>(node_offset >> 32) | (node_depth << 16) | (32u << 24)};
    // The eight leaves differ only in the offset word, and the root only in its depth, so each
    // node starts from a distinct state.
    for (int i = 0; i < 8; ++i) h[i] = blake2s_iv[i] ^ p[i];
  }

  void compress(const unsigned char* m8, bool final) {
    std::uint32_t m[16], v[16];
    for (int i = 0; i < 16; ++i)
      m[i] = std::uint32_t(m8[4 * i]) | (std::uint32_t(m8[4 * i + 1]) << 8) | (std::uint32_t(m8[4 * i + 2]) << 16) |
             (std::uint32_t(m8[4 * i + 3]) << 24);
    for (int i = 0; i < 8; ++i) {
      v[i] = h[i];
      v[i + 8] = blake2s_iv[i];
    }
    // The byte count compressed so far, including this block, enters as a 64-bit value split over
    // v[12] and v[13].
    v[12] ^= static_cast<std::uint32_t>(counter);
    v[13] ^= static_cast<std::uint32_t>(counter >> 32);
    // Finalisation inverts v[14], and for the last node at a level also v[15]; this separates leaf
    // 7 and the root from their siblings.
    if (final) {
      v[14] = ~v[14];
      if (last_node) v[15] = ~v[15];
    }
    auto g = [&](int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
      v[a] = v[a] + v[b] + x;
      v[d] = rotr(v[d] ^ v[a], 16);
      v[c] = v[c] + v[d];
      v[b] = rotr(v[b] ^ v[c], 12);
      v[a] = v[a] + v[b] + y;
      v[d] = rotr(v[d] ^ v[a], 8);
      v[c] = v[c] + v[d];
      v[b] = rotr(v[b] ^ v[c], 7);
    };
    // One round per row of the table, ten in all: four column mixes, then four diagonal mixes.
    for (const auto& s : blake2s_sigma) {
      g(0, 4, 8, 12, m[s[0]], m[s[1]]);
      g(1, 5, 9, 13, m[s[2]], m[s[3]]);
      g(2, 6, 10, 14, m[s[4]], m[s[5]]);
      g(3, 7, 11, 15, m[s[6]], m[s[7]]);
      g(0, 5, 10, 15, m[s[8]], m[s[9]]);
      g(1, 6, 11, 12, m[s[10]], m[s[11]]);
      g(2, 7, 8, 13, m[s[12]], m[s[13]]);
      g(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    // The feed-forward folds both halves of the working state into the chaining value.
    for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
  }

  // Takes at most what is left of the current block; a full block waits for more data.
  void update(const unsigned char* p, std::size_t n) {
    while (n > 0) {
      // A full block is compressed only once more data arrives. That way the last block, even one
      // exactly 64 bytes long, is kept for final to compress with the final flag.
      if (filled == 64) {
        // The counter is advanced before compressing, since it must count this block's bytes. With
        // 128 bytes, the first block is compressed with counter 64, and the second waits for final
        // and counter 128.
        counter += 64;
        compress(block, false);
        filled = 0;
      }
      std::size_t take = std::min<std::size_t>(n, 64 - filled);
      std::memcpy(block + filled, p, take);
      filled += take;
      p += take;
      n -= take;
    }
  }

  void final(unsigned char* out) {
    // The remainder is zero-padded; empty input compresses one all-zero block with counter 0.
    counter += filled;
    std::memset(block + filled, 0, 64 - filled);
    compress(block, true);
    for (int i = 0; i < 8; ++i)
      for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<unsigned char>(h[i] >> (8 * b));
  }
};

}  // namespace

struct Blake2sp::State {
  std::vector<Blake2s> leaves;
  std::uint64_t total = 0;  // bytes taken: the leaf of the next byte is (total / 64) % 8
};

Blake2sp::Blake2sp() : state_(std::make_unique<State>()) {
  // Eight leaves at depth 0 with offsets 0 to 7; only leaf 7 is flagged as the last node.
  for (unsigned i = 0; i < 8; ++i) state_->leaves.emplace_back(i, 0, i == 7);
}
Blake2sp::~Blake2sp() = default;

void Blake2sp::update(const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    // Input is dealt out in 64-byte stripes, leaf after leaf. Bytes 0 to 63 go to leaf 0, 64 to
    // 127 to leaf 1, and 512 to 575 back to leaf 0. At total 130, for example, up to 62 bytes go
    // to leaf 2.
    std::size_t within = static_cast<std::size_t>(state_->total % 64);
    std::size_t take = std::min<std::size_t>(n, 64 - within);
    state_->leaves[(state_->total / 64) % 8].update(p, take);
    state_->total += take;
    p += take;
    n -= take;
  }
}

std::array<unsigned char, 32> Blake2sp::final() {
  // The root sits at depth 1 and takes the eight 32-byte leaf digests in leaf order, 256 bytes or
  // four blocks. final finishes the leaves, so it is meant to be called once.
  Blake2s root(0, 1, true);
  unsigned char digest[32];
  for (auto& leaf : state_->leaves) {
    leaf.final(digest);
    root.update(digest, 32);
  }
  std::array<unsigned char, 32> out{};
  root.final(out.data());
  return out;
}

// ---- ZIP ------------------------------------------------------------------------------------------

ZipCrypto::ZipCrypto(std::string_view password) : keys_{0x12345678u, 0x23456789u, 0x34567890u} {
  // The password's bytes are fed through the same key update that data bytes use later.
  for (char c : password) update(static_cast<unsigned char>(c));
}

ZipCrypto::~ZipCrypto() { OPENSSL_cleanse(keys_, sizeof keys_); }

void ZipCrypto::update(unsigned char plain) {
  const auto& crc = crc_table();
  // keys_[0] takes a CRC step with the plain byte; keys_[1] adds keys_[0]'s low byte and takes a
  // multiply-add step; keys_[2] takes a CRC step with keys_[1]'s top byte.
  keys_[0] = crc[(keys_[0] ^ plain) & 0xFF] ^ (keys_[0] >> 8);
  keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813u + 1;
  keys_[2] = crc[(keys_[2] ^ (keys_[1] >> 24)) & 0xFF] ^ (keys_[2] >> 8);
}

void ZipCrypto::decrypt(unsigned char* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // The keystream byte comes from keys_[2]'s low 16 bits, with bit 1 forced on. For a low half
    // of 0, t is 2, and 2 * 3 = 6 shifted right by 8 gives 0.
    std::uint32_t t = (keys_[2] & 0xFFFF) | 2;
    data[i] ^= static_cast<unsigned char>((t * (t ^ 1)) >> 8);
    // The keys advance with the decrypted plaintext byte, matching encrypt, which advances them
    // with the plaintext before XOR. Both sides therefore stay in step.
    update(data[i]);
  }
}

void ZipCrypto::encrypt(unsigned char* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t t = (keys_[2] & 0xFFFF) | 2;
    unsigned char plain = data[i];
    data[i] ^= static_cast<unsigned char>((t * (t ^ 1)) >> 8);
    update(plain);
  }
}

WinZipKey winzip_key(std::string_view password, std::string_view salt, std::size_t key_bytes) {
  // PBKDF2 with 1000 iterations gives 2 * key_bytes + 2 bytes. For 32-byte keys that is 66: key in
  // [0, 32), MAC key in [32, 64), and a 2-byte verifier in [64, 66).
  std::string derived(2 * key_bytes + 2, '\0');
  WinZipKey out;
  if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                             reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 1000,
                             static_cast<int>(derived.size()), reinterpret_cast<unsigned char*>(derived.data())) != 1)
    return out;
  out.key = Secret(derived.substr(0, key_bytes));
  out.mac_key = Secret(derived.substr(key_bytes, key_bytes));
  out.verifier = derived.substr(2 * key_bytes, 2);
  OPENSSL_cleanse(derived.data(), derived.size());
  return out;
}

struct WinZipCtr::State {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::uint64_t counter = 1;
  // used == sizeof stream means the buffer is empty, so the first apply fills it.
  unsigned char stream[4096];  // key stream not used yet: [used, 4096)
  std::size_t used = sizeof stream;
  ~State() {
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(stream, sizeof stream);
  }
};

WinZipCtr::WinZipCtr() : state_(std::make_unique<State>()) {}
WinZipCtr::~WinZipCtr() = default;

bool WinZipCtr::init(const Secret& key) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                             : key.size() == 24 ? EVP_aes_192_ecb()
                             : key.size() == 32 ? EVP_aes_256_ecb()
                                                : nullptr;
  if (!cipher || !state_->ctx || EVP_EncryptInit_ex(state_->ctx, cipher, nullptr, key.data(), nullptr) != 1)
    return false;
  // ECB on whole blocks, with padding off, turns counter blocks directly into keystream blocks.
  EVP_CIPHER_CTX_set_padding(state_->ctx, 0);
  // Re-init restarts the counter at 1 and drops any buffered keystream, so a new key begins a
  // fresh stream.
  state_->counter = 1;
  state_->used = sizeof state_->stream;
  return true;
}

bool WinZipCtr::apply(unsigned char* data, std::size_t n) {
  State& s = *state_;
  while (n > 0) {
    if (s.used == sizeof s.stream) {
      // Zeroed on every refill, so each 16-byte block holds only the counter, little-endian in its
      // first 8 bytes, with the other 8 bytes zero.
      unsigned char blocks[sizeof s.stream] = {};
      // One refill uses 256 counters: 1 to 256 first, then 257 to 512. The counter and the unused
      // keystream carry across calls, so splitting the data across calls changes nothing.
      for (std::size_t b = 0; b < sizeof blocks; b += 16, ++s.counter)
        for (int i = 0; i < 8; ++i) blocks[b + i] = static_cast<unsigned char>(s.counter >> (8 * i));
      int len = 0;
      if (EVP_EncryptUpdate(s.ctx, s.stream, &len, blocks, sizeof blocks) != 1 || len != sizeof blocks) return false;
      s.used = 0;
    }
    // Uses at most what is left of the buffered keystream before refilling.
    std::size_t k = std::min(n, sizeof s.stream - s.used);
    for (std::size_t i = 0; i < k; ++i) data[i] ^= s.stream[s.used + i];
    s.used += k;
    data += k;
    n -= k;
  }
  return true;
}

struct HmacSha1::State {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  ~State() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

HmacSha1::HmacSha1() : state_(std::make_unique<State>()) {}
HmacSha1::~HmacSha1() = default;

bool HmacSha1::init(const Secret& key) {
  // OSSL_PARAM_construct_utf8_string takes a non-const char pointer, hence a local array rather
  // than a string literal.
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // Returns false when the fetch or context creation in State failed, leaving ctx null.
  return state_->ctx && EVP_MAC_init(state_->ctx, key.data(), key.size(), params) == 1;
}

void HmacSha1::update(const void* data, std::size_t n) {
  EVP_MAC_update(state_->ctx, static_cast<const unsigned char*>(data), n);
}

// Writes the 20-byte SHA-1 HMAC of the data given since init.
std::array<unsigned char, 20> HmacSha1::final() {
  std::array<unsigned char, 20> out{};
  std::size_t len = 0;
  EVP_MAC_final(state_->ctx, out.data(), &len, out.size());
  return out;
}

}  // namespace launcher_lib::archive::crypto
