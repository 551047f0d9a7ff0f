// Launcher updates: release signatures in the minisign format, checked with libsodium.
//
// A public key file (.pub) is two lines: "untrusted comment: ..." and the base64 of
// "Ed" + key id (8 bytes) + Ed25519 public key (32 bytes).
// A signature file (.minisig) is four lines: "untrusted comment: ...", the base64 of
// "ED" (signature over the file's BLAKE2b-512 hash) or "Ed" (over the file itself) + key id (8) +
// signature (64), "trusted comment: <comment>", and the base64 of the global signature (64) over
// signature + comment. Lines end with LF or CRLF; only empty lines may follow.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace launcher_lib::updates {

// Standard base64 with padding, nothing else allowed; none when the text is not that.
std::expected<std::string, std::string> decode_base64(std::string_view text);

// The .pub file text of the configured key (the base64 of the whole file, as the build setting
// holds it), once it reads as a minisign Ed25519 public key; the reason otherwise.
std::expected<std::string, std::string> decode_configured_key(std::string_view base64_pub_file);

// Checks, all of them: the signature's key id is the key's; the signature verifies over the file
// (or its hash); the global signature verifies over the signature and the trusted comment; one
// TAB-separated field of the trusted comment is exactly "version:" + `version`.
// `public_key_file` and `signature_file` are the texts of the .pub and .minisig files.
std::expected<void, std::string> verify_release(std::string_view public_key_file, std::string_view signature_file,
                                                std::string_view file, std::string_view version);

}  // namespace launcher_lib::updates
