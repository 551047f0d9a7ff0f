// Encrypted RAR 5 archives rewritten as plain ones for the system library's RAR 5 decoder: headers
// decrypted (archives made with -hp), encryption records dropped, member data decrypted on the
// fly and trimmed to what the decoder may read, password check values tested up front.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "archive/crypto.hpp"
#include "archive/formats.hpp"
#include "archive/extraction.hpp"

namespace launcher_lib::archive::formats {

// One file header of the plain view, in order.
struct Rar5Member {
  bool encrypted = false;
  bool bad_password = false;  // its check value or its data layout refused the password
  // Checksums converted with the password: the CRC32 of the data, folded through HMAC-SHA256
  // under `hash_key`, must give `mac_crc`.
  std::optional<std::uint32_t> mac_crc;
  crypto::Secret hash_key;
};

struct Rar5Plain {
  std::vector<ViewSegment> view;  // from the signature on
  std::vector<Rar5Member> members;
};

// Builds the plain view of the RAR 5 archive starting at `offset`. Without a password only the
// answers about the archive's own encryption are given (PasswordRequired, or a reader text when
// no password could help).
std::expected<Rar5Plain, Failure> rar5_plain_view(const Source& source, std::uint64_t offset,
                                                  const std::optional<std::string>& password, const Limits& limits);

// The CRC32 of member data folded through HMAC-SHA256 under the hash key.
std::uint32_t rar5_mac_crc(const crypto::Secret& hash_key, std::uint32_t crc);

// Reads a view as one file (decrypting its encrypted ranges).
Source view_source(const Source& file, const std::vector<ViewSegment>& view);

}  // namespace launcher_lib::archive::formats
