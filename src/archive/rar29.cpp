// The RAR 2.9 method: LZ blocks, PPM blocks and the filters they announce.
#include "archive/rar4_decoding.hpp"

namespace launcher_lib::archive::formats {

using namespace rar4;

// Filter definitions and remembered lengths survive into the next solid member; pending filter
// instances never do.
void Rar4Decoder::State::init_filters(bool solid) {
  if (!solid) {
    old_lengths.clear();
    last_filter = 0;
    filters.clear();
  }
  stack.clear();
}

// The block header starts on a byte boundary. LZ blocks carry 404 code lengths, split into 299
// main, 60 distance, 17 low-distance and 28 repeat-length codes.
void Rar4Decoder::State::read_tables29() {
  in.align();
  std::uint32_t field = in.getbits();
  if (field & 0x8000) {
    // A PPM block: its header byte carries this flag.
    ppm_block = true;
    if (!ppm.init(ppm_input, ppm_esc, 256)) throw Damaged{};
    return;
  }
  ppm_block = false;
  // Every LZ block starts its low-distance repeats afresh.
  prev_low_dist = 0;
  low_dist_rep = 0;
  // Unless that bit is set, old_table is cleared before read_lengths.
  if (!(field & 0x4000)) old_table.fill(0);
  in.addbits(2);
  std::array<unsigned char, 404> table{};
  read_lengths(table.data(), table.size(), true);
  ld.build(table.data(), 299);
  dd.build(table.data() + 299, 60);
  ldd.build(table.data() + 359, 17);
  rd.build(table.data() + 376, 28);
  tables_read = true;
}

// False when the member's data ends here.
bool Rar4Decoder::State::read_end_of_block() {
  // A set first bit means new tables follow in the same member and consumes 1 bit; otherwise 2
  // bits are consumed, the member ends and the second bit says whether the next one starts with
  // new tables. No tables are read here when the member ends.
  std::uint32_t field = in.getbits();
  bool new_table, new_file;
  if (field & 0x8000) {
    new_table = true;
    new_file = false;
    in.addbits(1);
  } else {
    new_file = true;
    new_table = field & 0x4000;
    in.addbits(2);
  }
  tables_read = !new_table;
  if (new_file) return false;
  read_tables29();
  return true;
}

// The low 3 bits of the first byte give the record's size: 1 to 6 directly, 7 means the next byte
// plus 7, and 8 a 16-bit size. Example: first byte 0x85 gives 6 bytes.
void Rar4Decoder::State::read_filter() {
  unsigned first = in.byte();
  unsigned length = (first & 7) + 1;
  if (length == 7) length = in.byte() + 7;
  else if (length == 8) length = in.bits(16);
  std::vector<unsigned char> code(length);
  for (auto& c : code) c = in.byte();
  add_filter(first, code);
}

// Parses a filter record and queues an instance on stack. Flag bits of first: 0x80 gives an
// explicit filter number, 0x40 adds 258 to the start, 0x20 gives a new block length, 0x10 presets
// registers; a new filter number also carries its program, which standard_filter must recognise.
void Rar4Decoder::State::add_filter(unsigned first, const std::vector<unsigned char>& code) {
  // The filter's own fields are a bit stream of their own.
  struct CodeBits {
    const std::vector<unsigned char>& c;
    std::size_t addr = 0;
    unsigned bit = 0;
    // Bytes past the end of code read as zero. Example: at addr 0, bit 3, the 24-bit value is
    // shifted right by 5, giving bits 3 to 18 of the record.
    std::uint32_t getbits() const {
      auto at = [&](std::size_t i) -> std::uint32_t { return i < c.size() ? c[i] : 0; };
      std::uint32_t v = (at(addr) << 16) | (at(addr + 1) << 8) | at(addr + 2);
      return (v >> (8 - bit)) & 0xFFFF;
    }
    void addbits(unsigned n) {
      n += bit;
      addr += n >> 3;
      bit = n & 7;
    }
  } cb{code};
  auto number = [&] { return read_vm_number(cb); };
  std::size_t pos;
  if (first & 0x80) {
    pos = number();
    // Number 0 clears every definition and starts again at slot 0; other numbers are one-based.
    if (pos == 0) init_filters(false);
    else --pos;
  } else {
    pos = last_filter;
  }
  // pos may equal the count, which defines a new filter at the end.
  if (pos > filters.size() || pos > old_lengths.size()) throw Damaged{};
  last_filter = pos;
  bool is_new = pos == filters.size();
  if (is_new) {
    if (pos > 8192) throw Damaged{};
    filters.emplace_back();
    old_lengths.push_back(0);
  }
  Filter f;
  f.parent = pos;
  std::uint32_t block_start = number();
  if (first & 0x40) block_start += 258;
  // The start is relative to the current output position, wrapped in the window.
  f.block_start = (block_start + unp_ptr) & window_mask;
  if (first & 0x20) {
    f.block_length = number();
    old_lengths[pos] = f.block_length;
  } else {
    // Without its own length, an instance reuses the last length given for the same filter number.
    f.block_length = pos < old_lengths.size() ? old_lengths[pos] : 0;
  }
  // Example with window_mask 0xffff, unp_ptr 0xff00 and wr_ptr 0x0100: the forward gap is 0x200,
  // so a block_start of 0x300 sets next_window.
  f.next_window = wr_ptr != unp_ptr && ((wr_ptr - unp_ptr) & window_mask) <= block_start;
  f.r.fill(0);
  f.r[4] = f.block_length;
  if (first & 0x10) {
    // A 7-bit mask picks which of r[0] to r[6] are read from the record; the rest stay 0, apart
    // from r[4].
    unsigned mask = cb.getbits() >> 9;
    cb.addbits(7);
    for (unsigned i = 0; i < 7; ++i)
      if (mask & (1u << i)) f.r[i] = number();
  }
  if (is_new) {
    std::uint32_t size = number();
    // The program must be 1 to 0xffff bytes and lie within the record.
    if (size >= 0x10000 || size == 0 || cb.addr + size > code.size()) throw Damaged{};
    std::vector<unsigned char> prog(size);
    for (auto& b : prog) {
      b = static_cast<unsigned char>(cb.getbits() >> 8);
      cb.addbits(8);
    }
    unsigned char sum = 0;
    for (std::size_t i = 1; i < prog.size(); ++i) sum ^= prog[i];
    // The first byte must be the XOR of all the others; otherwise, as when standard_filter does
    // not know the program, the member is refused with unsupported_method.
    FilterType type = sum == prog[0] ? standard_filter(prog) : FilterType::none;
    if (type == FilterType::none) throw std::string(unsupported_method);
    filters[pos].type = type;
  }
  f.type = filters[pos].type;
  // Pending filters keep their order: compact the empty slots away first.
  std::vector<std::optional<Filter>> kept;
  for (auto& s : stack)
    if (s) kept.push_back(std::move(s));
  stack = std::move(kept);
  if (stack.size() > 8192) throw Damaged{};
  stack.push_back(f);
}

// Decodes 2.9 symbols until the window wants flushing or the member ends: at its end mark, at
// the end of its LZ data, or once it has more than its size (a stream without an end mark goes
// on into padding, where a decoding failure after the last byte ends the member too).
void Rar4Decoder::State::decode29() {
  while (!ended) {
    if (flush_due(260)) {
      write_buf();
      if (!out.empty()) return;
    }
    // PPM blocks do not end on input exhaustion here; they end by the size check, their escape
    // code or a decode failure.
    if (produced() > member->facts.size || (!ppm_block && in.exhausted())) {
      ended = true;
      break;
    }
    try {
      if (ppm_block) decode_ppm();
      else decode_lz29();
    } catch (const Damaged&) {
      // A failure before the member's full size propagates as damaged data; at or past the size it
      // only ends the member.
      if (produced() < member->facts.size) throw;
      ended = true;
    }
  }
  write_buf();
}

// One symbol of an LZ block.
void Rar4Decoder::State::decode_lz29() {
  // Main symbols: below 256 literals, 256 end of block, 257 a filter, 258 repeats the last length
  // at old_dist[0], 259 to 262 reuse a stored distance, 263 to 270 short distances of length 2,
  // 271 and up a length with a distance.
  unsigned number = ld.decode(in);
  if (number < 256) {
    window[unp_ptr] = static_cast<unsigned char>(number);
    unp_ptr = (unp_ptr + 1) & window_mask;
    return;
  }
  if (number >= 271) {
    number -= 271;
    std::uint32_t length = l_decode[number] + 3;
    if (unsigned b = l_bits[number]) length += in.bits(b);
    unsigned dist_number = dd.decode(in);
    if (dist_number >= 60) throw Damaged{};
    std::uint32_t distance = dist_tables.decode[dist_number] + 1;
    if (unsigned b = dist_tables.bits[dist_number]) {
      // Large distances split their extra bits: the top b - 4 go from bit 4 up and the low 4 come
      // from ldd. Example with b 6: 2 raw bits land at bits 4 and 5, then the low nibble is added.
      if (dist_number > 9) {
        if (b > 4) distance += (in.getbits() >> (20 - b)) << 4, in.addbits(b - 4);
        if (low_dist_rep > 0) {
          --low_dist_rep;
          distance += prev_low_dist;
        } else {
          unsigned low = ldd.decode(in);
          // Code 16 reuses the previous low nibble for this distance and the next 15 that need
          // one.
          if (low == 16) {
            low_dist_rep = 15;
            distance += prev_low_dist;
          } else {
            distance += low;
            prev_low_dist = low;
          }
        }
      } else {
        distance += in.bits(b);
      }
    }
    // Same length bonus as in 2.0, but without the one for distances above 0x100.
    if (distance >= 0x2000) {
      ++length;
      if (distance >= 0x40000) ++length;
    }
    insert_old_dist(distance);
    last_length = length;
    copy_string(length, distance);
    return;
  }
  if (number == 256) {
    if (!read_end_of_block()) ended = true;
    return;
  }
  if (number == 257) {
    read_filter();
    return;
  }
  if (number == 258) {
    // While last_length is 0 there is no match to repeat, so the symbol does nothing.
    if (last_length != 0) copy_string(last_length, old_dist[0]);
    return;
  }
  if (number < 263) {
    unsigned n = number - 259;
    std::uint32_t distance = old_dist[n];
    // Moves the reused distance to the front; example n 2: old_dist[2] becomes old_dist[0] and the
    // first two move down one.
    for (unsigned i = n; i > 0; --i) old_dist[i] = old_dist[i - 1];
    old_dist[0] = distance;
    unsigned length_number = rd.decode(in);
    if (length_number >= 28) throw Damaged{};
    std::uint32_t length = l_decode[length_number] + 2;
    if (unsigned b = l_bits[length_number]) length += in.bits(b);
    last_length = length;
    copy_string(length, distance);
    return;
  }
  if (number < 272) {
    unsigned n = number - 263;
    std::uint32_t distance = sd_decode[n] + 1;
    if (unsigned b = sd_bits[n]) distance += in.bits(b);
    insert_old_dist(distance);
    last_length = 2;
    copy_string(2, distance);
    return;
  }
}

// One symbol of a PPM block.
void Rar4Decoder::State::decode_ppm() {
  auto next = [&] {
    int c = ppm.decode();
    if (c < 0) throw Damaged{};
    return c;
  };
  // A byte equal to ppm_esc starts a command: 0 new tables, 2 end of member, 3 a filter record
  // sized as in read_filter, 4 a match with a 3-byte distance plus 2 and a length byte plus 32, 5
  // a run at distance 1 of a length byte plus 4; any other code outputs the escape byte.
  int ch = next();
  if (ch == ppm_esc) {
    int code = next();
    switch (code) {
      case 0: read_tables29(); return;
      case 2: ended = true; return;
      case 3: {
        unsigned first = static_cast<unsigned>(next());
        unsigned length = (first & 7) + 1;
        if (length == 7) length = static_cast<unsigned>(next()) + 7;
        else if (length == 8) {
          length = static_cast<unsigned>(next()) << 8;
          length |= static_cast<unsigned>(next());
        }
        std::vector<unsigned char> filter(length);
        for (auto& c : filter) c = static_cast<unsigned char>(next());
        add_filter(first, filter);
        return;
      }
      case 4: {
        std::uint32_t distance = 0;
        for (int i = 0; i < 3; ++i) distance = (distance << 8) + static_cast<std::uint32_t>(next());
        std::uint32_t length = static_cast<std::uint32_t>(next());
        copy_string(length + 32, distance + 2);
        return;
      }
      case 5: copy_string(static_cast<std::uint32_t>(next()) + 4, 1); return;
      default: break;  // 1: the escape character itself
    }
  }
  window[unp_ptr] = static_cast<unsigned char>(ch);
  unp_ptr = (unp_ptr + 1) & window_mask;
}

// Unlike the ring of the older methods, 2.9 keeps the four distances newest first, dropping the
// oldest.
void Rar4Decoder::State::insert_old_dist(std::uint32_t distance) {
  old_dist[3] = old_dist[2];
  old_dist[2] = old_dist[1];
  old_dist[1] = old_dist[0];
  old_dist[0] = distance;
}

}  // namespace launcher_lib::archive::formats
