// 7z folders of LZMA, LZMA2 and PPMd decoded in pieces on many threads: ahead of the system library
// (`StreamDecoder`) or straight into their entries' files (`FolderWriter`), and the plan that
// hands folders to them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/extraction.hpp"
#include "archive/reading.hpp"
#include "archive/segments.hpp"
#include "archive/seven_zip_headers.hpp"
#include "support/files.hpp"

namespace launcher_lib::archive::formats {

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

}  // namespace launcher_lib::archive::formats

namespace launcher_lib::archive::formats::sevenz {

// Hands the LZMA and LZMA2 folders that can be decoded in pieces to the workers: such a folder
// holds that coder on its one pack stream, alone or followed by the x86 filter (which the system
// library applies after a Copy coder); its encrypted stream, if any, is decrypted; the budget
// holds the decoders and output chunks of two pieces at least. A folder with the coder alone goes
// to the folder writer and leaves the view (`written`). One with the filter is decoded ahead of
// the system library in what the writer leaves of the budget, and becomes a Copy folder whose
// pack stream is the decoded stream. LZMA folders are handed over only when their pieces can keep
// several threads busy. PPMd folders are always ours, with whatever filters follow the coder, one
// piece each, on however many threads (the system library's PPMd decoder is not used); their
// models are held even beyond the budget, up to 1 GiB (a larger one is refused with a text).
struct DecodingPlan {
  std::shared_ptr<StreamDecoder> decoder;
  std::shared_ptr<FolderWriter> writer;
  std::vector<bool> written;                              // by folder: the writer's
  std::vector<std::optional<std::size_t>> folder_stream;  // by folder: its stream in the writer
};
DecodingPlan plan_decoding(const Source& src, Streams& s, std::vector<ViewSegment>& packs, unsigned threads,
                           std::uint64_t budget);

// The folders the view keeps (those the writer does not take), with their pack streams and
// substreams.
void keep_folders(Streams& s, std::vector<ViewSegment>& packs, const std::vector<bool>& written);

}  // namespace launcher_lib::archive::formats::sevenz
