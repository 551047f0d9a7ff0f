// Hostile 7z archives written by the tests and benchmarks: a few kilobytes whose LZMA-compressed
// header declares tens of millions of entries.
#pragma once

#include <lzma.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace zova_test::seven_zip_craft {

// A 7z number: a first byte whose leading ones count the little-endian bytes that follow.
inline std::string number(std::uint64_t v) {
  int extra = 0;
  while (extra < 8 && v >= (std::uint64_t{1} << (7 * (extra + 1)))) ++extra;
  std::string out(1, static_cast<char>(0xFF00 >> extra));
  if (extra < 8) out[0] = static_cast<char>(static_cast<unsigned char>(out[0]) | (v >> (8 * extra)));
  for (int i = 0; i < extra; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

inline std::string le(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

inline std::uint32_t crc(const std::string& s) {
  return static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Raw LZMA (as 7z's LZMA coder stores it, with an end mark) and its five property bytes.
inline std::pair<std::string, std::string> lzma(const std::string& data, std::uint32_t dictionary) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  options.dict_size = dictionary;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&strm, filters) != LZMA_OK) throw std::runtime_error("lzma encoder");
  std::string out(data.size() / 2 + 65536, '\0');
  strm.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  strm.avail_in = data.size();
  strm.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  strm.avail_out = out.size();
  lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
  out.resize(out.size() - strm.avail_out);
  lzma_end(&strm);
  if (ret != LZMA_STREAM_END) throw std::runtime_error("lzma encoding");
  std::uint8_t props[5] = {};
  uint32_t props_size = 0;
  lzma_properties_size(&props_size, &filters[0]);
  lzma_properties_encode(&filters[0], props);
  return {out, std::string(reinterpret_cast<const char*>(props), props_size)};
}

// A 7z archive of one LZMA stream, the compressed `header`, and the small header that points to it.
inline std::string with_encoded_header(const std::string& header) {
  auto [packed, props] = lzma(header, 1 << 20);
  std::string next = "\x17";  // encoded header
  next += "\x06" + number(0) + number(1) + "\x09" + number(packed.size()) + std::string(1, '\0');
  next += "\x07\x0B" + number(1) + std::string(1, '\0');  // one folder, stored here
  next += number(1) + "\x23\x03\x01\x01" + number(props.size()) + props;
  next += "\x0C" + number(header.size()) + std::string(2, '\0');  // ends of both records
  std::string tail = le(packed.size(), 8) + le(next.size(), 8) + le(crc(next), 4);
  return std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8) + le(crc(tail), 4) + tail + packed + next;
}

// An archive whose files record declares `entries` entries, padded so that the header holds a
// byte for each. With `empty`, every entry is an empty folder without a name (the writer accepts
// them all, up to its entry limit); otherwise every entry claims data that no stream holds.
inline std::string many_entries(std::uint64_t entries, bool empty) {
  std::string header = "\x01\x05" + number(entries);
  if (empty) header += "\x0E" + number((entries + 7) / 8) + std::string((entries + 7) / 8, '\xFF');
  header += "\x19" + number(entries) + std::string(entries, '\0');  // padding
  header += std::string(2, '\0');
  return with_encoded_header(header);
}

}  // namespace zova_test::seven_zip_craft
