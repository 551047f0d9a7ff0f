// The RAR 1.5 method (also RAR 1.3's): adaptive Huffman codes for literals, lengths and
// distances.
#include "archive/rar4_decoding.hpp"

namespace launcher_lib::archive::formats {

using namespace rar4;

namespace {

// Each dec_ table works with the pos_ table of the same suffix through decode_num: dec lists
// ascending 16-bit thresholds, each list ending with 0xffff, and pos is indexed by the code length
// the thresholds select, giving the first value of that length.
constexpr unsigned dec_l1[] = {0x8000, 0xa000, 0xc000, 0xd000, 0xe000, 0xea00, 0xee00, 0xf000, 0xf200, 0xf200, 0xffff};
constexpr unsigned pos_l1[] = {0, 0, 0, 2, 3, 5, 7, 11, 16, 20, 24, 32, 32};
constexpr unsigned dec_l2[] = {0xa000, 0xc000, 0xd000, 0xe000, 0xea00, 0xee00, 0xf000, 0xf200, 0xf240, 0xffff};
constexpr unsigned pos_l2[] = {0, 0, 0, 0, 5, 7, 9, 13, 18, 22, 26, 34, 36};
constexpr unsigned dec_hf0[] = {0x8000, 0xc000, 0xe000, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xffff};
constexpr unsigned pos_hf0[] = {0, 0, 0, 0, 0, 8, 16, 24, 33, 33, 33, 33, 33};
constexpr unsigned dec_hf1[] = {0x2000, 0xc000, 0xe000, 0xf000, 0xf200, 0xf200, 0xf7e0, 0xffff};
constexpr unsigned pos_hf1[] = {0, 0, 0, 0, 0, 0, 4, 44, 60, 76, 80, 80, 127};
constexpr unsigned dec_hf2[] = {0x1000, 0x2400, 0x8000, 0xc000, 0xfa00, 0xffff, 0xffff, 0xffff};
constexpr unsigned pos_hf2[] = {0, 0, 0, 0, 0, 0, 2, 7, 53, 117, 233, 0, 0};
constexpr unsigned dec_hf3[] = {0x800, 0x2400, 0xee00, 0xfe80, 0xffff, 0xffff, 0xffff};
constexpr unsigned pos_hf3[] = {0, 0, 0, 0, 0, 0, 0, 2, 16, 218, 251, 0, 0};
constexpr unsigned dec_hf4[] = {0xff00, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff};
constexpr unsigned pos_hf4[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0};

// Rescales an adaptive table after a counter overflow: each entry keeps its high byte and gets a
// fresh counter in its low byte, 7 for the first 32 entries down to 0 for the last 32, and
// place[c] becomes the first slot of the group whose counter is c, so place[6] is 32 and place[0]
// is 224.
void corr_huff(std::array<std::uint16_t, 256>& set, std::array<std::uint8_t, 256>& place) {
  std::size_t k = 0;
  for (int i = 7; i >= 0; --i)
    for (int j = 0; j < 32; ++j, ++k) set[k] = static_cast<std::uint16_t>((set[k] & ~0xff) | i);
  // Cleared first so place[7], and every counter above 7, maps to slot 0.
  place.fill(0);
  for (int i = 6; i >= 0; --i) place[i] = static_cast<std::uint8_t>((7 - i) * 32);
}

}  // namespace

// Reads one code from the top of a 16-bit peek: the count of thresholds at or below num is added
// to start to give the code length, that many bits are consumed, and the offset into that length's
// interval is added to pos[length]. Example with dec_hf0, start 4 and num 0x9000: only 0x8000 is
// passed, the length becomes 5, and the result is ((0x9000 - 0x8000) >> 11) + pos_hf0[5] = 2 + 8 =
// 10.
template <std::size_t D, std::size_t P>
unsigned Rar4Decoder::State::decode_num(unsigned num, unsigned start, const unsigned (&dec)[D],
                                        const unsigned (&pos)[P]) {
  // Only the top 12 bits take part, so a masked num is at most 0xfff0 and the closing 0xffff entry
  // of every table stops the loop below.
  num &= 0xfff0;
  std::size_t i = 0;
  for (; i < D && dec[i] <= num; ++i) ++start;
  // A length above 16 would make the shift below negative, and one past the pos table has no base,
  // so both count as damaged data.
  if (start >= P || start > 16) throw Damaged{};
  in.addbits(start);
  return ((num - (i ? dec[i - 1] : 0)) >> (16 - start)) + pos[start];
}

// In a solid stream the adaptive tables and averages carry over from the previous member; only the
// flag state, the literal-run mode and the member's byte budget restart.
void Rar4Decoder::State::init15(bool solid) {
  V15& v = v15;
  if (!solid) {
    v.avr_plc_b = v.avr_ln1 = v.avr_ln2 = v.avr_ln3 = v.num_huf = v.buf60 = 0;
    v.avr_plc = 0x3500;
    v.max_dist3 = 0x2001;
    v.nhfb = v.nlzb = 0x80;
    for (unsigned i = 0; i < 256; ++i) {
      // Entries hold a symbol in the high byte and a use counter in the low byte; chset_a holds
      // plain distance values, and chset_c starts with (256 - i) mod 256 in its high byte, so slot
      // 0 holds 0, slot 1 0xff and slot 2 0xfe.
      v.chset[i] = v.chset_b[i] = static_cast<std::uint16_t>(i << 8);
      v.chset_a[i] = static_cast<std::uint16_t>(i);
      v.chset_c[i] = static_cast<std::uint16_t>(((~i + 1) & 0xff) << 8);
    }
    v.ntopl.fill(0);
    v.ntopl_b.fill(0);
    v.ntopl_c.fill(0);
    // Only the distance table starts with graded counters; the other tables start with all
    // counters at zero.
    corr_huff(v.chset_b, v.ntopl_b);
  }
  v.flags_cnt = 0;
  v.flag_buf = 0;
  v.st_mode = 0;
  v.lcount = 0;
  // One less than the size, so decode15 stops once the budget turns negative, after exactly size
  // bytes; for an empty member it is already -1 and no flag byte is read.
  remaining20 = static_cast<std::int64_t>(member->facts.size) - 1;
  if (remaining20 >= 0) {
    get_flags_buf();
    v.flags_cnt = 8;
  }
}

void Rar4Decoder::State::old_copy_string(std::uint32_t distance, std::uint32_t length) {
  // Charged before the copy, so a match that overruns the member still ends decoding at the next
  // loop check.
  remaining20 -= static_cast<std::int64_t>(length);
  copy_string(length, distance);
}

// Decodes one flag byte for decode15 and promotes it in chset_c: the entry's counter is raised and
// the entry swaps with the slot ntopl_c names for its old counter, so frequent flag bytes move
// toward shorter codes. When the counter would wrap to 0, corr_huff rescales the table and the
// step is retried.
void Rar4Decoder::State::get_flags_buf() {
  V15& v = v15;
  unsigned place = decode_num(in.getbits(), 5, dec_hf2, pos_hf2);
  // A place beyond the 256-entry table leaves flag_buf as it was.
  if (place >= 256) return;
  unsigned flags, new_place;
  for (;;) {
    flags = v.chset_c[place];
    v.flag_buf = flags >> 8;
    new_place = v.ntopl_c[flags++ & 0xff]++;
    if ((flags & 0xff) != 0) break;
    corr_huff(v.chset_c, v.ntopl_c);
  }
  v.chset_c[place] = v.chset_c[new_place];
  v.chset_c[new_place] = static_cast<std::uint16_t>(flags);
}

// Decodes one short match. The first 8 peeked bits are matched against a prefix table, chosen by
// the avr_ln1 average, to give a code index: 0 to 8 take a distance from chset_a, 9 repeats the
// last match, 10 to 13 reuse the 1st to 4th most recently stored distance, and 14 carries an
// explicit 15-bit distance.
void Rar4Decoder::State::short_lz() {
  static const unsigned len1[] = {1, 3, 4, 4, 5, 6, 7, 8, 8, 4, 4, 5, 6, 6, 4, 0};
  static const unsigned xor1[] = {0,    0xa0, 0xd0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe,
                                  0xff, 0xc0, 0x80, 0x90, 0x98, 0x9c, 0xb0};
  static const unsigned len2[] = {2, 3, 3, 3, 4, 4, 5, 6, 6, 4, 4, 5, 6, 6, 4, 0};
  static const unsigned xor2[] = {0,    0x40, 0x60, 0xa0, 0xd0, 0xe0, 0xf0, 0xf8,
                                  0xfc, 0xc0, 0x80, 0x90, 0x98, 0x9c, 0xb0};
  V15& v = v15;
  v.num_huf = 0;
  unsigned field = in.getbits();
  // After two index-9 repeats in a row, one bit comes first: set repeats the last match again,
  // clear drops that bit and the rest of the peek is used.
  if (v.lcount == 2) {
    in.addbits(1);
    if (field >= 0x8000) {
      old_copy_string(last_dist, last_length);
      return;
    }
    field <<= 1;
    v.lcount = 0;
  }
  field = (field >> 8) & 0xff;
  // The index of length 3 (1 in the first table, 3 in the second) takes buf60 + 3 bits instead, so
  // buf60 changes which patterns it matches.
  auto short_len = [&](unsigned i) {
    if (v.avr_ln1 < 37) return i == 1 ? v.buf60 + 3 : len1[i];
    return i == 3 ? v.buf60 + 3 : len2[i];
  };
  const unsigned* xors = v.avr_ln1 < 37 ? xor1 : xor2;
  unsigned length = 0;
  for (;; ++length) {
    if (length >= 15) throw Damaged{};
    // The code index is the first entry whose top short_len bits equal the field's. Example with
    // avr_ln1 below 37, buf60 0 and field 0xa5: index 0 tests the top bit, which differs; index 1
    // compares the top 3 bits, and 0xa5 ^ 0xa0 = 0x05 clears under mask 0xe0, so the index is 1.
    if (((field ^ xors[length]) & (~(0xffu >> short_len(length)) & 0xff)) == 0) break;
  }
  in.addbits(short_len(length));
  std::uint32_t distance;
  if (length >= 9) {
    if (length == 9) {
      ++v.lcount;
      old_copy_string(last_dist, last_length);
      return;
    }
    if (length == 14) {
      v.lcount = 0;
      // The distance keeps its top bit set, so it ranges from 0x8000 to 0xffff.
      length = decode_num(in.getbits(), 3, dec_l2, pos_l2) + 5;
      distance = (in.getbits() >> 1) | 0x8000;
      in.addbits(15);
      last_length = length;
      last_dist = distance;
      old_copy_string(distance, length);
      return;
    }
    v.lcount = 0;
    unsigned save = length;
    // Index 10 reads old_dist[(old_dist_ptr - 1) & 3], the most recently stored distance, up to
    // index 13 for the fourth most recent.
    distance = old_dist[(old_dist_ptr - (length - 9)) & 3];
    length = decode_num(in.getbits(), 2, dec_l1, pos_l1) + 2;
    // This combination is a switch, not a match: it toggles buf60 and copies nothing.
    if (length == 0x101 && save == 10) {
      v.buf60 ^= 1;
      return;
    }
    if (distance > 256) ++length;
    if (distance >= v.max_dist3) ++length;
    // old_dist is a four-slot ring; the pointer wraps after each store.
    old_dist[old_dist_ptr++] = distance;
    old_dist_ptr &= 3;
    last_length = length;
    last_dist = distance;
    old_copy_string(distance, length);
    return;
  }
  v.lcount = 0;
  // Running average over about 16 symbols: example 32 plus length 5 is 37, minus 37 >> 4 gives 35.
  v.avr_ln1 += length;
  v.avr_ln1 -= v.avr_ln1 >> 4;
  // The decoded rank moves its distance one place toward the front of chset_a by swapping with its
  // neighbour; rank 0 stays in place.
  int place = static_cast<int>(decode_num(in.getbits(), 5, dec_hf2, pos_hf2) & 0xff);
  distance = v.chset_a[place];
  if (--place != -1) {
    std::uint16_t last = v.chset_a[place];
    v.chset_a[place + 1] = last;
    v.chset_a[place] = static_cast<std::uint16_t>(distance);
  }
  length += 2;
  // chset_a values are stored one lower, so the copy distance is the entry plus one.
  old_dist[old_dist_ptr++] = ++distance;
  old_dist_ptr &= 3;
  last_length = length;
  last_dist = distance;
  old_copy_string(distance, length);
}

// Decodes a long match: a length by one of three schemes chosen by avr_ln2, then a distance whose
// high byte comes from the adaptive chset_b table and whose low 7 bits are raw.
void Rar4Decoder::State::long_lz() {
  V15& v = v15;
  v.num_huf = 0;
  // nlzb and nhfb compete: each long match raises nlzb by 16 and, past 0xff, resets it to 0x90 and
  // halves nhfb; huff_decode does the mirror, and decode15 compares the two to pick which routine
  // a flag bit means.
  v.nlzb += 16;
  if (v.nlzb > 0xff) {
    v.nlzb = 0x90;
    v.nhfb >>= 1;
  }
  unsigned old_avr2 = v.avr_ln2;
  unsigned field = in.getbits();
  unsigned length;
  if (v.avr_ln2 >= 122) {
    length = decode_num(field, 3, dec_l2, pos_l2);
  } else if (v.avr_ln2 >= 64) {
    length = decode_num(field, 2, dec_l1, pos_l1);
  } else if (field < 0x100) {
    length = field;
    in.addbits(16);
  } else {
    for (length = 0; ((field << length) & 0x8000) == 0; ++length) {}
    in.addbits(length + 1);
  }
  v.avr_ln2 += length;
  v.avr_ln2 -= v.avr_ln2 >> 5;
  field = in.getbits();
  unsigned place;
  if (v.avr_plc_b > 0x28ff) place = decode_num(field, 5, dec_hf2, pos_hf2);
  else if (v.avr_plc_b > 0x6ff) place = decode_num(field, 5, dec_hf1, pos_hf1);
  else place = decode_num(field, 4, dec_hf0, pos_hf0);
  v.avr_plc_b += place;
  v.avr_plc_b -= v.avr_plc_b >> 8;
  unsigned distance, new_place;
  // Same counter promotion as get_flags_buf, here on the distance table.
  for (;;) {
    distance = v.chset_b[place & 0xff];
    new_place = v.ntopl_b[distance++ & 0xff]++;
    if (!(distance & 0xff)) corr_huff(v.chset_b, v.ntopl_b);
    else break;
  }
  v.chset_b[place & 0xff] = v.chset_b[new_place];
  v.chset_b[new_place] = static_cast<std::uint16_t>(distance);
  // The entry's high byte joins 8 peeked bits and the pair is halved, so only 7 input bits are
  // used and consumed.
  distance = ((distance & 0xff00) | (in.getbits() >> 8)) >> 1;
  in.addbits(7);
  unsigned old_avr3 = v.avr_ln3;
  // avr_ln3 rises for length code 0 within max_dist3, falls toward 0 for other codes, and codes 1
  // and 4 leave it alone.
  if (length != 1 && length != 4) {
    if (length == 0 && distance <= v.max_dist3) {
      ++v.avr_ln3;
      v.avr_ln3 -= v.avr_ln3 >> 8;
    } else if (v.avr_ln3 > 0) {
      --v.avr_ln3;
    }
  }
  length += 3;
  if (distance >= v.max_dist3) ++length;
  if (distance <= 256) length += 8;
  // The threshold for the next match uses avr_ln3 and avr_ln2 as they were before this one.
  v.max_dist3 = (old_avr3 > 0xb0 || (v.avr_plc >= 0x2a00 && old_avr2 < 0x40)) ? 0x7f00 : 0x2001;
  old_dist[old_dist_ptr++] = distance;
  old_dist_ptr &= 3;
  last_length = length;
  last_dist = distance;
  old_copy_string(distance, length);
}

// Decodes one literal, or in st_mode possibly a short match. The code table is chosen by the
// avr_plc average; the decoded rank indexes chset, whose high byte is the output byte, and the
// entry is then promoted as in get_flags_buf.
void Rar4Decoder::State::huff_decode() {
  V15& v = v15;
  unsigned field = in.getbits();
  int place;
  if (v.avr_plc > 0x75ff) place = static_cast<int>(decode_num(field, 8, dec_hf4, pos_hf4));
  else if (v.avr_plc > 0x5dff) place = static_cast<int>(decode_num(field, 6, dec_hf3, pos_hf3));
  else if (v.avr_plc > 0x35ff) place = static_cast<int>(decode_num(field, 5, dec_hf2, pos_hf2));
  else if (v.avr_plc > 0x0dff) place = static_cast<int>(decode_num(field, 5, dec_hf1, pos_hf1));
  else place = static_cast<int>(decode_num(field, 4, dec_hf0, pos_hf0));
  place &= 0xff;
  if (v.st_mode) {
    // In st_mode every rank moves down by one to free rank 0 as an escape: rank 0 with a peek
    // above 0xfff stands for rank 0xff, and rank 0 otherwise becomes -1.
    if (place == 0 && field > 0xfff) place = 0x100;
    if (--place == -1) {
      field = in.getbits();
      in.addbits(1);
      // A set bit leaves st_mode; a clear one is followed by a length bit and a distance whose
      // high part is decoded and whose low 5 bits are raw.
      if (field & 0x8000) {
        v.num_huf = v.st_mode = 0;
        return;
      }
      std::uint32_t length = (field & 0x4000) ? 4 : 3;
      in.addbits(1);
      std::uint32_t distance = decode_num(in.getbits(), 5, dec_hf2, pos_hf2);
      distance = (distance << 5) | (in.getbits() >> 11);
      in.addbits(5);
      old_copy_string(distance, length);
      return;
    }
  } else if (v.num_huf++ >= 16 && v.flags_cnt == 0) {
    v.st_mode = 1;
  }
  if (place > 0xff) throw Damaged{};
  v.avr_plc += static_cast<unsigned>(place);
  v.avr_plc -= v.avr_plc >> 8;
  v.nhfb += 16;
  if (v.nhfb > 0xff) {
    v.nhfb = 0x90;
    v.nlzb >>= 1;
  }
  // The window is a ring of window_mask + 1 bytes.
  window[unp_ptr] = static_cast<unsigned char>(v.chset[place] >> 8);
  unp_ptr = (unp_ptr + 1) & window_mask;
  --remaining20;
  unsigned cur, new_place;
  for (;;) {
    cur = v.chset[place];
    new_place = v.ntopl[cur++ & 0xff]++;
    // Rescaling here starts once a counter passes 0xa1, earlier than for the other tables.
    if ((cur & 0xff) > 0xa1) corr_huff(v.chset, v.ntopl);
    else break;
  }
  v.chset[place] = v.chset[new_place];
  v.chset[new_place] = static_cast<std::uint16_t>(cur);
}

// Runs until the member's budget is spent or the caller must take output. Outside st_mode each
// symbol is chosen by flag bits taken from the top of flag_buf: 1 picks long_lz or huff_decode, 01
// the other of the two, and 00 short_lz, with nlzb > nhfb deciding which is which.
void Rar4Decoder::State::decode15() {
  V15& v = v15;
  while (!ended) {
    if (remaining20 < 0) {
      ended = true;
      break;
    }
    // When write_buf leaves bytes in out, the call returns and the next call resumes here, since
    // all decoding state lives in the object.
    if (flush_due(270)) {
      write_buf();
      if (!out.empty()) return;
    }
    if (v.st_mode) {
      huff_decode();
      continue;
    }
    // flags_cnt counts the bits left; the refill sets 7 because one bit of the new byte is used at
    // once.
    if (--v.flags_cnt < 0) {
      get_flags_buf();
      v.flags_cnt = 7;
    }
    if (v.flag_buf & 0x80) {
      v.flag_buf = (v.flag_buf << 1) & 0xff;
      if (v.nlzb > v.nhfb) long_lz();
      else huff_decode();
    } else {
      v.flag_buf = (v.flag_buf << 1) & 0xff;
      if (--v.flags_cnt < 0) {
        get_flags_buf();
        v.flags_cnt = 7;
      }
      if (v.flag_buf & 0x80) {
        v.flag_buf = (v.flag_buf << 1) & 0xff;
        if (v.nlzb > v.nhfb) huff_decode();
        else long_lz();
      } else {
        v.flag_buf = (v.flag_buf << 1) & 0xff;
        short_lz();
      }
    }
  }
  write_buf();
}

}  // namespace launcher_lib::archive::formats
