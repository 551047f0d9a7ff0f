// 7z: the driver and our own header reader: every entry fact (names, attributes, anti-items,
// empty files) comes from it, encrypted headers are decoded here, and the archive is rewritten as
// a plain one (AES coders removed, pack streams decrypted on the fly) for the system library to
// decode.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/crypto.hpp"
#include "archive/extraction.hpp"
#include "archive/reading.hpp"

namespace launcher_lib::archive::formats {

struct SevenZipEntry {
  std::string name;        // UTF-8
  bool name_valid = true;  // false: the stored name holds a lone surrogate
  bool has_data = false;
  bool folder = false;
  bool anti = false;
  std::optional<std::uint32_t> attributes;
  std::uint64_t size = 0;
  bool encrypted = false;  // its data passes through an AES coder
  // Entries with data: their checksum, and, when the folder writer writes their folder, its
  // stream there (their data and checksum are then the writer's, not the reader's).
  std::optional<std::uint32_t> crc;
  std::optional<std::size_t> stream;
};

// LZMA and LZMA2 streams of 7z folders with the x86 filter after the coder (which the reader
// applies), decoded by us ahead of the reader on the pool for blocking work: every independent folder, and every run of
// LZMA2 chunks that starts with a dictionary reset, is a piece decoded on its own. Decoded output waits in memory, in
// chunks, until the reader has moved past it; the folder reaches the reader as a Copy folder.
// Decoders and chunks never take more than the budget: a worker with no room waits.
class StreamDecoder {
 public:
  struct State;
  explicit StreamDecoder(std::unique_ptr<State> state);
  // Stops decoding and waits for the workers.
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // The reader has come to `view_pos` of the plain view: pieces wholly before it are dropped and
  // decoding goes on ahead of it.
  void reached(std::uint64_t view_pos);
  // The decoded bytes of stream `stream` from `within` on, as far as they are decoded (at least
  // one; waits for them); valid until the next call. A failure is the decoder's text.
  std::expected<std::string_view, std::string> read(std::size_t stream, std::uint64_t within);
  std::size_t pieces() const;
  std::uint64_t budget() const;
  // What the decoder did so far: the most memory it held, the most pieces decoded at once, and
  // how often a worker waited for room.
  struct Counts {
    std::uint64_t peak_held = 0;
    unsigned most_running = 0;
    std::uint64_t waits = 0;
  };
  Counts counts() const;

 private:
  std::unique_ptr<State> state_;
};

// The LZMA and LZMA2 folders with no filter after their coder that split into pieces: decoded
// on the pool for blocking work and written by the workers straight into their entries' files,
// each piece at its place in them, every entry's checksum summed on the way. Nothing of them
// waits in memory for a writing thread: a worker holds its decoder and a small output buffer.
// Entries are numbered as in `SevenZipPlan::entries`; pieces are taken in archive order, and no
// entry at or after the earliest failure is begun.
class FolderWriter {
 public:
  struct State;
  // What the workers ask of the extraction, from any thread.
  struct Sink {
    // Makes entry `index`'s file (already admitted); the writer closes it once it is complete.
    std::function<std::expected<support::Fd, Failure>(std::size_t index)> create;
    // Entry `index` is complete, closed and its checksum holds: the writer's own checks.
    std::function<std::expected<void, Failure>(std::size_t index)> finished;
    // What a decoding or checksum failure of entry `index` (its text) means to the user.
    std::function<Failure(std::size_t index, std::string text)> reader_failure;
    EarliestFailure* failed = nullptr;
  };
  explicit FolderWriter(std::unique_ptr<State> state);
  // Stops the workers and waits for them.
  ~FolderWriter();
  FolderWriter(const FolderWriter&) = delete;
  FolderWriter& operator=(const FolderWriter&) = delete;

  // Starts the workers.
  void start(Sink sink);
  // Waits for the workers, then makes the entries without bytes (size 0) of the writer's folders.
  void wait();
  std::size_t pieces() const;
  unsigned workers() const;
  // The most memory the workers' decoders and chunks take at once.
  std::uint64_t memory() const;

 private:
  std::unique_ptr<State> state_;
};

struct SevenZipPlan {
  // Entries with data in folder order, then the entries without data in header order.
  std::vector<SevenZipEntry> entries;
  std::size_t with_data = 0;
  // The rewritten archive (signature header, pack streams, plain header) of the folders the
  // system library reads; empty when it reads none.
  std::vector<ViewSegment> view;
  // Decodes the view's `decoded` segments; none when no folder of the view is decoded ahead.
  std::shared_ptr<StreamDecoder> decoder;
  // Writes the folders that are not in the view; none when every folder is there.
  std::shared_ptr<FolderWriter> writer;
  // Whether a folder's key was refused for the archive's key budget (its reads then fail).
  std::function<bool()> keys_refused;
};

// Reads the archive's headers (decrypting and decoding an encoded header) and plans the plain
// view. Without a password, encrypted folders keep their ciphertext: their entries must not be
// read. With several threads (`decode_threads`), LZMA and LZMA2 folders that can be split into
// pieces are planned for the folder writer, or for the decoder when a filter follows the coder.
// Failures: reader texts, PasswordRequired/BadPassword for an encrypted header.
std::expected<SevenZipPlan, Failure> seven_zip_read(const Source& source, const std::optional<std::string>& password,
                                                    const Limits& limits);

}  // namespace launcher_lib::archive::formats

namespace launcher_lib::archive {

std::expected<void, Failure> extract_seven_zip(int fd, std::uint64_t size, Extraction& ex,
                                               const std::optional<std::string>& password, const Limits& limits);

}  // namespace launcher_lib::archive
