// Writes small RAR 5 archives byte by byte (nothing on Debian makes RAR 5): stored members, plain
// or encrypted with AES-256 under their own salt, with or without a password check value.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/bytes.hpp"
#include "archive/crypto.hpp"
#include "archive/formats.hpp"

namespace zova_test::rar5 {

namespace crypto = launcher_lib::archive::crypto;

inline void vint(std::string& out, std::uint64_t v) { launcher_lib::archive::put_vint(out, v); }

inline std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A header block: CRC32, size, then `content` (type, flags, ...).
inline std::string block(const std::string& content) {
  std::string sized;
  vint(sized, content.size());
  sized += content;
  return le32(launcher_lib::archive::crc32(sized.data(), sized.size())) + sized;
}

struct Member {
  std::string name;
  std::string data;
  // Encryption: the password (none: plain), the salt (16 bytes) and the log2 round count.
  std::optional<std::string> password;
  std::string salt = std::string(16, 's');
  unsigned log2_count = 15;
  bool check_value = false;
  // false: the data is left as it is (padded), not encrypted; no key is derived to write it
  // (for members that a wrong password must never reach).
  bool encrypt = true;
  // The unpacked size the header declares; none: the data's.
  std::optional<std::uint64_t> declared_size = std::nullopt;
};

inline std::string aes256_cbc(const crypto::Secret& key, const std::string& iv, std::string data) {
  data.resize((data.size() + 15) / 16 * 16, '\0');
  std::string out(data.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

inline std::string archive(const std::vector<Member>& members) {
  std::string out("Rar!\x1A\x07\x01\x00", 8);
  std::string main;
  vint(main, 1);  // main header
  vint(main, 0);
  vint(main, 0);  // archive flags
  out += block(main);
  for (const Member& m : members) {
    std::string extra, data = m.data;
    if (m.password) {
      std::string iv(16, 'i');
      crypto::Rar5Key key;
      if (m.encrypt || m.check_value) key = crypto::rar5_key(crypto::Secret(*m.password), m.salt, m.log2_count);
      std::string record;
      vint(record, 1);  // encryption
      vint(record, 0);  // AES-256
      vint(record, m.check_value ? 1 : 0);
      record += static_cast<char>(m.log2_count);
      record += m.salt + iv;
      if (m.check_value) {
        auto sum = crypto::sha256(key.check.bytes());
        record += key.check.bytes() + std::string(reinterpret_cast<const char*>(sum.data()), 4);
      }
      vint(extra, record.size());
      extra += record;
      if (m.encrypt) data = aes256_cbc(key.key, iv, data);
      else data.resize((data.size() + 15) / 16 * 16, '\0');
    }
    std::string h;
    vint(h, 2);     // file header
    vint(h, 0x03);  // extra area and data
    vint(h, extra.size());
    vint(h, data.size());
    vint(h, 0x04);  // CRC32 present
    vint(h, m.declared_size.value_or(m.data.size()));
    vint(h, 0100644);
    h += le32(launcher_lib::archive::crc32(m.data.data(), m.data.size()));
    vint(h, 0);  // stored
    vint(h, 1);  // Unix
    vint(h, m.name.size());
    h += m.name + extra;
    out += block(h) + data;
  }
  std::string end;
  vint(end, 5);
  vint(end, 0);
  vint(end, 0);
  out += block(end);
  return out;
}

}  // namespace zova_test::rar5
