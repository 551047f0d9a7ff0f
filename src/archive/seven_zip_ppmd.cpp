// 7-Zip's range decoder under the shared PPMd model.
#include "archive/seven_zip_ppmd.hpp"

#include <algorithm>
#include <vector>

#include "archive/ppmd.hpp"

namespace launcher_lib::archive::formats {

namespace {

constexpr std::uint32_t min_memory = 1u << 11;
constexpr std::uint32_t top = 1u << 24;
constexpr int bin_shift = 14;  // decode_bit's probabilities are in 2^14ths
constexpr std::size_t input_buffer = 64 << 10;

// The code lies in [0, range); every decision takes the code's share off the bottom. Bytes come
// in most significant first whenever the range drops below 2^24.
class RangeDecoder final : public PpmdRangeDecoder {
 public:
  // The stream's first byte is always 0 (the encoder's carry slot), then the first four of the code.
  bool start(SevenZipPpmd::Input input) {
    input_ = std::move(input);
    pos_ = end_ = 0;
    past_end_ = failed_ = false;
    range_ = 0xFFFFFFFF;
    code_ = 0;
    if (byte() != 0) return false;
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | byte();
    return code_ < range_ && ok();
  }
  // Whether every byte so far was the stream's own and every step was sound.
  bool ok() const { return !past_end_ && !failed_; }

  std::uint32_t threshold(std::uint32_t total) override {
    if (total == 0 || total > range_) {
      failed_ = true;
      return total;  // past every symbol: the model stops
    }
    return code_ / (range_ /= total);
  }
  void decode(std::uint32_t start, std::uint32_t size) override {
    code_ -= start * range_;
    range_ *= size;
    normalize();
  }
  bool decode_bit(std::uint32_t size0) override {
    std::uint32_t bound = (range_ >> bin_shift) * size0;
    bool first = code_ < bound;
    if (first) {
      range_ = bound;
    } else {
      code_ -= bound;
      range_ -= bound;
    }
    normalize();
    return first;
  }

 private:
  void normalize() {
    if (range_ == 0) {
      // Only a damaged stream gets here; the range is set whole again so that decoding ends.
      failed_ = true;
      range_ = 0xFFFFFFFF;
    }
    while (range_ < top) {
      code_ = (code_ << 8) | byte();
      range_ <<= 8;
    }
  }
  std::uint32_t byte() {
    if (pos_ == end_ && !refill()) {
      past_end_ = true;
      return 0;
    }
    return buffer_[pos_++];
  }
  bool refill() {
    if (past_end_ || failed_) return false;
    if (buffer_.empty()) buffer_.resize(input_buffer);
    std::ptrdiff_t n = input_(buffer_.data(), buffer_.size());
    if (n < 0) failed_ = true;
    if (n <= 0) return false;
    pos_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
  }

  SevenZipPpmd::Input input_;
  std::vector<unsigned char> buffer_;
  std::size_t pos_ = 0, end_ = 0;
  bool past_end_ = false, failed_ = false;
  std::uint32_t range_ = 0, code_ = 0;
};

}  // namespace

std::optional<SevenZipPpmdProps> seven_zip_ppmd_props(std::string_view props, std::uint64_t max_memory) {
  if (props.size() != 5) return std::nullopt;
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(props[i])); };
  SevenZipPpmdProps p;
  p.order = static_cast<int>(b(0));
  p.memory = b(1) | (b(2) << 8) | (b(3) << 16) | (b(4) << 24);
  // 7-Zip's own bounds: orders 2 to 64, 2 KiB up to the largest heap 32-bit offsets reach.
  if (p.order < 2 || p.order > 64 || p.memory < min_memory || p.memory > 0xFFFFFFFFu - 3 * 12 || p.memory > max_memory)
    return std::nullopt;
  return p;
}

std::uint64_t seven_zip_ppmd_memory(const SevenZipPpmdProps& props, std::uint64_t out_size) {
  // A decoded byte adds one byte of text and, in each context of up to the order, a state and at
  // most a new context; blocks grown in place leave their old units behind, so three units each.
  const std::uint64_t per_byte = 1 + 3 * 12 * (static_cast<std::uint64_t>(props.order) + 1);
  const std::uint64_t first = 12 * 130;  // the order-0 context and its 256 states
  std::uint64_t reach = out_size > (std::uint64_t{1} << 40) / per_byte ? props.memory : first + out_size * per_byte;
  // The model's tables and the input buffer.
  return std::min<std::uint64_t>(props.memory, reach) + (64 << 10) + input_buffer;
}

struct SevenZipPpmd::State {
  RangeDecoder coder;
  PpmdH model;
  bool running = false;
};

SevenZipPpmd::SevenZipPpmd() : s_(std::make_unique<State>()) {}
SevenZipPpmd::~SevenZipPpmd() = default;

bool SevenZipPpmd::start(const SevenZipPpmdProps& props, Input input) {
  s_->running = s_->coder.start(std::move(input)) && s_->model.start(s_->coder, props.order, props.memory);
  return s_->running;
}

bool SevenZipPpmd::decode(unsigned char* out, std::size_t n) {
  if (!s_->running) return false;
  for (std::size_t i = 0; i < n; ++i) {
    int c = s_->model.decode();
    if (c < 0) {
      s_->running = false;
      return false;
    }
    out[i] = static_cast<unsigned char>(c);
    if ((i & 0xFFF) == 0xFFF && !s_->coder.ok()) break;
  }
  // Bytes past the stream's end are read as zeros; anything decoded from them is not the stream's.
  s_->running = s_->coder.ok();
  return s_->running;
}

}  // namespace launcher_lib::archive::formats
