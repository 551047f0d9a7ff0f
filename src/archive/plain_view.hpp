// The plain view: what the system library reads of an archive whose headers we rewrote or whose
// data we decrypt or decode ourselves, read through libarchive's callbacks.
#pragma once

#include <archive.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/crypto.hpp"
#include "archive/extraction.hpp"
#include "archive/segments.hpp"
#include "archive/seven_zip_decoding.hpp"

namespace launcher_lib::archive {

// What the system library reads: ranges of the archive file, rewritten headers in memory, and
// ranges decrypted on the fly; read through libarchive's callbacks.
class PlainView {
 public:
  // Appends further segments to the view; false when there are none.
  using Grow = std::function<std::expected<bool, Failure>(std::vector<formats::ViewSegment>&)>;

  PlainView(int fd, std::vector<formats::ViewSegment> segments,
            std::shared_ptr<formats::StreamDecoder> decoder = nullptr, Grow grow = nullptr)
      : fd_(fd), decoder_(std::move(decoder)), grow_(std::move(grow)) {
    add(segments);
  }

  // Registers the callbacks and opens the reader.
  std::expected<void, Failure> open(::archive* a);

  // The text of a failure of ours behind the reader's last failure (the reader may word it its
  // own way).
  const std::optional<std::string>& failure() const { return failure_; }
  // The failure of the view's growth, which the reader only saw as a failed read.
  const std::optional<Failure>& grow_failure() const { return grow_failure_; }

 private:
  void add(std::vector<formats::ViewSegment>& more);
  // Grows the view until it reaches `end` or has no more; false on a failure.
  bool ensure(::archive* a, std::uint64_t end);
  static la_ssize_t read(::archive* a, void* data, const void** out);
  static la_int64_t skip(::archive* a, void* data, la_int64_t request);
  static la_int64_t seek(::archive* a, void* data, la_int64_t offset, int whence);
  bool pread_all(::archive* a, void* out, std::size_t n, std::uint64_t offset);

  int fd_;
  std::deque<formats::ViewSegment> segments_;  // a deque: blocks handed to the reader stay put
  std::vector<std::uint64_t> starts_;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
  std::vector<char> buffer_ = std::vector<char>(262144);
  std::shared_ptr<formats::StreamDecoder> decoder_;
  Grow grow_;
  std::optional<std::string> failure_;
  std::optional<Failure> grow_failure_;
  crypto::CbcDecryptor cipher_;
  std::size_t cipher_segment_ = SIZE_MAX;
  std::uint64_t cipher_next_ = 0;
};

}  // namespace launcher_lib::archive
