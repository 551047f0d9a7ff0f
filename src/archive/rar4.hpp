// Our own reader of RAR 1.3 to 4.x archives: the headers (also encrypted with -hp), the member
// names, AES-128 member data, and the decoders of the RAR 1.5, 2.0 (with its audio mode) and 2.9
// methods with the 2.9 standard filters, solid or not (rar15.cpp, rar20.cpp, rar29.cpp,
// rar_filters.cpp, with the state in rar4_decoding.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/crypto.hpp"
#include "archive/extraction.hpp"
#include "archive/rar_headers.hpp"
#include "archive/reading.hpp"

namespace launcher_lib::archive::formats {

struct Rar4Member {
  RarMember facts;  // raw_name holds the decoded name (UTF-8 unless `name_valid` is false)
  bool name_valid = true;
  bool solid = false;         // continues the previous member's decoding state
  unsigned version = 0;       // version needed to extract: 13 (RAR 1.3), 15, 20, 26, 29, 36
  unsigned method = 0x30;     // 0x30 stored .. 0x35 best
  unsigned window_log2 = 16;  // dictionary
  std::uint64_t data_offset = 0;
  std::uint64_t packed = 0;
  std::uint32_t crc = 0;  // CRC32; RAR 1.3: its 16-bit checksum
  std::string salt;       // 8 bytes, or none
};

struct Rar4Archive {
  bool volume = false;
  bool solid = false;
  std::vector<Rar4Member> members;
};

// Walks the headers of the archive whose signature starts at `offset` (RAR 1.3's "RE~^" or the
// RAR 1.5-4.x signature); with -hp headers the password decrypts them (PasswordRequired without
// one, BadPassword when a header fails its CRC).
std::expected<Rar4Archive, Failure> rar4_open(const Source& source, std::uint64_t offset,
                                              const std::optional<std::string>& password, const Limits& limits);

// Decodes the members in archive order; each member's data in blocks, its CRC checked at its end.
class Rar4Decoder {
 public:
  // With several threads, the keys of further salts are derived ahead once a member has proved
  // the password.
  // Key derivations are charged to a budget of 4 × 2^`max_kdf_log2` RAR 5 rounds.
  Rar4Decoder(const Source& source, const Rar4Archive& archive, const std::optional<std::string>& password,
              unsigned threads = 1, unsigned max_kdf_log2 = 24);
  ~Rar4Decoder();
  Rar4Decoder(const Rar4Decoder&) = delete;
  Rar4Decoder& operator=(const Rar4Decoder&) = delete;

  // Starts member `index` (members between the last one and this are decoded and dropped).
  std::expected<void, Failure> start(std::size_t index);
  // The next block of the started member's data, none at its end; failures are reader texts.
  std::expected<std::optional<std::string_view>, std::string> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// RAR 1.3's 16-bit checksum of member data.
std::uint16_t rar13_checksum(const void* data, std::size_t n, std::uint16_t sum = 0);

// RAR 4 Unicode names: the ASCII part, a zero byte, and the packed 16-bit characters.
std::string rar4_unicode_name(std::string_view stored, bool& valid);

}  // namespace launcher_lib::archive::formats
