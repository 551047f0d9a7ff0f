// The RAR 2.0 method: LZ blocks and audio blocks of up to four channels.
#include "archive/rar4_decoding.hpp"

namespace launcher_lib::archive::formats {

using namespace rar4;

// Reads a block header and its code lengths: the top bit marks an audio block, and unless the next
// bit is set old_table20 is cleared before read_lengths. Audio blocks carry 257 lengths per
// channel, up to 1028 for four channels; LZ blocks carry 374, split into 298 main, 48 distance and
// 28 repeat-length codes.
void Rar4Decoder::State::read_tables20() {
  std::uint32_t field = in.getbits();
  audio_block = field & 0x8000;
  if (!(field & 0x4000)) old_table20.fill(0);
  in.addbits(2);
  std::size_t size;
  if (audio_block) {
    channels = ((field >> 12) & 3) + 1;  // the two bits after the block flags
    // A channel count smaller than before would otherwise leave cur_channel past the last table.
    if (cur_channel >= channels) cur_channel = 0;
    in.addbits(2);
    size = 257 * channels;
  } else {
    size = 298 + 48 + 28;
  }
  std::array<unsigned char, 1028> table{};
  read_lengths(table.data(), size, false);
  if (audio_block) {
    for (unsigned c = 0; c < channels; ++c) md[c].build(table.data() + c * 257, 257);
  } else {
    ld.build(table.data(), 298);
    dd.build(table.data() + 298, 48);
    rd.build(table.data() + 346, 28);
  }
  tables_read20 = true;
}

// Turns the decoded value into the next byte of the current channel using that channel's own audio
// state.
unsigned char Rar4Decoder::State::decode_audio(int delta) {
  return audio_step(audio[cur_channel], static_cast<unsigned>(delta), channel_delta, 5);
}

void Rar4Decoder::State::copy_string20(std::uint32_t length, std::uint32_t distance) {
  // The slot index wraps by masking, so the four most recent distances are kept; the length is
  // also charged against the member's budget.
  last_dist = old_dist[old_dist_ptr++ & 3] = distance;
  last_length = length;
  remaining20 -= static_cast<std::int64_t>(length);
  copy_string(length, distance);
}

// Decodes until the member's budget goes negative or output must be taken. Main symbols: below 256
// literals, 256 repeats the last match, 257 to 260 reuse a stored distance with a new length, 261
// to 268 short distances of length 2, 269 new tables, and 270 and up a length with a distance.
void Rar4Decoder::State::decode20() {
  while (!ended) {
    if (remaining20 < 0) {
      // The member is complete: a table update may follow its last symbol, when there is
      // room for one.
      if (in.has_bytes(5)) {
        if (audio_block) {
          if (md[cur_channel].decode(in) == 256) read_tables20();
        } else if (ld.decode(in) == 269) {
          read_tables20();
        }
      }
      ended = true;
      break;
    }
    if (flush_due(270)) {
      write_buf();
      if (!out.empty()) return;
    }
    if (audio_block) {
      unsigned a = md[cur_channel].decode(in);
      if (a == 256) {
        read_tables20();
        continue;
      }
      window[unp_ptr] = decode_audio(static_cast<int>(a));
      unp_ptr = (unp_ptr + 1) & window_mask;
      // Channels are interleaved byte by byte, each decoded with its own table.
      if (++cur_channel == channels) cur_channel = 0;
      --remaining20;
      continue;
    }
    unsigned number = ld.decode(in);
    if (number < 256) {
      window[unp_ptr] = static_cast<unsigned char>(number);
      unp_ptr = (unp_ptr + 1) & window_mask;
      --remaining20;
      continue;
    }
    if (number > 269) {
      number -= 270;
      if (number >= 28) throw Damaged{};
      std::uint32_t length = l_decode[number] + 3;
      if (unsigned b = l_bits[number]) length += in.bits(b);
      unsigned dist_number = dd.decode(in);
      if (dist_number >= 48) throw Damaged{};
      std::uint32_t distance = dist_tables.decode[dist_number] + 1;
      if (unsigned b = dist_tables.bits[dist_number]) distance += in.bits(b);
      // Far matches get longer: a distance of 0x50000 adds 2 to the length.
      if (distance >= 0x2000) {
        ++length;
        if (distance >= 0x40000) ++length;
      }
      copy_string20(length, distance);
      continue;
    }
    if (number == 269) {
      read_tables20();
      continue;
    }
    if (number == 256) {
      copy_string20(last_length, last_dist);
      continue;
    }
    if (number < 261) {
      // Symbol 257 takes old_dist[(old_dist_ptr - 1) & 3], the latest distance, and 260 the oldest
      // of the four.
      std::uint32_t distance = old_dist[(old_dist_ptr - (number - 256)) & 3];
      unsigned length_number = rd.decode(in);
      if (length_number >= 28) throw Damaged{};
      std::uint32_t length = l_decode[length_number] + 2;
      if (unsigned b = l_bits[length_number]) length += in.bits(b);
      // Distances of 0x101, 0x2000 and 0x40000 or more each add one to the length.
      if (distance >= 0x101) {
        ++length;
        if (distance >= 0x2000) {
          ++length;
          if (distance >= 0x40000) ++length;
        }
      }
      copy_string20(length, distance);
      continue;
    }
    unsigned n = number - 261;
    // n runs from 0 to 7.
    std::uint32_t distance = sd_decode[n] + 1;
    if (unsigned b = sd_bits[n]) distance += in.bits(b);
    copy_string20(2, distance);
  }
  write_buf();
}

}  // namespace launcher_lib::archive::formats
