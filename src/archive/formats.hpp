// Our own readers of ZIP central directories and RAR headers: the facts libarchive does not give
// (entry count before anything is written, raw names, modes, link and encryption flags, the RAR
// archive start, the split-volume flag). They read through a random-access source, a file or a
// buffer.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher_lib::archive::formats {

// Shared reader texts.
inline constexpr const char* damaged_text = "The archive is damaged or incomplete.";
inline constexpr const char* unrecognized_text = "Unrecognized archive format";
inline constexpr const char* checksum_text = "An archive entry does not match its checksum.";

struct Source {
  // Reads exactly `n` bytes at `offset`; false on a short or failed read.
  std::function<bool(std::uint64_t offset, void* out, std::size_t n)> read_exact;
  std::uint64_t size = 0;
};
Source fd_source(int fd, std::uint64_t size);
Source memory_source(std::string_view bytes);

// Names are kept up to one byte past the writer's limit (longer ones are refused there anyway),
// with their full length.
inline constexpr std::size_t kept_name_bytes = 4097;

// ---- TAR ---------------------------------------------------------------------------------------

// Follows a TAR stream header by header as its bytes pass to the reader, for the header types the
// reader hides: it reads a contiguous file (type 7) as a plain file and swallows a pax global
// header (type g). Long-name and pax extended headers are followed (a pax "size" record moves the
// next header). The watch stops looking, without a finding, at the end mark, at a header whose
// checksum fails (the reader reports that) and where it cannot follow (GNU sparse files, which
// the reader refuses itself, or a pax header over 1 MiB).
class TarHeaderWatch {
 public:
  // Takes the next bytes of the stream; false once a header of a hidden type was seen.
  bool feed(const void* data, std::size_t n);

 private:
  bool header_done();  // false: a hidden type
  void pax_done();

  enum class State { header, pax, skip, stopped } state_ = State::header;
  std::string block_;                       // the header being gathered
  std::string pax_;                         // the pax extended header's records being gathered
  std::uint64_t left_ = 0;                  // bytes left of the current data (pax or skipped), padding included
  std::uint64_t pax_size_ = 0;              // bytes of pax records (the rest of `left_` is padding)
  std::optional<std::uint64_t> next_size_;  // a pax "size" for the next entry
};

// ---- RAR ---------------------------------------------------------------------------------------

enum class RarFamily { v13, v4, v5 };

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

// Finds the signature (at the start, else within the first 8 MiB) and reads every header.
std::expected<RarInfo, std::string> rar_scan(const Source& source);

}  // namespace launcher_lib::archive::formats
