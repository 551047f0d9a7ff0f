// 7z folders of LZMA, LZMA2 and PPMd decoded in pieces on many threads: ahead of the system library
// (`StreamDecoder`) or straight into their entries' files (`FolderWriter`), and the plan that
// hands folders to them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "archive/seven_zip_headers.hpp"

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
