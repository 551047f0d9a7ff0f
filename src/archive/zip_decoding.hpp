// ZIP entry data that we decode ourselves: every method but Store and Deflate (which the system
// library reads, plain and encrypted): those it does not read (Deflate64, Zstandard), or not under
// encryption (BZip2, LZMA, XZ, PPMd), and LZMA in every form (with and without its end mark, empty
// entries); plain entries of them are decoded on the ZIP workers' threads. The data is decrypted (ZipCrypto, WinZip
// AES), decoded (our Deflate64 decoder, libbz2, liblzma, libzstd; PPMd through the system library's decoder, fed the
// decrypted stream) and checked (the CRC-32, or the AES authentication code).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archive/extraction.hpp"
#include "archive/reading.hpp"

namespace launcher_lib::archive::formats {

// A central-directory record of a ZIP entry.
struct ZipRecord {
  std::string raw_name;
  std::size_t name_length = 0;
  std::optional<std::string> unicode_name;  // Info-ZIP Unicode Path extra field
  std::size_t unicode_length = 0;
  std::uint32_t mode = 0;  // Unix mode, 0 when none is stored
  bool encrypted = false;
  bool folder = false;
  std::uint64_t size = 0;  // uncompressed
  std::uint64_t local_offset = 0;
  std::uint64_t packed = 0;  // compressed
  std::uint32_t crc = 0;
  unsigned method = 0;  // 0 stored, 8 deflate, ...
  std::uint16_t flags = 0;
  std::uint16_t mod_time = 0;  // MS-DOS time: its high byte checks ZipCrypto passwords of streamed entries
  // WinZip AES (method 99): the extra field's version (1: AE-1, 2: AE-2), key strength (1, 2, 3:
  // AES-128, -192, -256) and the method of the data under the encryption. Version 0: none.
  unsigned aes_version = 0;
  unsigned aes_strength = 0;
  unsigned aes_method = 0;

  // The method of the data itself (under WinZip AES, the one its extra field names).
  unsigned data_method() const { return method == 99 && aes_version != 0 ? aes_method : method; }
};

// The name of a ZIP compression method ("WavPack" for 97), empty for a number with no name.
std::string_view zip_method_name(unsigned method);
// "ZIP method 97 (WavPack)", the method as the unsupported-method text names it.
std::string zip_method_label(unsigned method);

// Whether the entry's data can be read at all (by us or by the system library).
bool zip_method_readable(const ZipRecord& r);
// Whether we read the entry's data ourselves rather than the system library.
bool zip_decoded_here(const ZipRecord& r);

// Whether the decoder of an unencrypted entry we decode can ever have the memory it needs of
// `share` (its method and size tell, or else the first bytes of its stream): the memory text
// when it cannot.
std::expected<void, Failure> zip_entry_fits(const Source& src, const ZipRecord& r, const ThreadShare& share);

// One entry's data, decoded on the calling thread.
class ZipEntryDecoder {
 public:
  struct State;
  explicit ZipEntryDecoder(std::unique_ptr<State> state);
  ~ZipEntryDecoder();
  ZipEntryDecoder(const ZipEntryDecoder&) = delete;
  ZipEntryDecoder& operator=(const ZipEntryDecoder&) = delete;

  // Opens the entry's data in `src`: reads its local header, checks the password (a failed check
  // is `BadPassword`, none for an encrypted entry `PasswordRequired`) and starts its method. A
  // large BZip2 entry is decoded block by block on the share's spare threads. With a share, what
  // the method will allocate is charged to it first (waiting until it fits; the memory text when
  // it never can), and given back when the decoder is destroyed.
  static std::expected<std::unique_ptr<ZipEntryDecoder>, Failure> open(const Source& src, const ZipRecord& r,
                                                                       const std::optional<std::string>& password,
                                                                       ThreadShare* share = nullptr);
  // The next block of the entry's data (valid until the next call), none at its end once its
  // checks have passed. Under ZipCrypto, whose check byte lets one wrong password in 256 through,
  // every later failure is `BadPassword`; under AES a failed authentication code is, and other
  // failures keep their text once the code holds.
  std::expected<std::optional<std::string_view>, Failure> next();

 private:
  std::unique_ptr<State> s_;
};

}  // namespace launcher_lib::archive::formats
