// Writes small RAR 5 archives byte by byte (nothing on Debian makes RAR 5): stored or compressed
// members, plain or encrypted with AES-256 under their own salt, with or without a password check
// value. Compressed streams come from a simple encoder of our own: fixed code lengths (every
// table complete), literals, matches, the repeated distances, the standard filters.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/bytes.hpp"
#include "archive/crypto.hpp"
#include "archive/formats.hpp"

namespace zova_test::rar5 {

namespace crypto = launcher_lib::archive::crypto;

inline void vint(std::string& out, std::uint64_t v) { launcher_lib::archive::put_vint(out, v); }

inline std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A header block: CRC32, size, then `content` (type, flags, ...).
inline std::string block(const std::string& content) {
  std::string sized;
  vint(sized, content.size());
  sized += content;
  return le32(launcher_lib::archive::crc32(sized.data(), sized.size())) + sized;
}

struct Member {
  std::string name;
  std::string data;
  // Encryption: the password (none: plain), the salt (16 bytes) and the log2 round count.
  std::optional<std::string> password;
  std::string salt = std::string(16, 's');
  unsigned log2_count = 15;
  bool check_value = false;
  // false: the data is left as it is (padded), not encrypted; no key is derived to write it
  // (for members that a wrong password must never reach).
  bool encrypt = true;
  // The unpacked size the header declares; none: the data's.
  std::optional<std::uint64_t> declared_size = std::nullopt;
  // Compressed: the packed stream (`data` stays the unpacked content) and the compression
  // information field (see `compression_info`).
  std::optional<std::string> packed;
  std::uint64_t compression = 0;
  std::uint32_t mode = 0100644;  // Unix host
  bool folder = false;           // a folder entry: no data, no checksum
};

// The compression information field: version 0, method 3, the dictionary 128 KiB << `dict_log`.
inline std::uint64_t compression_info(unsigned dict_log, bool solid = false) {
  return (std::uint64_t{dict_log} << 10) | (3u << 7) | (solid ? 0x40u : 0u);
}

// Bits, most significant first.
class BitWriter {
 public:
  void put(std::uint32_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;) {
      if (bits_ % 8 == 0) out_ += '\0';
      if ((value >> i) & 1) out_.back() = static_cast<char>(out_.back() | (0x80 >> (bits_ % 8)));
      ++bits_;
    }
  }
  std::uint64_t bits() const { return bits_; }
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
  std::uint64_t bits_ = 0;
};

// The filter types of the stream.
enum FilterType : unsigned { delta = 0, e8 = 1, e8e9 = 2, arm = 3 };

// A compressed stream, symbol by symbol. The writer follows the decoder's distance state, so
// that the repeat symbols can be used.
class StreamWriter {
 public:
  StreamWriter() { begin_block(true); }

  void literal(std::uint8_t b) { code(main_, b); }
  // A match of `length` bytes as copied (the distance's bonus included).
  void match(std::uint32_t length, std::uint64_t distance) {
    std::uint32_t bonus = (distance > 0x100) + (distance > 0x2000) + (distance > 0x40000);
    length_slot(length - bonus, main_, 262);
    std::uint64_t d = distance - 1;
    if (d < 4) {
      code(dist_, static_cast<unsigned>(d));
    } else {
      unsigned high = 63 - static_cast<unsigned>(__builtin_clzll(d));
      unsigned extra = high - 1;
      code(dist_, 2 * high + static_cast<unsigned>((d >> extra) & 1));
      std::uint64_t low = d & ((std::uint64_t{1} << extra) - 1);
      if (extra >= 4) {
        if (extra > 4) block_.put(static_cast<std::uint32_t>(low >> 4), extra - 4);
        code(low_, static_cast<unsigned>(low & 15));
      } else {
        block_.put(static_cast<std::uint32_t>(low), extra);
      }
    }
    dists_.insert(dists_.begin(), distance);
    dists_.pop_back();
    last_length_ = length;
  }
  // A match at the `index`th last distance (0..3).
  void repeat(unsigned index, std::uint32_t length) {
    code(main_, 258 + index);
    length_slot(length, rep_, 0);
    std::uint64_t d = dists_[index];
    dists_.erase(dists_.begin() + index);
    dists_.insert(dists_.begin(), d);
    last_length_ = length;
  }
  void repeat_last() { code(main_, 257); }
  // A filter over `length` bytes from `start` bytes ahead of the current position.
  void filter(unsigned type, std::uint32_t start, std::uint32_t length, unsigned channels = 1) {
    code(main_, 256);
    filter_number(start);
    filter_number(length);
    block_.put(type, 3);
    if (type == delta) block_.put(channels - 1, 5);
  }
  // Ends the current block; the next one carries tables or goes on with these.
  void new_block(bool tables) {
    end_block(false);
    begin_block(tables);
  }
  const std::vector<std::uint64_t>& distances() const { return dists_; }
  std::uint32_t last_length() const { return last_length_; }
  // Ends the last block. A stream whose last code ends on the data's last bit is read by our
  // decoder, but unar reads ahead there; such a stream gets a last block holding only tables
  // (1,900 bits: it ends within a byte).
  std::string finish() {
    if (block_.bits() % 8 == 0) new_block(true);
    end_block(true);
    return out_;
  }

  // Canonical codes of the fixed lengths used for every table.
  struct Code {
    std::vector<std::uint32_t> codes;
    std::vector<unsigned> lengths;
  };
  static Code canonical(const std::vector<unsigned>& lengths) {
    unsigned count[16] = {};
    for (unsigned l : lengths) ++count[l];
    count[0] = 0;
    std::uint32_t next[16] = {}, c = 0;
    for (unsigned l = 1; l < 16; ++l) {
      c = (c + count[l - 1]) << 1;
      next[l] = c;
    }
    Code out{std::vector<std::uint32_t>(lengths.size()), lengths};
    for (std::size_t i = 0; i < lengths.size(); ++i)
      if (lengths[i]) out.codes[i] = next[lengths[i]]++;
    return out;
  }
  static std::vector<unsigned> two_lengths(unsigned n, unsigned shorter_count, unsigned shorter) {
    std::vector<unsigned> l(n, shorter + 1);
    std::fill(l.begin(), l.begin() + shorter_count, shorter);
    return l;
  }

 private:
  void code(const Code& c, unsigned symbol) { block_.put(c.codes[symbol], c.lengths[symbol]); }
  void length_slot(std::uint32_t length, const Code& c, unsigned base) {
    std::uint32_t v = length - 2;
    if (v < 8) {
      code(c, base + v);
      return;
    }
    unsigned high = 31 - static_cast<unsigned>(__builtin_clz(v));
    unsigned extra = high - 2;
    code(c, base + 4 * (extra + 1) + ((v >> extra) & 3));
    block_.put(v & ((1u << extra) - 1), extra);
  }
  void filter_number(std::uint32_t v) {
    unsigned bytes = v < 0x100 ? 1 : v < 0x10000 ? 2 : v < 0x1000000 ? 3 : 4;
    block_.put(bytes - 1, 2);
    for (unsigned i = 0; i < bytes; ++i) block_.put((v >> (8 * i)) & 0xFF, 8);
  }
  void begin_block(bool tables) {
    block_ = BitWriter();
    tables_ = tables;
    if (!tables) return;
    for (unsigned l : level_.lengths) block_.put(l, 4);
    for (const Code* c : {&main_, &dist_, &low_, &rep_})
      for (unsigned l : c->lengths) code(level_, l);
  }
  void end_block(bool last) {
    std::uint64_t size = (block_.bits() + 7) / 8;
    unsigned last_bits = static_cast<unsigned>(block_.bits() - (size ? (size - 1) * 8 : 0));
    if (size == 0) last_bits = 8;
    unsigned count = size < 0x100 ? 1 : size < 0x10000 ? 2 : 3;
    unsigned flags = (last_bits - 1) | ((count - 1) << 3) | (last ? 0x40 : 0) | (tables_ ? 0x80 : 0);
    out_ += static_cast<char>(flags);
    out_ += static_cast<char>((0x5A ^ flags ^ size ^ (size >> 8) ^ (size >> 16)) & 0xFF);
    for (unsigned i = 0; i < count; ++i) out_ += static_cast<char>((size >> (8 * i)) & 0xFF);
    out_ += block_.bytes();
  }

  // Lengths 0..11 and 12 take 4 bits, 9 and 13..19 take 5: a block's tables are 1,900 bits.
  Code level_ = canonical([] {
    auto l = two_lengths(20, 12, 4);
    std::swap(l[9], l[12]);
    return l;
  }());
  Code main_ = canonical(two_lengths(306, 206, 8));
  Code dist_ = canonical(std::vector<unsigned>(64, 6));
  Code low_ = canonical(std::vector<unsigned>(16, 4));
  Code rep_ = canonical(two_lengths(44, 20, 5));
  BitWriter block_;
  bool tables_ = true;
  std::string out_;
  std::vector<std::uint64_t> dists_ = std::vector<std::uint64_t>(4, 0);
  std::uint32_t last_length_ = 0;
};

// `head`, `gap` zero bytes, then `head` again by matches reaching back `head.size() + gap` bytes:
// a small stream whose matches need a window past the gap.
inline std::string far_stream(const std::string& head, std::uint64_t gap) {
  StreamWriter w;
  for (char c : head) w.literal(static_cast<std::uint8_t>(c));
  w.literal(0);
  w.match(4000, 1);
  std::uint64_t zeros = 4001;
  for (; zeros + 4000 <= gap; zeros += 4000) w.repeat_last();
  for (; zeros < gap; ++zeros) w.literal(0);
  std::uint64_t copied = std::min<std::uint64_t>(4000, head.size());
  w.match(static_cast<std::uint32_t>(copied), head.size() + gap);
  for (; copied + 4000 <= head.size(); copied += 4000) w.repeat(0, 4000);
  if (copied < head.size()) w.repeat(0, static_cast<std::uint32_t>(head.size() - copied));
  return w.finish();
}

// A filter over a member's bytes [start, start + length).
struct FilterSpan {
  unsigned type = e8;
  std::uint32_t start = 0;
  std::uint32_t length = 0;
  unsigned channels = 1;
};

// What the decoder's filter turns back into `data`: the member's bytes as the encoder sees them.
inline void forward_filter(std::string& data, const FilterSpan& f) {
  auto* d = reinterpret_cast<unsigned char*>(data.data() + f.start);
  std::uint32_t n = f.length;
  if (f.type == delta) {
    std::string src(n, '\0');
    std::size_t k = 0;
    for (unsigned c = 0; c < f.channels; ++c) {
      unsigned char prev = 0;
      for (std::size_t j = c; j < n; j += f.channels) {
        src[k++] = static_cast<char>(prev - d[j]);
        prev = d[j];
      }
    }
    std::copy(src.begin(), src.end(), d);
    return;
  }
  if (f.type == arm) {
    for (std::uint32_t i = 0; i + 3 < n; i += 4) {
      if (d[i + 3] != 0xEB) continue;
      std::uint32_t t = d[i] | (d[i + 1] << 8) | (d[i + 2] << 16);
      t += (f.start + i) / 4;
      d[i] = t & 0xFF;
      d[i + 1] = (t >> 8) & 0xFF;
      d[i + 2] = (t >> 16) & 0xFF;
    }
    return;
  }
  constexpr std::int64_t file_size = 0x1000000;
  for (std::uint32_t i = 0; i + 4 < n;) {
    unsigned char b = d[i++];
    if (b != 0xE8 && !(f.type == e8e9 && b == 0xE9)) continue;
    std::int64_t offset = (i + f.start) % file_size;
    auto rel = static_cast<std::int32_t>(d[i] | (d[i + 1] << 8) | (d[i + 2] << 16) | (std::uint32_t(d[i + 3]) << 24));
    std::int64_t abs = rel;
    if (rel >= -offset && rel < file_size - offset) abs = rel + offset;
    else if (rel >= file_size - offset && rel < file_size) abs = rel - file_size;
    auto u = static_cast<std::uint32_t>(abs);
    for (int k = 0; k < 4; ++k) d[i + k] = static_cast<unsigned char>(u >> (8 * k));
    i += 4;
  }
}

// A greedy compressor of `all[from, to)` whose matches may reach back to `all`'s start (earlier
// members of a solid stream) within `window` bytes. A new block (without tables) every
// `block_bytes`; the filters (member-relative, applied forward first) are announced where their
// block starts.
struct CompressOptions {
  std::size_t window = 1 << 22;
  std::size_t block_bytes = 1 << 16;
  std::vector<FilterSpan> filters;
};
inline std::string compress(std::string_view input, std::size_t from, std::size_t to, const CompressOptions& o = {}) {
  std::string filtered;
  std::string_view all = input;
  if (!o.filters.empty()) {
    filtered.assign(input);
    std::string member = filtered.substr(from, to - from);
    for (const FilterSpan& f : o.filters) forward_filter(member, f);
    filtered.replace(from, to - from, member);
    all = filtered;
  }
  StreamWriter w;
  constexpr unsigned hash_bits = 20;
  std::vector<std::int64_t> last(std::size_t{1} << hash_bits, -1);
  auto hash = [&](std::size_t i) {
    std::uint32_t v;
    std::memcpy(&v, all.data() + i, 4);
    return (v * 2654435761u) >> (32 - hash_bits);
  };
  for (std::size_t i = from >= (1u << 22) ? from - (1u << 22) : 0; i + 4 <= from; ++i)
    last[hash(i)] = static_cast<std::int64_t>(i);
  std::size_t next_block = from + o.block_bytes, next_filter = 0;
  for (std::size_t i = from; i < to;) {
    while (next_filter < o.filters.size() && o.filters[next_filter].start + from <= i) {
      const FilterSpan& f = o.filters[next_filter++];
      w.filter(f.type, static_cast<std::uint32_t>(f.start + from - i), f.length, f.channels);
    }
    if (i >= next_block) {
      w.new_block(false);
      next_block = i + o.block_bytes;
    }
    std::uint32_t best = 0;
    std::uint64_t dist = 0;
    if (i + 4 <= to) {
      std::int64_t cand = last[hash(i)];
      last[hash(i)] = static_cast<std::int64_t>(i);
      if (cand >= 0 && i - static_cast<std::size_t>(cand) <= o.window) {
        std::size_t c = static_cast<std::size_t>(cand);
        std::uint32_t n = 0;
        while (n < 4097 && i + n < to && all[c + n] == all[i + n]) ++n;
        std::uint64_t d = i - c;
        std::uint32_t bonus = (d > 0x100) + (d > 0x2000) + (d > 0x40000);
        if (n >= 4 && n - bonus >= 2 && n - bonus <= 4097) {
          best = n;
          dist = d;
        }
      }
    }
    // Matches stop at a filter's start, so that its symbol comes in time.
    if (best && next_filter < o.filters.size()) {
      std::size_t stop = o.filters[next_filter].start + from;
      std::uint32_t bonus = (dist > 0x100) + (dist > 0x2000) + (dist > 0x40000);
      if (i + best > stop) best = static_cast<std::uint32_t>(stop - i);
      if (best < 4 || best - bonus < 2) best = 0;
    }
    if (best) {
      if (dist == w.distances()[0] && best == w.last_length()) w.repeat_last();
      else if (dist == w.distances()[0]) w.repeat(0, best);
      else w.match(best, dist);
      for (std::size_t k = i + 1; k < i + best && k + 4 <= to; k += 8) last[hash(k)] = static_cast<std::int64_t>(k);
      i += best;
    } else {
      w.literal(static_cast<std::uint8_t>(all[i]));
      ++i;
    }
  }
  return w.finish();
}

inline std::string aes256_cbc(const crypto::Secret& key, const std::string& iv, std::string data) {
  data.resize((data.size() + 15) / 16 * 16, '\0');
  std::string out(data.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

inline std::string archive(const std::vector<Member>& members) {
  std::string out("Rar!\x1A\x07\x01\x00", 8);
  std::string main;
  vint(main, 1);  // main header
  vint(main, 0);
  vint(main, 0);  // archive flags
  out += block(main);
  for (const Member& m : members) {
    std::string extra, data = m.packed.value_or(m.data);
    if (m.password) {
      std::string iv(16, 'i');
      crypto::Rar5Key key;
      if (m.encrypt || m.check_value) key = crypto::rar5_key(crypto::Secret(*m.password), m.salt, m.log2_count);
      std::string record;
      vint(record, 1);  // encryption
      vint(record, 0);  // AES-256
      vint(record, m.check_value ? 1 : 0);
      record += static_cast<char>(m.log2_count);
      record += m.salt + iv;
      if (m.check_value) {
        auto sum = crypto::sha256(key.check.bytes());
        record += key.check.bytes() + std::string(reinterpret_cast<const char*>(sum.data()), 4);
      }
      vint(extra, record.size());
      extra += record;
      if (m.encrypt) data = aes256_cbc(key.key, iv, data);
      else data.resize((data.size() + 15) / 16 * 16, '\0');
    }
    std::string h;
    vint(h, 2);     // file header
    vint(h, 0x03);  // extra area and data
    vint(h, extra.size());
    vint(h, data.size());
    vint(h, m.folder ? 0x01 : 0x04);  // a folder, or a file with its CRC32
    vint(h, m.declared_size.value_or(m.data.size()));
    vint(h, m.folder ? 040755 : m.mode);
    if (!m.folder) h += le32(launcher_lib::archive::crc32(m.data.data(), m.data.size()));
    vint(h, m.packed ? m.compression : 0);
    vint(h, 1);  // Unix
    vint(h, m.name.size());
    h += m.name + extra;
    out += block(h) + data;
  }
  std::string end;
  vint(end, 5);
  vint(end, 0);
  vint(end, 0);
  out += block(end);
  return out;
}

}  // namespace zova_test::rar5
