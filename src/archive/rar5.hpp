// Our own RAR 5 reader: a plain view of the archive (headers decrypted for archives made with -hp,
// encryption records dropped, member data decrypted on the fly and trimmed to what the decoder
// may read, password check values tested up front), and the extraction of its members through
// our own decoder (rar5_unpack.hpp).
#pragma once

#include <array>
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
#include "archive/segments.hpp"

namespace launcher_lib::archive::formats {

// One file header of the plain view, in order.
struct Rar5Member {
  RarMember facts;  // as stored; checksums converted with the password are moved to `mac_*`
  bool encrypted = false;
  bool bad_password = false;  // its check value or its data layout refused the password
  // Checksums converted with the password: the CRC32 of the data, folded through HMAC-SHA256
  // under `hash_key`, must give `mac_crc`; the BLAKE2sp digest through HMAC-SHA256, `mac_blake2`.
  std::optional<std::uint32_t> mac_crc;
  std::optional<std::array<unsigned char, 32>> mac_blake2;
  crypto::Secret hash_key;
  std::uint64_t compression = 0;    // the compression information field
  std::optional<ViewSegment> data;  // the member's (plain or decrypted) data, when it has any
};

// The plain view of the RAR 5 archive starting at `offset`, built header by header as far as its
// reader has come, so that a member's key is derived only once its header is reached. Keys are
// cached by (salt, count), and their work is bounded per archive (`crypto::key_work_text` past
// it). Without a password only the answers about the archive's own encryption are given
// (PasswordRequired, or a reader text when no password could help).
class Rar5View {
 public:
  Rar5View(const Source& source, std::uint64_t offset, const std::optional<std::string>& password,
           const Limits& limits);
  ~Rar5View();
  Rar5View(const Rar5View&) = delete;
  Rar5View& operator=(const Rar5View&) = delete;

  // Appends the segments of the next header (and its data) to `view`; false at the end.
  std::expected<bool, Failure> extend(std::vector<ViewSegment>& view);
  // Extends until the main header has been read (behind the encryption header with -hp).
  std::expected<void, Failure> open(std::vector<ViewSegment>& view);
  // The file headers read so far, in order.
  const std::vector<Rar5Member>& members() const;
  bool volume() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct Rar5Plain {
  std::vector<ViewSegment> view;  // from the signature on
  std::vector<Rar5Member> members;
};

// The whole plain view at once.
std::expected<Rar5Plain, Failure> rar5_plain_view(const Source& source, std::uint64_t offset,
                                                  const std::optional<std::string>& password, const Limits& limits);

// The CRC32 of member data folded through HMAC-SHA256 under the hash key.
std::uint32_t rar5_mac_crc(const crypto::Secret& hash_key, std::uint32_t crc);
// A BLAKE2sp digest through HMAC-SHA256 under the hash key.
std::array<unsigned char, 32> rar5_mac_digest(const crypto::Secret& hash_key,
                                              const std::array<unsigned char, 32>& digest);

// Extracts every member of the RAR 5 archive that `info` (from `rar_scan`) describes through
// `ex`, decoding with our own decoder; files are finished (`finish_entry`) at the end, in order.
std::expected<void, Failure> rar5_extract(const Source& file, const RarInfo& info, Extraction& ex,
                                          const std::optional<std::string>& password, const Limits& limits);

}  // namespace launcher_lib::archive::formats
