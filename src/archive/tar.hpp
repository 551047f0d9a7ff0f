// TAR and TAR.GZ: the system library reads the stream; we watch its headers on the way for the
// entry types the reader hides.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "archive/reading.hpp"

namespace launcher_lib::archive {

namespace formats {

// Follows a TAR stream header by header as its bytes pass to the reader, for the header types the
// reader hides: it reads a contiguous file (type 7) as a plain file and swallows a pax global
// header (type g). Long-name and pax extended headers are followed (a pax "size" record moves the
// next header). The watch stops looking, without a finding, at the end mark, at a header whose
// checksum fails (the reader reports that) and where it cannot follow (GNU sparse files, which
// the reader refuses itself, or a pax header over 1 MiB).
//
// On the way it keeps each entry's name as stored (the reader gives pax names composed, NFC):
// the pax "path", else the long name, else the header's own name.
class TarHeaderWatch {
 public:
  // Takes the next bytes of the stream; false once a header of a hidden type was seen.
  bool feed(const void* data, std::size_t n);
  // The stored name of the next entry the reader gives, in stream order; none once the watch
  // stopped before its header. Kept up to `kept_name_bytes` and one more.
  std::optional<std::string> next_name();

 private:
  bool header_done();  // false: a hidden type
  void pax_done();
  void body_done();

  enum class State { header, pax, skip, stopped } state_ = State::header;
  std::string block_;                       // the header being gathered
  std::string pax_;                         // the pax extended header's records being gathered
  std::uint64_t left_ = 0;                  // bytes left of the current data (pax or skipped), padding included
  std::uint64_t pax_size_ = 0;              // bytes of pax records (the rest of `left_` is padding)
  std::optional<std::uint64_t> next_size_;  // a pax "size" for the next entry
  bool long_name_body_ = false;             // the data skipped is a long name: gathered into `pax_`
  std::optional<std::string> pax_path_;     // the pending names of the next entry
  std::optional<std::string> long_name_;
  std::deque<std::string> names_;  // entries' names the reader has yet to give
};

}  // namespace formats

std::expected<void, Failure> extract_tar(int fd, std::uint64_t size, Extraction& ex,
                                         const std::optional<std::string>& password, const Limits& limits);
std::expected<void, Failure> extract_tar_gz(int fd, std::uint64_t size, Extraction& ex,
                                            const std::optional<std::string>& password, const Limits& limits);

}  // namespace launcher_lib::archive
