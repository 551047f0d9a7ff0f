/*
 * Parses minisign public key and signature texts and verifies a release file against them with
 * libsodium's Ed25519. file_lines splits a text into lines, decode_exact turns one base64 line
 * into a fixed-size byte array, and read_public_key takes the key id and key out of a public key
 * text. verify_release checks, in order, the key id, the signature over the file or its BLAKE2b
 * hash, the global signature over the trusted comment, and then looks for the wanted version among
 * the comment's fields. decode_base64 and decode_configured_key also serve callers that hold these
 * files as base64 settings.
 */
#include "update_signature.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace launcher_lib::updates {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Lines split at LF with one CR stripped from each; trailing empty lines dropped.
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Example: "a\r\n\nb\n\n" gives "a", "", "b". The inner empty line stays, the final one is
  // dropped, and a text ending in LF adds no extra line because start then equals the size.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Decodes base64 that must give exactly `size` bytes.
template <std::size_t N>
std::optional<std::array<unsigned char, N>> decode_exact(std::string_view text) {
  auto bytes = decode_base64(text);
  // A decode failure and a wrong length both give none. For example, a public key line must decode
  // to exactly 42 bytes.
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<unsigned char, N> out{};
  std::memcpy(out.data(), bytes->data(), N);
  return out;
}

struct PublicKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

std::expected<PublicKey, std::string> read_public_key(std::string_view text) {
  const std::string bad = "the configured public key is not a minisign public key";
  auto lines = file_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix)) return std::unexpected(bad);
  // The 42 bytes are 2 algorithm bytes, an 8-byte key id and a 32-byte key, which the copies below
  // take from offsets 2 and 10.
  auto raw = decode_exact<42>(lines[1]);
  if (!raw || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected(bad);
  PublicKey k;
  std::memcpy(k.id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (sodium_init() < 0) return std::unexpected("libsodium could not start");
  // Every 4 base64 characters give at most 3 bytes, and 3 more bytes are spare, so 8 characters
  // get a 9-byte buffer. The real length comes back in `length`, and the string is cut to it.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // The end check requires that decoding consumed the whole text, so anything after the valid
  // base64 makes it fail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::unexpected("not base64 text");
  out.resize(length);
  return out;
}

std::expected<std::string, std::string> decode_configured_key(std::string_view base64_pub_file) {
  auto text = decode_base64(base64_pub_file);
  if (!text) return std::unexpected("the configured public key is not base64 text");
  // The parsed key only validates the text and is then discarded. The decoded .pub text itself is
  // returned, and verify_release parses it again.
  if (auto key = read_public_key(*text); !key) return std::unexpected(key.error());
  return std::move(*text);
}

std::expected<void, std::string> verify_release(std::string_view public_key_file, std::string_view signature_file,
                                                std::string_view file, std::string_view version) {
  if (sodium_init() < 0) return std::unexpected("libsodium could not start");
  auto key = read_public_key(public_key_file);
  if (!key) return std::unexpected(key.error());

  const std::string bad = "the release signature is not a minisign signature";
  auto lines = file_lines(signature_file);
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
    return std::unexpected(bad);
  // The 74 bytes are 2 algorithm bytes, an 8-byte key id and a 64-byte signature. The fourth line
  // holds the 64-byte global signature.
  auto sig = decode_exact<74>(lines[1]);
  auto global = decode_exact<crypto_sign_BYTES>(lines[3]);
  if (!sig || !global) return std::unexpected(bad);
  bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return std::unexpected(bad);
  std::string_view comment = lines[2].substr(trusted_prefix.size());
  const unsigned char* signature = sig->data() + 10;

  // This comparison comes before any signature work, so a file signed with another key gets its
  // own message.
  if (std::memcmp(sig->data() + 2, key->id.data(), 8) != 0)
    return std::unexpected("the release was signed with another key");

  int verified;
  if (prehashed) {
    // With the 64-byte maximum output and no key, crypto_generichash is BLAKE2b-512 over the whole
    // file.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                       nullptr, 0);
    verified = crypto_sign_verify_detached(signature, hash.data(), hash.size(), key->key.data());
  } else {
    verified = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                                           key->key.data());
  }
  if (verified != 0) return std::unexpected("the release signature does not match the file");

  // The signed data is the 64 raw signature bytes followed directly by the comment text after its
  // prefix, with no separator.
  std::string signed_comment(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
  signed_comment += comment;
  if (crypto_sign_verify_detached(global->data(), reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key->key.data()) != 0)
    return std::unexpected("the trusted comment of the release signature is not authentic");

  // Example: the comment "timestamp:1\tversion:2.0.0" with version "2.0.0" fails on "timestamp:1"
  // and then matches the last field. A field "version:2.0.0-beta" would not match, because the
  // whole field must be equal.
  const std::string wanted = "version:" + std::string(version);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = comment.find('\t', start);
    if (comment.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == wanted)
      return {};
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::unexpected("the release signature was not made for version " + std::string(version));
}

}  // namespace launcher_lib::updates
