#include "archive/branch_filters.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace launcher_lib::archive::formats {

std::optional<lzma_vli> lzma_filter_of(BranchKind kind) {
  switch (kind) {
    case BranchKind::x86: return LZMA_FILTER_X86;
    case BranchKind::powerpc: return LZMA_FILTER_POWERPC;
    case BranchKind::ia64: return LZMA_FILTER_IA64;
    case BranchKind::arm: return LZMA_FILTER_ARM;
    case BranchKind::armthumb: return LZMA_FILTER_ARMTHUMB;
    case BranchKind::arm64: return LZMA_FILTER_ARM64;
    case BranchKind::sparc: return LZMA_FILTER_SPARC;
    case BranchKind::delta: return LZMA_FILTER_DELTA;
    default: return std::nullopt;
  }
}

bool cuts_at_16(BranchKind kind) {
  return kind == BranchKind::powerpc || kind == BranchKind::ia64 || kind == BranchKind::arm ||
         kind == BranchKind::arm64 || kind == BranchKind::sparc;
}

namespace {

const std::string filter_failed = "Damaged 7-Zip archive";

// liblzma's converters run only ahead of its LZMA2 decoder: the bytes reach it as LZMA2 chunks
// that are stored uncompressed (a three-byte head before up to 64 KiB each, an end byte last),
// which its decoder passes on as they are.
class LzmaFilterStage : public ByteStage {
 public:
  LzmaFilterStage(const FilterParams& params, std::unique_ptr<ByteStage> input) : input_(std::move(input)) {
    bcj_.start_offset = params.start;
    delta_.type = LZMA_DELTA_TYPE_BYTE;
    delta_.dist = std::clamp(params.distance, 1u, 256u);
    lzma_lzma_preset(&lzma_, 0);
    lzma_.dict_size = LZMA_DICT_SIZE_MIN;
    lzma_vli id = *lzma_filter_of(params.kind);
    lzma_filter filters[3] = {{id, id == LZMA_FILTER_DELTA ? static_cast<void*>(&delta_) : &bcj_},
                              {LZMA_FILTER_LZMA2, &lzma_},
                              {LZMA_VLI_UNKNOWN, nullptr}};
    ok_ = lzma_raw_decoder(&strm_, filters) == LZMA_OK;
  }
  ~LzmaFilterStage() override { lzma_end(&strm_); }

  std::expected<std::size_t, std::string> read(std::uint8_t* out, std::size_t n) override {
    if (!ok_) return std::unexpected(filter_failed);
    if (finished_ || n == 0) return 0;
    strm_.next_out = out;
    strm_.avail_out = n;
    for (;;) {
      if (strm_.avail_in == 0 && !input_done_) {
        auto got = input_->read(in_.data() + 3, chunk);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) {
          in_[0] = 0;  // the end
          strm_.avail_in = 1;
          input_done_ = true;
        } else {
          in_[0] = first_ ? 1 : 2;
          in_[1] = static_cast<std::uint8_t>((*got - 1) >> 8);
          in_[2] = static_cast<std::uint8_t>((*got - 1) & 0xFF);
          strm_.avail_in = *got + 3;
          first_ = false;
        }
        strm_.next_in = in_.data();
      }
      std::size_t in_before = strm_.avail_in;
      lzma_ret ret = lzma_code(&strm_, input_done_ ? LZMA_FINISH : LZMA_RUN);
      std::size_t made = n - strm_.avail_out;
      if (ret == LZMA_STREAM_END) {
        finished_ = true;
        return made;
      }
      if (ret != LZMA_OK) return std::unexpected(filter_failed);
      if (made > 0) return made;
      if (strm_.avail_in == in_before && input_done_) return std::unexpected(filter_failed);
    }
  }

 private:
  static constexpr std::size_t chunk = 65536;
  std::unique_ptr<ByteStage> input_;
  lzma_options_bcj bcj_{};
  lzma_options_delta delta_{};
  lzma_options_lzma lzma_{};
  lzma_stream strm_ = LZMA_STREAM_INIT;
  std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(chunk + 3);
  bool ok_ = false, first_ = true, input_done_ = false, finished_ = false;
};

std::uint32_t get_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint32_t get_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// RISC-V: the encoder made JAL targets and AUIPC pairs (AUIPC and the instruction that uses its
// register) absolute; this puts them back relative to their position. A JAL with rd x1 or x5
// carries its target in its immediate bits, reordered; an AUIPC pair is stored either as a fake
// pair (left as it is), or as an AUIPC with rd x0 or x2 holding the second instruction's fields,
// followed by the big-endian absolute address.
class RiscvFilter : public InPlaceFilter {
 public:
  explicit RiscvFilter(std::uint32_t start) : pos_(start) {}
  std::size_t convert(std::uint8_t* b, std::size_t n, bool last) override {
    std::size_t i = 0;
    if (n >= 8) {
      for (; i <= n - 8; i += 2) {
        std::uint32_t inst = b[i];
        if (inst == 0xEF) {
          std::uint32_t b1 = b[i + 1];
          if ((b1 & 0x0D) != 0) continue;  // rd is neither x1 nor x5
          std::uint32_t b2 = b[i + 2], b3 = b[i + 3];
          std::uint32_t addr = ((b1 & 0xF0) << 13) | (b2 << 9) | (b3 << 1);
          addr -= pos_ + static_cast<std::uint32_t>(i);
          b[i + 1] = static_cast<std::uint8_t>((b1 & 0x0F) | ((addr >> 8) & 0xF0));
          b[i + 2] = static_cast<std::uint8_t>(((addr >> 16) & 0x0F) | ((addr >> 7) & 0x10) | ((addr << 4) & 0xE0));
          b[i + 3] = static_cast<std::uint8_t>(((addr >> 4) & 0x7F) | ((addr >> 13) & 0x80));
          i += 2;
        } else if ((inst & 0x7F) == 0x17) {
          inst = get_le32(b + i);
          std::uint32_t inst2;
          if (inst & 0xE80) {
            // rd is neither x0 nor x2: a pair the encoder left alone unless it pairs up.
            inst2 = get_le32(b + i + 4);
            if (((inst << 8) ^ (inst2 - 3)) & 0xF8003) {
              i += 4;
              continue;
            }
            std::uint32_t addr = (inst & 0xFFFFF000) + (inst2 >> 20);
            inst = 0x17 | (2 << 7) | (inst2 << 12);
            inst2 = addr;
          } else {
            std::uint32_t rs1 = inst >> 27;
            if (static_cast<std::uint32_t>((inst - 0x3117) << 18) >= (rs1 & 0x1D)) {
              i += 2;
              continue;
            }
            std::uint32_t addr = get_be32(b + i + 4) - (pos_ + static_cast<std::uint32_t>(i));
            inst2 = (inst >> 12) | (addr << 20);
            inst = 0x17 | (rs1 << 7) | ((addr + 0x800) & 0xFFFFF000);
          }
          put_le32(b + i, inst);
          put_le32(b + i + 4, inst2);
          i += 6;
        }
      }
    }
    if (last) i = n;
    i = std::min(i, n);
    pos_ += static_cast<std::uint32_t>(i);
    return i;
  }

 private:
  std::uint32_t pos_;
};

// Swap2 and Swap4: every 2 or 4 bytes in reverse order; a shorter tail is left as it is.
class SwapFilter : public InPlaceFilter {
 public:
  explicit SwapFilter(std::size_t width) : width_(width) {}
  std::size_t convert(std::uint8_t* b, std::size_t n, bool last) override {
    std::size_t whole = n - n % width_;
    for (std::size_t i = 0; i < whole; i += width_) std::reverse(b + i, b + i + width_);
    return last ? n : whole;
  }

 private:
  std::size_t width_;
};

class OwnFilterStage : public ByteStage {
 public:
  OwnFilterStage(std::unique_ptr<InPlaceFilter> filter, std::unique_ptr<ByteStage> input)
      : filter_(std::move(filter)), input_(std::move(input)) {}

  std::expected<std::size_t, std::string> read(std::uint8_t* out, std::size_t n) override {
    for (;;) {
      if (start_ < final_) {
        std::size_t k = std::min(n, final_ - start_);
        std::memcpy(out, buf_.data() + start_, k);
        start_ += k;
        return k;
      }
      if (done_) return 0;
      // What waits for more bytes (fewer than 8) moves to the front.
      std::memmove(buf_.data(), buf_.data() + final_, end_ - final_);
      end_ -= final_;
      start_ = final_ = 0;
      auto got = input_->read(buf_.data() + end_, buf_.size() - end_);
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got == 0) done_ = true;
      end_ += *got;
      final_ = filter_->convert(buf_.data(), end_, done_);
      if (done_) final_ = end_;
    }
  }

 private:
  std::unique_ptr<InPlaceFilter> filter_;
  std::unique_ptr<ByteStage> input_;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(256 << 10);
  std::size_t start_ = 0, final_ = 0, end_ = 0;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<InPlaceFilter> own_filter(const FilterParams& params) {
  switch (params.kind) {
    case BranchKind::riscv: return std::make_unique<RiscvFilter>(params.start);
    case BranchKind::swap2: return std::make_unique<SwapFilter>(2);
    case BranchKind::swap4: return std::make_unique<SwapFilter>(4);
    default: return nullptr;
  }
}

std::unique_ptr<ByteStage> filter_stage(const FilterParams& params, std::unique_ptr<ByteStage> input) {
  if (auto own = own_filter(params)) return std::make_unique<OwnFilterStage>(std::move(own), std::move(input));
  return std::make_unique<LzmaFilterStage>(params, std::move(input));
}

}  // namespace launcher_lib::archive::formats
