// The random-access sources of the readers.
#include "archive/reading.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace launcher_lib::archive {

namespace formats {

// Reads with pread, so the descriptor's own file offset never moves and several sources can share
// one descriptor. The descriptor stays the caller's and must outlive the source.
Source fd_source(int fd, std::uint64_t size) {
  return Source{[fd](std::uint64_t offset, void* out, std::size_t n) {
                  auto* p = static_cast<char*>(out);
                  while (n > 0) {
                    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
                    // An interrupted read is retried. A zero return means the file ended before
                    // `n` bytes, which counts as a short read.
                    if (r < 0 && errno == EINTR) continue;
                    if (r <= 0) return false;
                    p += r;
                    n -= static_cast<std::size_t>(r);
                    offset += static_cast<std::uint64_t>(r);
                  }
                  return true;
                },
                size};
}

Source memory_source(std::string_view bytes) {
  return Source{[bytes](std::uint64_t offset, void* out, std::size_t n) {
                  // The test is written as `n > size - offset` so that `offset + n` cannot
                  // overflow; with size 10, offset 8 and n 3 it fails. Only the view is captured,
                  // so the bytes it points at must outlive the source.
                  if (offset > bytes.size() || n > bytes.size() - offset) return false;
                  std::memcpy(out, bytes.data() + offset, n);
                  return true;
                },
                bytes.size()};
}

}  // namespace formats

}  // namespace launcher_lib::archive
