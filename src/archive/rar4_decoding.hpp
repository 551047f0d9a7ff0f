// The RAR 1.5 to 4.x decoders' shared parts: the packed input and its bits, the Huffman
// tables, and the decoder state whose steps the decoders of each method define.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/bytes.hpp"
#include "archive/ppmd.hpp"
#include "archive/rar4.hpp"
#include "archive/rar4_keys.hpp"
#include "archive/rar_filters.hpp"

namespace launcher_lib::archive::formats {

namespace rar4 {

inline const std::string unsupported_method = "The archive uses a RAR compression method that is not supported.";

inline constexpr std::uint32_t window_size = 4 * 1024 * 1024;
inline constexpr std::uint32_t window_mask = window_size - 1;
inline constexpr std::size_t input_chunk = 1 << 20;

// A member's packed bytes, decrypted when needed, read in chunks: AES-128 (RAR 2.9 and later)
// under a derived key, or one of the older ciphers keyed by the password alone.
class PackedInput {
 public:
  void reset(const Source* src, std::uint64_t offset, std::uint64_t size, const crypto::Rar3Key* key,
             std::unique_ptr<crypto::OldRarCipher> old = nullptr) {
    src_ = src;
    offset_ = offset;
    size_ = size;
    done_ = 0;
    key_ = key;
    old_ = std::move(old);
    block_ = key ? 16 : old_ ? old_->block() : 1;
    if (key) cipher_.init(key->key.data(), 16, key->iv.data());
  }
  // Appends up to `n` more bytes; false on a read failure.
  bool read(std::vector<unsigned char>& out, std::size_t n) {
    std::uint64_t avail = size_ - done_;
    if (block_ > 1) {
      avail -= avail % block_;
      n = (n + block_ - 1) / block_ * block_;
    }
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, avail));
    if (take == 0) return true;
    std::size_t at = out.size();
    out.resize(at + take);
    if (!src_->read_exact(offset_ + done_, out.data() + at, take)) return false;
    if (key_ && !cipher_.decrypt(out.data() + at, out.data() + at, take)) return false;
    if (old_) old_->decrypt(out.data() + at, take);
    done_ += take;
    return true;
  }
  bool finished() const { return size_ - done_ < block_; }

 private:
  const Source* src_ = nullptr;
  std::uint64_t offset_ = 0, size_ = 0, done_ = 0;
  std::size_t block_ = 1;  // bytes the cipher takes at a time
  const crypto::Rar3Key* key_ = nullptr;
  crypto::CbcDecryptor cipher_;
  std::unique_ptr<crypto::OldRarCipher> old_;
};

struct Damaged {};

// MSB-first bits over the packed input, refilled as it is used; zeros past the end.
class BitInput {
 public:
  void reset(PackedInput* in) {
    in_ = in;
    buf_.clear();
    addr_ = 0;
    bit_ = 0;
    fill();
  }
  std::uint32_t getbits() {
    if (addr_ + 4 > buf_.size()) fill();
    std::uint32_t v = (std::uint32_t(at(addr_)) << 16) | (std::uint32_t(at(addr_ + 1)) << 8) | at(addr_ + 2);
    return (v >> (8 - bit_)) & 0xFFFF;
  }
  void addbits(unsigned n) {
    n += bit_;
    addr_ += n >> 3;
    bit_ = n & 7;
    // Reading far past the end means the stream is not what it claims.
    if (addr_ > buf_.size() + 64 && in_->finished()) throw Damaged{};
  }
  std::uint32_t bits(unsigned n) {
    std::uint32_t v = getbits() >> (16 - n);
    addbits(n);
    return v;
  }
  std::uint8_t byte() { return static_cast<std::uint8_t>(bits(8)); }
  // A whole byte at a byte boundary (the PPM range decoder's input).
  int next_byte() {
    if (addr_ + 1 > buf_.size()) fill();
    int v = at(addr_);
    addbits(8);
    return v;
  }
  // Whether the input is used up (the last bytes may still be in play).
  bool exhausted() const { return in_->finished() && addr_ >= buf_.size(); }
  // Whether at least `n` more bytes follow the current one.
  bool has_bytes(std::size_t n) {
    if (addr_ + n > buf_.size()) fill();
    return addr_ + n <= buf_.size();
  }
  void align() {
    if (bit_) {
      bit_ = 0;
      ++addr_;
    }
  }

 private:
  unsigned char at(std::size_t i) const { return i < buf_.size() ? buf_[i] : 0; }
  void fill() {
    if (in_->finished()) return;
    if (addr_ > 0) {
      std::size_t keep = addr_ < buf_.size() ? buf_.size() - addr_ : 0;
      if (keep) std::memmove(buf_.data(), buf_.data() + addr_, keep);
      buf_.resize(keep);
      addr_ = 0;
    }
    if (!in_->read(buf_, input_chunk)) throw Damaged{};
  }

  PackedInput* in_ = nullptr;
  std::vector<unsigned char> buf_;
  std::size_t addr_ = 0;
  unsigned bit_ = 0;
};

// RAR's canonical Huffman tables.
struct Huffman {
  std::array<std::uint32_t, 16> len{};
  std::array<std::uint32_t, 16> pos{};
  std::vector<std::uint16_t> num;
  std::size_t size = 0;

  void build(const unsigned char* lengths, std::size_t n) {
    size = n;
    num.assign(n, 0);
    std::array<std::uint32_t, 16> count{};
    for (std::size_t i = 0; i < n; ++i) count[lengths[i] & 0x0F]++;
    count[0] = 0;
    len[0] = 0;
    pos[0] = 0;
    std::uint32_t upper = 0;
    for (int i = 1; i < 16; ++i) {
      upper += count[i];
      len[i] = upper << (16 - i);
      upper *= 2;
      pos[i] = pos[i - 1] + count[i - 1];
    }
    std::array<std::uint32_t, 16> next = pos;
    for (std::size_t i = 0; i < n; ++i) {
      unsigned l = lengths[i] & 0x0F;
      if (l && next[l] < n) num[next[l]++] = static_cast<std::uint16_t>(i);
    }
  }
  unsigned decode(BitInput& in) const {
    std::uint32_t field = in.getbits() & 0xFFFE;
    unsigned bits = 15;
    for (unsigned b = 1; b < 16; ++b)
      if (field < len[b]) {
        bits = b;
        break;
      }
    in.addbits(bits);
    std::uint32_t dist = (field - len[bits - 1]) >> (16 - bits);
    std::uint32_t p = pos[bits] + dist;
    if (p >= size) p = 0;
    return size ? num[p] : 0;
  }
};

inline const std::array<unsigned, 28> l_decode = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10,  12,  14,  16,  20,
                                                  24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
inline const std::array<unsigned, 28> l_bits = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                                2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
inline const std::array<unsigned, 8> sd_decode = {0, 4, 8, 16, 32, 64, 128, 192};
inline const std::array<unsigned, 8> sd_bits = {2, 2, 3, 4, 5, 6, 6, 6};

struct DistanceTables {
  std::array<std::uint32_t, 60> decode{};
  std::array<unsigned, 60> bits{};
  DistanceTables() {
    const unsigned counts[] = {4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 14, 0, 12};
    std::size_t slot = 0;
    std::uint32_t dist = 0;
    for (unsigned b = 0; b < std::size(counts); ++b)
      for (unsigned j = 0; j < counts[b]; ++j, ++slot, dist += 1u << b) {
        decode[slot] = dist;
        bits[slot] = b;
      }
  }
};
inline const DistanceTables dist_tables;

}  // namespace rar4

struct Rar4Decoder::State {
  const Source& src;
  const Rar4Archive& archive;
  rar4::KeyCache keys;
  std::optional<crypto::Secret> password;  // the older ciphers' key
  std::size_t next_member = 0;
  bool started = false;

  // the member being decoded
  const Rar4Member* member = nullptr;
  rar4::PackedInput packed;
  rar4::BitInput in;
  std::uint64_t written = 0;        // bytes handed out
  std::uint64_t decoded_total = 0;  // bytes flushed from the window (filters' file offsets)
  std::uint32_t crc = 0;
  bool ended = false;  // no more symbols for this member
  bool checked = false;
  bool stored = false;
  std::string out;

  // the window, kept across solid members
  std::vector<unsigned char> window = std::vector<unsigned char>(rar4::window_size);
  std::uint32_t unp_ptr = 0, wr_ptr = 0;
  bool first_member = true;

  // LZ state
  std::array<std::uint32_t, 4> old_dist{};
  unsigned old_dist_ptr = 0;
  std::uint32_t last_dist = 0, last_length = 0;
  std::array<unsigned char, 404> old_table{};
  bool tables_read = false;
  rar4::Huffman ld, dd, ldd, rd, bd;
  std::uint32_t prev_low_dist = 0;
  unsigned low_dist_rep = 0;

  // 2.9 filters
  std::vector<rar4::Filter> filters;  // programs by number
  std::vector<std::uint32_t> old_lengths;
  std::vector<std::optional<rar4::Filter>> stack;  // pending
  std::size_t last_filter = 0;
  std::vector<unsigned char> vm = std::vector<unsigned char>(rar4::vm_memory + 4);

  // 2.9 PPM blocks
  PpmdH ppm;
  bool ppm_block = false;
  int ppm_esc = 2;
  std::function<int()> ppm_input = [this] { return in.next_byte(); };

  // 2.0
  std::array<rar4::Huffman, 4> md;
  std::array<rar4::AudioPredictor, 4> audio;
  std::array<unsigned char, 1028> old_table20{};
  bool audio_block = false;
  unsigned channels = 1, cur_channel = 0;
  int channel_delta = 0;
  bool tables_read20 = false;

  // 1.5
  struct V15 {
    std::array<std::uint16_t, 256> chset{}, chset_a{}, chset_b{}, chset_c{};
    std::array<std::uint8_t, 256> ntopl{}, ntopl_b{}, ntopl_c{};
    unsigned avr_plc = 0, avr_plc_b = 0, avr_ln1 = 0, avr_ln2 = 0, avr_ln3 = 0;
    unsigned num_huf = 0, st_mode = 0, lcount = 0;
    int flags_cnt = 0;
    unsigned nhfb = 0, nlzb = 0, max_dist3 = 0, buf60 = 0;
    unsigned flag_buf = 0;
  } v15{};

  State(const Source& s, const Rar4Archive& a, const std::optional<std::string>& pw, unsigned threads,
        unsigned max_kdf_log2)
      : src(s), archive(a), keys(pw, threads, max_kdf_log2) {
    if (pw) password = crypto::Secret(*pw);
  }

  // Once a member has proved the password (its CRC matched), the keys of the later members'
  // salts are derived ahead.
  bool keys_ahead = false;
  void derive_keys_ahead();

  // ---- output ----

  // Appends decoded bytes to the output, cut at the member's size.
  void put(const unsigned char* p, std::size_t n);
  // Appends window bytes [from, to).
  void write_area(std::uint32_t from, std::uint32_t to);
  void write_buf();
  void copy_string(std::uint32_t length, std::uint32_t distance);
  // Whether the window wants flushing before the next symbol: its unwritten bytes come within
  // `margin` of being overwritten, or reach 1 MiB.
  bool flush_due(std::uint32_t margin) const {
    return (((wr_ptr - unp_ptr) & rar4::window_mask) < margin && wr_ptr != unp_ptr) ||
           ((unp_ptr - wr_ptr) & rar4::window_mask) >= (1u << 20);
  }

  // ---- 2.9 ----

  // Bytes of the member decoded so far, handed out or still in the window.
  std::uint64_t produced() const { return decoded_total + ((unp_ptr - wr_ptr) & rar4::window_mask); }

  void init_filters(bool solid);
  void init_data(bool solid);
  // Reads bit lengths through the 20-symbol table into `table`.
  void read_lengths(unsigned char* table, std::size_t count, bool rar29);
  void read_tables29();
  // False when the member's data ends here.
  bool read_end_of_block();
  void read_filter();
  void add_filter(unsigned first, const std::vector<unsigned char>& code);
  // Decodes 2.9 symbols until the window wants flushing or the member ends: at its end mark, at
  // the end of its LZ data, or once it has more than its size (a stream without an end mark goes
  // on into padding, where a decoding failure after the last byte ends the member too).
  void decode29();
  // One symbol of an LZ block.
  void decode_lz29();
  // One symbol of a PPM block.
  void decode_ppm();
  void insert_old_dist(std::uint32_t distance);

  // ---- 2.0 ----

  std::int64_t remaining20 = 0;

  void read_tables20();
  unsigned char decode_audio(int delta);
  void copy_string20(std::uint32_t length, std::uint32_t distance);
  void decode20();

  // ---- 1.5 ----

  template <std::size_t D, std::size_t P>
  unsigned decode_num(unsigned num, unsigned start, const unsigned (&dec)[D], const unsigned (&pos)[P]);
  void init15(bool solid);
  void old_copy_string(std::uint32_t distance, std::uint32_t length);
  void get_flags_buf();
  void short_lz();
  void long_lz();
  void huff_decode();
  void decode15();

  // ---- members ----

  void begin(const Rar4Member& m);
  // Fills `out` with the next data; false at the member's end.
  bool step();
};

}  // namespace launcher_lib::archive::formats
