// The RAR 1.5 to 4.x decoder: members in order, the window and its output, and the steps every
// method shares.
#include "archive/rar4_decoding.hpp"

namespace launcher_lib::archive::formats {

using namespace rar4;

void Rar4Decoder::State::derive_keys_ahead() {
  keys_ahead = true;
  std::vector<std::string> salts;
  for (std::size_t i = next_member; i < archive.members.size(); ++i)
    if (const Rar4Member& m = archive.members[i];
        m.facts.encrypted && !m.facts.folder && m.packed > 0 && m.version >= 29)
      salts.push_back(m.salt);
  keys.derive_ahead(salts);
}

// Appends decoded bytes to the output, cut at the member's size.
void Rar4Decoder::State::put(const unsigned char* p, std::size_t n) {
  decoded_total += n;
  std::uint64_t room = member->facts.size - std::min(member->facts.size, written + out.size());
  std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
  out.append(reinterpret_cast<const char*>(p), take);
  if (take < n) ended = true;  // more than the member holds: damage shows in its CRC or size
}

// Appends window bytes [from, to).
void Rar4Decoder::State::write_area(std::uint32_t from, std::uint32_t to) {
  if (to < from) {
    put(window.data() + from, window_size - from);
    put(window.data(), to);
  } else {
    put(window.data() + from, to - from);
  }
}

void Rar4Decoder::State::write_buf() {
  std::uint32_t border = wr_ptr;
  std::uint32_t write_size = (unp_ptr - border) & window_mask;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (!stack[i]) continue;
    Filter& f = *stack[i];
    if (f.next_window) {
      f.next_window = false;
      continue;
    }
    std::uint32_t start = f.block_start, length = f.block_length;
    if (((start - border) & window_mask) < write_size) {
      // A block larger than the filter's memory never runs; waiting for it would let the window
      // wrap over what it holds back, and the member's size would no longer end its decoding.
      if (length > vm_memory) throw Damaged{};
      if (border != start) {
        write_area(border, start);
        border = start;
        write_size = (unp_ptr - border) & window_mask;
      }
      if (length <= write_size) {
        std::uint32_t end = (start + length) & window_mask;
        if (start < end || end == 0) {
          std::memcpy(vm.data(), window.data() + start, length);
        } else {
          std::uint32_t first = window_size - start;
          std::memcpy(vm.data(), window.data() + start, first);
          std::memcpy(vm.data() + first, window.data(), end);
        }
        std::size_t out_at = 0;
        std::uint32_t out_size = 0;
        run_filter(f, vm, static_cast<std::uint32_t>(decoded_total), out_at, out_size);
        stack[i].reset();
        while (i + 1 < stack.size()) {
          auto& next = stack[i + 1];
          if (!next || next->block_start != start || next->block_length != out_size || next->next_window) break;
          // Several filters over one block.
          std::memmove(vm.data(), vm.data() + out_at, out_size);
          run_filter(*next, vm, static_cast<std::uint32_t>(decoded_total), out_at, out_size);
          ++i;
          stack[i].reset();
        }
        put(vm.data() + out_at, out_size);
        border = end;
        write_size = (unp_ptr - border) & window_mask;
      } else {
        for (std::size_t j = i; j < stack.size(); ++j)
          if (stack[j] && stack[j]->next_window) stack[j]->next_window = false;
        wr_ptr = border;
        return;
      }
    }
  }
  write_area(border, unp_ptr);
  wr_ptr = unp_ptr;
}

void Rar4Decoder::State::copy_string(std::uint32_t length, std::uint32_t distance) {
  std::uint32_t src_ptr = unp_ptr - distance;
  while (length-- > 0) {
    window[unp_ptr] = window[src_ptr & window_mask];
    unp_ptr = (unp_ptr + 1) & window_mask;
    ++src_ptr;
  }
}

void Rar4Decoder::State::init_data(bool solid) {
  if (!solid) {
    old_dist.fill(0);
    old_dist_ptr = 0;
    last_dist = last_length = 0;
    unp_ptr = wr_ptr = 0;
    old_table.fill(0);
    prev_low_dist = 0;
    low_dist_rep = 0;
    tables_read = false;
    old_table20.fill(0);
    tables_read20 = false;
    audio_block = false;
    channels = 1;
    cur_channel = 0;
    channel_delta = 0;
    audio = {};
    init_filters(false);
    ppm_block = false;
    ppm_esc = 2;
  } else {
    init_filters(true);
  }
}

// Reads bit lengths through the 20-symbol table into `table`.
void Rar4Decoder::State::read_lengths(unsigned char* table, std::size_t count, bool rar29) {
  unsigned char bit_lengths[20] = {};
  std::size_t bc = rar29 ? 20 : 19;
  for (std::size_t i = 0; i < bc;) {
    unsigned length = in.bits(4);
    if (rar29 && length == 15) {
      unsigned zeros = in.bits(4);
      if (zeros == 0) {
        bit_lengths[i++] = 15;
      } else {
        zeros += 2;
        while (zeros-- > 0 && i < bc) bit_lengths[i++] = 0;
      }
    } else {
      bit_lengths[i++] = static_cast<unsigned char>(length);
    }
  }
  bd.build(bit_lengths, bc);
  unsigned char* old = rar29 ? old_table.data() : old_table20.data();
  auto repeat = [&](std::size_t& i, unsigned n) {
    if (i == 0) throw Damaged{};
    for (; n > 0 && i < count; --n, ++i) table[i] = table[i - 1];
  };
  auto zeros = [&](std::size_t& i, unsigned n) {
    for (; n > 0 && i < count; --n) table[i++] = 0;
  };
  for (std::size_t i = 0; i < count;) {
    unsigned number = bd.decode(in);
    if (number < 16) {
      table[i] = static_cast<unsigned char>((number + old[i]) & 0x0F);
      ++i;
    } else if (rar29) {
      // 16, 17: repeat the previous length; 18, 19: zeros; 3 + 3 bits or 11 + 7 bits of them
      unsigned n = (number % 2 == 0) ? in.bits(3) + 3 : in.bits(7) + 11;
      if (number < 18) repeat(i, n);
      else zeros(i, n);
    } else if (number == 16) {
      repeat(i, in.bits(2) + 3);
    } else {
      zeros(i, number == 17 ? in.bits(3) + 3 : in.bits(7) + 11);
    }
  }
  std::memcpy(old, table, count);
}

void Rar4Decoder::State::begin(const Rar4Member& m) {
  member = &m;
  written = 0;
  crc = 0;
  ended = false;
  checked = false;
  out.clear();
  // A member without data derives no key: there is nothing to decrypt.
  bool encrypted = m.facts.encrypted && m.packed > 0;
  if (encrypted && m.version < 29) {
    if (!password) throw std::string(damaged_text);
    using Kind = crypto::OldRarCipher::Kind;
    Kind kind = m.version == 13 ? Kind::rar13 : m.version == 15 ? Kind::rar15 : Kind::rar20;
    packed.reset(&src, m.data_offset, m.packed, nullptr,
                 std::make_unique<crypto::OldRarCipher>(kind, password->bytes()));
  } else {
    packed.reset(&src, m.data_offset, m.packed, encrypted ? &keys.get(m.salt) : nullptr);
  }
  bool solid = m.solid && !first_member;
  first_member = false;
  // Stored data, and empty members outside solid streams, need no decoder.
  stored = m.method == 0x30 || (m.facts.size == 0 && !archive.solid);
  if (stored) return;
  // RAR 1.3 compressed with the method RAR 1.5 kept.
  if (m.version != 13 && m.version != 15 && m.version != 20 && m.version != 26 && m.version != 29 && m.version != 36)
    throw std::string(unsupported_method);
  in.reset(&packed);
  init_data(solid);
  decoded_total = 0;
  wr_ptr = unp_ptr;  // what a solid predecessor left past its end is not this member's
  if (m.version == 29 || m.version == 36) {
    // A solid member goes on with the tables (or the PPM model) in use unless the last one
    // ended with new tables announced, or no LZ tables were read yet.
    if (!solid || !tables_read) read_tables29();
  } else if (m.version == 20 || m.version == 26) {
    remaining20 = static_cast<std::int64_t>(m.facts.size) - 1;
    if (!solid || !tables_read20) read_tables20();
  } else if (m.version == 15 || m.version == 13) {
    init15(solid);
  }
}

// Fills `out` with the next data; false at the member's end.
bool Rar4Decoder::State::step() {
  const Rar4Member& m = *member;
  if (stored) {
    std::uint64_t left = m.facts.size - written;
    if (left == 0) return false;
    std::vector<unsigned char> buf;
    if (!packed.read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(left, input_chunk)))) throw Damaged{};
    if (buf.empty()) return false;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left));
    out.assign(reinterpret_cast<const char*>(buf.data()), take);
    return true;
  }
  while (out.empty() && !ended) {
    if (m.version == 29 || m.version == 36) decode29();
    else if (m.version == 15 || m.version == 13) decode15();
    else decode20();
  }
  return !out.empty();
}

Rar4Decoder::Rar4Decoder(const Source& source, const Rar4Archive& archive, const std::optional<std::string>& password,
                         unsigned threads, unsigned max_kdf_log2)
    : state_(std::make_unique<State>(source, archive, password, threads, max_kdf_log2)) {}
Rar4Decoder::~Rar4Decoder() = default;

std::expected<void, Failure> Rar4Decoder::start(std::size_t index) {
  State& s = *state_;
  try {
    while (s.next_member <= index) {
      const Rar4Member& m = s.archive.members[s.next_member++];
      if (m.facts.folder) continue;
      s.begin(m);
      if (s.next_member <= index) {
        // A member before this one in a solid stream: decoded to keep the state, dropped.
        while (s.step()) {
          s.written += s.out.size();
          s.out.clear();
        }
      }
    }
    return {};
  } catch (const Damaged&) {
    return std::unexpected(Failure(damaged_text));
  } catch (const std::string& text) {
    return std::unexpected(Failure(text));
  }
}

std::expected<std::optional<std::string_view>, std::string> Rar4Decoder::next() {
  State& s = *state_;
  try {
    if (!s.out.empty()) {
      s.written += s.out.size();
      s.out.clear();
    }
    if (s.step()) {
      s.crc = s.member->version == 13 ? rar13_checksum(s.out.data(), s.out.size(), static_cast<std::uint16_t>(s.crc))
                                      : crc32(s.out.data(), s.out.size(), s.crc);
      return std::optional<std::string_view>(s.out);
    }
    if (s.written != s.member->facts.size || s.crc != s.member->crc) return std::unexpected(std::string(damaged_text));
    if (s.member->facts.encrypted && !s.keys_ahead) s.derive_keys_ahead();
    return std::optional<std::string_view>{};
  } catch (const Damaged&) {
    return std::unexpected(std::string(damaged_text));
  } catch (const std::string& text) {
    return std::unexpected(text);
  }
}
}  // namespace launcher_lib::archive::formats
