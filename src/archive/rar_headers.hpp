// The headers every RAR family shares: the facts the system library does not give (raw names,
// modes, link and encryption flags, the archive start, the split-volume flag), and the parsers of
// single headers that the RAR 4 and RAR 5 readers and the scan use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher_lib::archive::formats {

enum class RarFamily { v13, v4, v5 };

inline constexpr const char* split_text = "Split RAR archives are unsupported. Choose a single RAR file.";

struct RarMember {
  std::string raw_name;
  std::uint64_t name_length = 0;
  bool unicode = false;  // RAR 4 names with the Unicode flag
  bool folder = false;
  bool encrypted = false;
  bool link = false;  // redirection, link type, or a reparse point of a DOS-like host
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  // RAR 5: the checksums of the member's data as stored (converted with the password when the
  // member's encryption says so).
  std::optional<std::uint32_t> crc;
  std::optional<std::array<unsigned char, 32>> blake2;
};

struct RarInfo {
  RarFamily family = RarFamily::v4;
  std::uint64_t offset = 0;  // where the signature starts (data in front: self-extracting)
  bool volume = false;
  bool solid = false;
  bool encrypted_headers = false;
  std::vector<RarMember> members;  // file headers, in archive order
};

// A RAR 5 variable-length integer at `pos` (advanced); false when it runs past `n` bytes.
bool rar_vint(const unsigned char* p, std::size_t n, std::size_t& pos, std::uint64_t& out);

// The facts of a RAR 5 file header, given its bytes from the size field on; false when damaged.
bool rar5_file_member(std::string_view header, RarMember& out);

// Whether a RAR 1.5-4.x header block passes its CRC16 (comments inside RAR 2.x headers excluded).
bool rar4_block_crc_ok(std::string_view block);

}  // namespace launcher_lib::archive::formats
