// libFuzzer target over our own header readers, in memory: the ZIP central-directory pre-scan
// (byte 0 even) and the RAR header reader (byte 0 odd).
#include <cstdint>
#include <string_view>

#include "archive_formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  namespace f = launcher_lib::archive_install::formats;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  f::Source source = f::memory_source(bytes);
  if (data[0] & 1) (void)f::rar_scan(source);
  else (void)f::zip_prescan(source);
  return 0;
}
