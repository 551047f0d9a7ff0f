// A ZIP the tests write themselves, entry by entry: methods and fields no archiver here writes.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>

#include "archive/crypto.hpp"

namespace zova_test {

// Entries of any method number and any packed data, plain, under ZipCrypto or under WinZip
// AES-256 (AE-1 keeps the CRC-32, AE-2 stores 0).
struct ZipWriter {
  // Builds a ZIP in memory. Each add appends a local header and data to out and a matching
  // central-directory record to central, and finish joins them behind an end record. Packed data
  // is taken as given with the caller's method number; add only encrypts it and derives the header
  // fields.
  enum class Cipher { none, zip_crypto, ae1, ae2 };
  std::string out, central;
  unsigned count = 0;

  // Output of a seeded mt19937, so every run writes the same bytes.
  static std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
  }

  // Appends v little-endian in the given number of bytes, low byte first.
  static void le(std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  }

  void add(const std::string& name, const std::string& plain, unsigned method, std::string packed,
           Cipher cipher = Cipher::none, const std::string& password = "") {
    // The CRC covers the plain data, not the packed data.
    auto crc = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size())));
    std::uint16_t flags = 0;
    unsigned stored_method = method;
    std::uint32_t stored_crc = crc;
    std::string extra;
    if (cipher == Cipher::zip_crypto) {
      flags |= 1;
      // ZipCrypto prefixes 12 bytes, 11 random ones and the CRC's high byte as a check, and
      // encrypts them along with the data.
      std::string all = noise(11, count) + static_cast<char>(crc >> 24) + packed;
      launcher_lib::archive::crypto::ZipCrypto(password).encrypt(reinterpret_cast<unsigned char*>(all.data()),
                                                                 all.size());
      packed = all;
    } else if (cipher != Cipher::none) {
      flags |= 1;
      // AES entries store method 99 and keep the real method in the extra field built below.
      stored_method = 99;
      std::string salt = noise(16, 100 + count);
      launcher_lib::archive::crypto::WinZipKey key = launcher_lib::archive::crypto::winzip_key(password, salt, 32);
      launcher_lib::archive::crypto::WinZipCtr ctr;
      EXPECT_TRUE(ctr.init(key.key));
      ctr.apply(reinterpret_cast<unsigned char*>(packed.data()), packed.size());
      launcher_lib::archive::crypto::HmacSha1 mac;
      EXPECT_TRUE(mac.init(key.mac_key));
      mac.update(packed.data(), packed.size());
      auto code = mac.final();
      // The data becomes the 16-byte salt, the password verifier, the CTR ciphertext and the first
      // 10 bytes of its HMAC-SHA1.
      packed = salt + key.verifier + packed + std::string(reinterpret_cast<const char*>(code.data()), 10);
      le(extra, 0x9901, 2);
      le(extra, 7, 2);
      le(extra, cipher == Cipher::ae1 ? 1 : 2, 2);
      extra += "AE";
      le(extra, 3, 1);
      le(extra, method, 2);
      if (cipher == Cipher::ae2) stored_crc = 0;
    }
    // Offset of the local header, taken before appending, for the central record.
    std::uint64_t offset = out.size();
    auto common = [&](std::string& s) {
      le(s, 63, 2);  // version needed
      le(s, flags, 2);
      le(s, stored_method, 2);
      le(s, 0, 2);     // time
      le(s, 0x21, 2);  // date
      le(s, stored_crc, 4);
      le(s, packed.size(), 4);
      le(s, plain.size(), 4);
      le(s, name.size(), 2);
      le(s, extra.size(), 2);
    };
    out += "PK\3\4";
    common(out);
    out += name + extra + packed;
    central += "PK\1\2";
    le(central, 0x031E, 2);  // made by Unix
    common(central);
    le(central, 0, 2);  // comment
    le(central, 0, 2);  // disk
    le(central, 0, 2);  // internal attributes
    // The Unix mode 0100755 goes in the upper 16 bits of the external attributes.
    le(central, std::uint64_t{0100755} << 16, 4);
    le(central, offset, 4);
    central += name + extra;
    ++count;
  }

  // Local data comes first, so the central directory's offset is out.size().
  std::string finish() const {
    std::string end = out + central + "PK\5\6";
    le(end, 0, 4);
    le(end, count, 2);
    le(end, count, 2);
    le(end, central.size(), 4);
    le(end, out.size(), 4);
    le(end, 0, 2);
    return end;
  }
};

}  // namespace zova_test
