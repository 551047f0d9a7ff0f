// The standard filters of the RAR 2.9 method, and the audio predictor that its audio filter
// shares with the RAR 2.0 audio blocks.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace launcher_lib::archive::formats::rar4 {

enum class FilterType { none, e8, e8e9, itanium, delta, rgb, audio };
inline constexpr std::uint32_t vm_memory = 0x40000;

struct Filter {
  FilterType type = FilterType::none;
  std::uint32_t block_start = 0, block_length = 0;
  bool next_window = false;
  std::array<std::uint32_t, 7> r{};
  std::size_t parent = 0;
};

template <class Bits>
std::uint32_t read_vm_number(Bits& in) {
  std::uint32_t data = in.getbits();
  switch (data & 0xC000) {
    case 0: in.addbits(6); return (data >> 10) & 0x0F;
    case 0x4000:
      if ((data & 0x3C00) == 0) {
        in.addbits(14);
        return 0xFFFFFF00 | ((data >> 2) & 0xFF);
      }
      in.addbits(10);
      return (data >> 6) & 0xFF;
    case 0x8000:
      in.addbits(2);
      data = in.getbits();
      in.addbits(16);
      return data;
    default:
      in.addbits(2);
      data = in.getbits() << 16;
      in.addbits(16);
      data |= in.getbits();
      in.addbits(16);
      return data;
  }
}

// Runs a filter; its output is where `out_at` says, `out_size` bytes long (the size it was given,
// its fifth register, within the filter memory). A filter whose parameters do not fit leaves its
// input as it is, as RAR does.
void run_filter(const Filter& f, std::vector<unsigned char>& mem, std::uint32_t file_offset, std::size_t& out_at,
                std::uint32_t& out_size);

// The standard filter whose program this is; none for any other program.
FilterType standard_filter(const std::vector<unsigned char>& code);

// The adaptive predictor of RAR's audio coding, one per channel: a byte is predicted from the last
// ones of its channel (with five terms, also from the last delta across channels), and every 32
// bytes the weight of the term whose error sum was least moves by one.
struct AudioPredictor {
  int k[5] = {};
  int d1 = 0, d2 = 0, d3 = 0, d4 = 0, last_delta = 0;
  unsigned dif[11] = {};
  unsigned count = 0;  // bytes decoded; the weights move when it is a multiple of 32
  int last_char = 0;
};

// Decodes one byte from its coded difference `delta`. `terms` is 3 for the 2.9 filter and 5 for
// the 2.0 audio blocks, which also weigh `channel_delta` (and set it for the next channel).
unsigned char audio_step(AudioPredictor& v, unsigned delta, int& channel_delta, unsigned terms);

}  // namespace launcher_lib::archive::formats::rar4
