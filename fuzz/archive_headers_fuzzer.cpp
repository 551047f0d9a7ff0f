// libFuzzer target over our own header readers, in memory. Byte 0 picks the reader (its value
// modulo 3: the ZIP central-directory pre-scan, the RAR header reader with the RAR 5 plain view,
// the 7z header reader) and,
// with bit 3, the password "secret"; the rest is the archive.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archive/formats.hpp"
#include "archive/rar.hpp"
#include "archive/rar5.hpp"
#include "archive/seven_zip.hpp"
#include "archive/zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  namespace ax = launcher_lib::archive;
  namespace f = ax::formats;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  f::Source source = f::memory_source(bytes);
  std::optional<std::string> password;
  if (data[0] & 8) password = "secret";
  ax::Limits limits;
  limits.max_kdf_log2 = 19;  // 7zz's own count: its archives still decrypt
  limits.max_header_bytes = 1 << 20;
  switch (data[0] % 3) {
    case 0: (void)f::zip_prescan(source); break;
    case 1: {
      auto info = f::rar_scan(source);
      if (info && info->family == f::RarFamily::v5) {
        auto plain = f::rar5_plain_view(source, info->offset, password, limits);
        if (plain) (void)f::rar_scan(f::view_source(source, plain->view));
      }
      break;
    }
    default: (void)f::seven_zip_read(source, password, limits); break;
  }
  return 0;
}
