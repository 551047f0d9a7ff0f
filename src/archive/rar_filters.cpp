/*
 * Runs the standard RAR 2.9 filters over a byte buffer, recognises a filter program by its length
 * and CRC-32, and performs one step of the adaptive audio predictor. `run_filter` passes the fifth
 * register as the size to `apply_filter`, then reports where the result lies. That is right after
 * the input for the delta, RGB and audio filters when they succeeded, and otherwise at offset 0,
 * where the input was changed in place or left untouched. `audio_step` keeps its state in the
 * caller's `AudioPredictor`, one per channel, so bytes of a channel must be fed in order.
 */
#include "archive/rar_filters.hpp"

#include <climits>
#include <cstdlib>

#include "archive/bytes.hpp"

namespace launcher_lib::archive::formats::rar4 {

namespace {

// Runs a standard filter over the `size` bytes at the start of `mem` (room for the output after
// them); the delta, RGB and audio filters write their output after the input. False when the
// filter's parameters do not fit.
bool apply_filter(const Filter& f, std::vector<unsigned char>& mem, std::uint32_t size, std::uint32_t file_offset) {
  unsigned char* d = mem.data();
  switch (f.type) {
    case FilterType::e8:
    case FilterType::e8e9: {
      // The lower bound keeps `size - 4` below from wrapping; operands are read only up to `size -
      // 1`.
      if (size > vm_memory || size < 4) return false;
      const std::int32_t file_size = 0x1000000;
      unsigned char second = f.type == FilterType::e8e9 ? 0xE9 : 0xE8;
      for (std::uint32_t cur = 0; cur < size - 4;) {
        unsigned char c = d[cur++];
        if (c == 0xE8 || c == second) {
          // `cur` is already past the marker byte, so this is the operand's position in the file.
          auto offset = static_cast<std::int32_t>(cur + file_offset);
          auto addr = static_cast<std::int32_t>(le32(d + cur));
          std::uint32_t put = 0;
          bool write = false;
          // Example: operand 0x100 at offset 0x40 becomes 0xC0. Operand -0x10 at offset 0x40 sums
          // to 0x30, which is not negative, so it becomes -0x10 + 0x1000000. Operands at or above
          // `file_size`, or negative ones whose sum stays negative, are kept.
          if (addr < 0) {
            if (static_cast<std::int32_t>(static_cast<std::uint32_t>(addr) + static_cast<std::uint32_t>(offset)) >= 0) {
              put = static_cast<std::uint32_t>(addr) + file_size;
              write = true;
            }
          } else if (addr < file_size) {
            put = static_cast<std::uint32_t>(addr) - static_cast<std::uint32_t>(offset);
            write = true;
          }
          if (write)
            for (int i = 0; i < 4; ++i) d[cur + i] = static_cast<unsigned char>(put >> (8 * i));
          // Skipping the operand keeps a marker byte inside it from being taken as a new one.
          cur += 4;
        }
      }
      return true;
    }
    case FilterType::itanium: {
      // Each pass reads a 16-byte bundle plus four bytes past a bit position, so at least 21 bytes
      // are needed for `size - 21` not to wrap.
      if (size > vm_memory || size < 21) return false;
      static const unsigned char masks[16] = {4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
      std::uint32_t cur = 0;
      // Bundle index in the file; it rises by one with each 16 bytes.
      std::uint32_t file = file_offset >> 4;
      // Reads four bytes little-endian from the byte holding `pos`, so `count` plus the bit offset
      // must stay within 32.
      auto get_bits = [&](unsigned char* p, unsigned pos, unsigned count) {
        unsigned byte = pos >> 3, bit = pos & 7;
        std::uint32_t v = le32(p + byte);
        return (v >> bit) & ((1u << count) - 1);
      };
      auto set_bits = [&](unsigned char* p, std::uint32_t value, unsigned pos, unsigned count) {
        unsigned byte = pos >> 3, bit = pos & 7;
        std::uint32_t and_mask = ~(((1u << count) - 1) << bit);
        value <<= bit;
        for (int i = 0; i < 4; ++i) {
          p[byte + i] &= static_cast<unsigned char>(and_mask);
          p[byte + i] |= static_cast<unsigned char>(value);
          and_mask = (and_mask >> 8) | 0xFF000000;
          value >>= 8;
        }
      };
      while (cur < size - 21) {
        unsigned char* p = d + cur;
        // Low five bits below 0x10 give a negative index and the bundle is left as it is.
        int byte = (p[0] & 0x1F) - 0x10;
        if (byte >= 0) {
          unsigned char cmd_mask = masks[byte];
          if (cmd_mask != 0)
            for (unsigned i = 0; i <= 2; ++i)
              if (cmd_mask & (1 << i)) {
                unsigned start = i * 41 + 5;
                unsigned op_type = get_bits(p, start + 37, 4);
                if (op_type == 5) {
                  std::uint32_t offset = get_bits(p, start + 13, 20);
                  // The 20-bit field is made relative by subtracting the bundle index, wrapping
                  // within 20 bits.
                  set_bits(p, (offset - file) & 0xFFFFF, start + 13, 20);
                }
              }
        }
        cur += 16;
        ++file;
      }
      return true;
    }
    case FilterType::delta: {
      std::uint32_t channels = f.r[0];
      // No channels: the output is the filter memory after the input, untouched, as RAR's own
      // program for this filter leaves it.
      if (size > vm_memory / 2 || channels > 1024) return false;
      std::uint32_t src = 0;
      for (std::uint32_t c = 0; c < channels; ++c) {
        unsigned char prev = 0;
        // Input is read in order while output for channel `c` goes to every `channels`-th byte
        // after the input. Example: one channel, input 5 then 3, gives 251 (0 - 5) then 248.
        for (std::uint32_t dst = size + c; dst < 2 * size; dst += channels)
          d[dst] = (prev = static_cast<unsigned char>(prev - d[src++]));
      }
      return true;
    }
    case FilterType::rgb: {
      // A register below 3 wraps to a huge width, which the check below refuses.
      std::uint32_t width = f.r[0] - 3, pos_r = f.r[1];
      if (size > vm_memory / 2 || size < 3 || width > size || pos_r > 2) return false;
      const unsigned char* src = d;
      unsigned char* dst = d + size;
      for (std::uint32_t c = 0; c < 3; ++c) {
        unsigned prev = 0;
        for (std::uint32_t i = c; i < size; i += 3) {
          unsigned predicted;
          // Once a row above exists, the neighbour (left, up or up-left) nearest to left + up -
          // up-left is the prediction. Ties go to left, then up.
          if (i >= width + 3) {
            const unsigned char* upper = dst + i - width;
            unsigned up = upper[0], up_left = *(upper - 3);
            predicted = prev + up - up_left;
            int pa = std::abs(static_cast<int>(predicted - prev)), pb = std::abs(static_cast<int>(predicted - up)),
                pc = std::abs(static_cast<int>(predicted - up_left));
            if (pa <= pb && pa <= pc) predicted = prev;
            else if (pb <= pc) predicted = up;
            else predicted = up_left;
          } else {
            predicted = prev;
          }
          dst[i] = static_cast<unsigned char>(prev = (predicted - *src++) & 0xFF);
        }
      }
      // Green is added back to the two colours on either side of it, starting at offset `pos_r`.
      for (std::uint32_t i = pos_r; i + 2 < size; i += 3) {
        unsigned char g = dst[i + 1];
        dst[i] = static_cast<unsigned char>(dst[i] + g);
        dst[i + 2] = static_cast<unsigned char>(dst[i + 2] + g);
      }
      return true;
    }
    case FilterType::audio: {
      std::uint32_t channels = f.r[0];
      // Unlike delta, zero channels are refused here.
      if (size > vm_memory / 2 || channels > 128 || channels == 0) return false;
      const unsigned char* src = d;
      unsigned char* dst = d + size;
      for (std::uint32_t c = 0; c < channels; ++c) {
        AudioPredictor v;
        v.count = UINT32_MAX;  // the filter's weights first move at its first byte
        // Only five-term steps read or set the channel delta.
        int unused = 0;
        for (std::uint32_t i = c; i < size; i += channels) dst[i] = audio_step(v, *src++, unused, 3);
      }
      return true;
    }
    default: return false;
  }
}

}  // namespace

void run_filter(const Filter& f, std::vector<unsigned char>& mem, std::uint32_t file_offset, std::size_t& out_at,
                std::uint32_t& out_size) {
  // The unmasked register is the size given; sizes above the filter memory are refused inside.
  bool done = apply_filter(f, mem, f.r[4], file_offset);
  // `vm_memory` is a power of two, so this keeps the low 18 bits. For example, 0x40010 gives 0x10.
  out_size = f.r[4] & (vm_memory - 1);
  bool apart = f.type == FilterType::delta || f.type == FilterType::rgb || f.type == FilterType::audio;
  // Output counts as being after the input only if that filter succeeded and both halves fit in
  // memory. Otherwise it is read from 0.
  out_at = apart && done && 2 * std::uint64_t{out_size} <= vm_memory ? out_size : 0;
}

FilterType standard_filter(const std::vector<unsigned char>& code) {
  struct Known {
    std::size_t length;
    std::uint32_t crc;
    FilterType type;
  };
  static const Known known[] = {{53, 0xAD576887, FilterType::e8},       {57, 0x3CD7E57E, FilterType::e8e9},
                                {120, 0x3769893F, FilterType::itanium}, {29, 0x0E06077D, FilterType::delta},
                                {149, 0x1C2C5DC8, FilterType::rgb},     {216, 0xBC85E701, FilterType::audio}};
  // Both length and CRC must match; a program matching neither pair is none.
  std::uint32_t crc = crc32(code.data(), code.size());
  for (const auto& k : known)
    if (k.length == code.size() && k.crc == crc) return k.type;
  return FilterType::none;
}

unsigned char audio_step(AudioPredictor& v, unsigned delta, int& channel_delta, unsigned terms) {
  ++v.count;
  // History shifts by one: d2 becomes the change between the last two deltas.
  v.d4 = v.d3;
  v.d3 = v.d2;
  v.d2 = v.last_delta - v.d1;
  v.d1 = v.last_delta;
  int predicted = 8 * v.last_char + v.k[0] * v.d1 + v.k[1] * v.d2 + v.k[2] * v.d3;
  if (terms == 5) predicted += v.k[3] * v.d4 + v.k[4] * channel_delta;
  // The sum is in eighths; shifting by three and keeping the low byte gives the predicted byte.
  predicted = (predicted >> 3) & 0xFF;
  unsigned ch = static_cast<unsigned>(predicted) - delta;
  // The coded difference, taken as signed, is scaled by 8 to match the terms.
  int d = static_cast<signed char>(delta);
  d = static_cast<int>(static_cast<unsigned>(d) << 3);
  // The error each term's weight, one step up or down, would have made.
  const int term[5] = {v.d1, v.d2, v.d3, v.d4, channel_delta};
  v.dif[0] += static_cast<unsigned>(std::abs(d));
  for (unsigned t = 0; t < terms; ++t) {
    v.dif[2 * t + 1] += static_cast<unsigned>(std::abs(d - term[t]));
    v.dif[2 * t + 2] += static_cast<unsigned>(std::abs(d + term[t]));
  }
  v.last_delta = static_cast<signed char>(ch - static_cast<unsigned>(v.last_char));
  if (terms == 5) channel_delta = v.last_delta;
  v.last_char = static_cast<int>(ch & 0xFF);
  // Every 32 bytes the smallest error sum wins, with the lower index winning ties (so index 0, no
  // change, wins ties). Odd indexes lower a weight, down to at most -17, and even ones raise it,
  // up to 16. All sums then restart at zero.
  if ((v.count & 0x1F) == 0) {
    unsigned min = v.dif[0], which = 0;
    v.dif[0] = 0;
    for (unsigned i = 1; i <= 2 * terms; ++i) {
      if (v.dif[i] < min) {
        min = v.dif[i];
        which = i;
      }
      v.dif[i] = 0;
    }
    if (which > 0) {
      int& k = v.k[(which - 1) / 2];
      if (which % 2 == 1) {
        if (k >= -16) --k;
      } else if (k < 16) {
        ++k;
      }
    }
  }
  return static_cast<unsigned char>(ch);
}

}  // namespace launcher_lib::archive::formats::rar4
