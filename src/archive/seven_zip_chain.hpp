// Whole 7z folders decoded by us as one stream: every coder 7-Zip writes (Copy, LZMA, LZMA2,
// PPMd, BZip2, Deflate, Deflate64, BCJ2 and the branch and byte filters), bound as the folder's
// bind pairs say, AES already taken off its pack streams. Also the names of coders for texts.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/branch_filters.hpp"
#include "archive/extraction.hpp"
#include "archive/lzma_decoder.hpp"
#include "archive/reading.hpp"
#include "archive/seven_zip_headers.hpp"

namespace launcher_lib::archive::formats::sevenz {

inline const std::string bcj_id("\x03\x03\x01\x03", 4);
inline const std::string bcj2_id("\x03\x03\x01\x1B", 4);
inline const std::string bzip2_id("\x04\x02\x02", 3);
inline const std::string deflate_id("\x04\x01\x08", 3);
inline const std::string deflate64_id("\x04\x01\x09", 3);

// The reader text of a stage that could not get its memory; callers tell it from a damaged stream.
inline const std::string out_of_memory_text("Out of memory");

// "7z coder 0x21 (LZMA2)": the coder's id in hexadecimal, and its name when it has a known one.
std::string coder_name(const std::string& id);
// Starts `decoder` on an LZMA or LZMA2 coder's stream of `size` unpacked bytes; a failure is a
// reader text.
std::expected<void, std::string> start_lzma_coder(LzmaDecoder& decoder, const Coder& coder, std::uint64_t size);
// Whether we decode the coder (AES apart, which the view takes off).
bool known_coder(const std::string& id);
// The branch or byte filter of a coder id and its properties; none when it is no filter.
std::optional<FilterParams> filter_of(const Coder& coder);

// The plain text for the folder's first coder that we cannot decode; none when we decode them all.
std::optional<std::string> unknown_coder(const Folder& f);

// The most memory decoding the folder's `out_size` first bytes takes.
std::uint64_t folder_cost(const Folder& f, std::uint64_t out_size);

// The folder's main output, decoded from its pack streams: pack stream k (in the order of
// `f.packed`) is `input` from `starts[k]` to `starts[k + 1]`. PPMd models above `max_ppmd` bytes
// are refused. A failure is a reader text. BZip2 coders decode block by block on the share's spare
// threads, if one is given.
std::expected<std::unique_ptr<ByteStage>, std::string> folder_stage(const Folder& f, const Source& input,
                                                                    const std::vector<std::uint64_t>& starts,
                                                                    std::uint64_t max_ppmd,
                                                                    ThreadShare* share = nullptr);

}  // namespace launcher_lib::archive::formats::sevenz
