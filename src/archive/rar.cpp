// RAR 1.5 to 4.x: headers, names, AES-128 and the decoders.
#include "archive/rar.hpp"

#include "archive/bytes.hpp"
#include "archive/ppmd.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "support/files.hpp"
#include "support/tasks.hpp"
#include "support/text.hpp"

namespace launcher_lib::archive::formats {

namespace {

const std::string unsupported_method = "The archive uses a RAR compression method that is not supported.";
constexpr std::uint64_t max_headers = 200000;

bool dos_like(unsigned host) { return host == 0 || host == 1 || host == 2 || host == 4; }

// Keys by salt: every salt costs a full key derivation. Keys asked for later can be derived
// ahead, in that order, on the pool for blocking work.
class KeyCache {
 public:
  explicit KeyCache(const std::optional<std::string>& password, unsigned threads = 1) : threads_(threads) {
    if (password) password_ = crypto::utf16le(*password);
  }
  ~KeyCache() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    workers_.wait();
  }
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  const crypto::Rar3Key& get(const std::string& salt) {
    std::unique_lock lock(mutex_);
    auto it = slots_.find(salt);
    if (it == slots_.end()) it = slots_.emplace(salt, Slot{}).first;
    Slot& slot = it->second;
    if (slot.phase == Slot::Phase::waiting) derive(lock, salt, slot);
    ready_.wait(lock, [&] { return slot.phase == Slot::Phase::ready; });
    return slot.key;
  }

  // Starts deriving the keys of `salts` (those not known yet), first to last.
  void derive_ahead(const std::vector<std::string>& salts) {
    if (threads_ < 2) return;
    std::lock_guard lock(mutex_);
    for (const auto& salt : salts)
      if (slots_.emplace(salt, Slot{}).second) ahead_.push_back(salt);
    std::size_t workers = std::min<std::size_t>(threads_, ahead_.size());
    for (std::size_t i = 0; i < workers; ++i) workers_.spawn([this] { work(); });
  }

 private:
  struct Slot {
    enum class Phase { waiting, running, ready } phase = Phase::waiting;
    crypto::Rar3Key key;
  };

  void work() {
    std::unique_lock lock(mutex_);
    while (!stopping_ && !ahead_.empty()) {
      std::string salt = std::move(ahead_.front());
      ahead_.pop_front();
      Slot& slot = slots_[salt];
      if (slot.phase == Slot::Phase::waiting) derive(lock, salt, slot);  // else taken by the reader
    }
  }

  // Derives the slot's key with the lock released meanwhile.
  void derive(std::unique_lock<std::mutex>& lock, const std::string& salt, Slot& slot) {
    slot.phase = Slot::Phase::running;
    lock.unlock();
    crypto::Rar3Key key = crypto::rar3_key(password_, salt);
    lock.lock();
    slot.key = std::move(key);
    slot.phase = Slot::Phase::ready;
    ready_.notify_all();
  }

  unsigned threads_;
  crypto::Secret password_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::map<std::string, Slot> slots_;  // nodes stay put: answers are references into it
  std::deque<std::string> ahead_;
  bool stopping_ = false;
  support::TaskGroup workers_;
};

}  // namespace

std::string rar4_unicode_name(std::string_view stored, bool& valid) {
  valid = true;
  auto zero = stored.find('\0');
  if (zero == std::string_view::npos) {
    valid = support::is_valid_utf8(stored);
    return std::string(stored);
  }
  std::string_view name = stored.substr(0, zero);
  const auto* enc = reinterpret_cast<const unsigned char*>(stored.data() + zero + 1);
  std::size_t size = stored.size() - zero - 1, pos = 0;
  std::vector<std::uint32_t> units;
  if (size > 0) {
    unsigned high = enc[pos++];
    unsigned flags = 0, flag_bits = 0;
    while (pos < size) {
      if (flag_bits == 0) {
        flags = enc[pos++];
        flag_bits = 8;
      }
      switch (flags >> 6) {
        case 0:
          if (pos >= size) break;
          units.push_back(enc[pos++]);
          break;
        case 1:
          if (pos >= size) break;
          units.push_back(enc[pos++] + (high << 8));
          break;
        case 2:
          if (pos + 1 >= size) {
            pos = size;
            break;
          }
          units.push_back(enc[pos] + (enc[pos + 1] << 8));
          pos += 2;
          break;
        default: {
          if (pos >= size) break;
          unsigned length = enc[pos++];
          if (length & 0x80) {
            if (pos >= size) break;
            unsigned correction = enc[pos++];
            for (length = (length & 0x7F) + 2; length > 0 && units.size() < name.size(); --length)
              units.push_back(((static_cast<unsigned char>(name[units.size()]) + correction) & 0xFF) + (high << 8));
          } else {
            for (length += 2; length > 0 && units.size() < name.size(); --length)
              units.push_back(static_cast<unsigned char>(name[units.size()]));
          }
          break;
        }
      }
      flags = (flags << 2) & 0xFF;
      flag_bits -= 2;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t u = units[i];
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      valid = false;
      continue;
    }
    support::append_utf8(out, u);
  }
  return out;
}

std::uint16_t rar13_checksum(const void* data, std::size_t n, std::uint16_t sum) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    sum = static_cast<std::uint16_t>(sum + p[i]);
    sum = static_cast<std::uint16_t>((sum << 1) | (sum >> 15));
  }
  return sum;
}

namespace {

// RAR 1.3: a 7-byte main header ("RE~^", its size, flags), then per member a 21-byte header
// (packed and unpacked size, checksum, header size, time, DOS attributes, flags, version,
// name length, method) with the name, and the data.
std::expected<Rar4Archive, Failure> rar13_open(const Source& src, std::uint64_t offset, const Limits& limits) {
  auto damaged = [] { return std::unexpected(Failure(damaged_text)); };
  Rar4Archive out;
  unsigned char main[7];
  if (src.size - offset < 7 || !src.read_exact(offset, main, 7)) return damaged();
  std::uint16_t main_size = le16(main + 4);
  if (main_size < 7) return damaged();
  out.volume = main[6] & 0x01;
  out.solid = main[6] & 0x08;
  std::uint64_t pos = offset + main_size;
  for (std::uint64_t n = 0; pos < src.size; ++n) {
    if (n >= max_headers) return damaged();
    unsigned char h[21];
    if (src.size - pos < 21 || !src.read_exact(pos, h, 21)) return damaged();
    std::uint16_t head_size = le16(h + 10);
    std::size_t name_len = h[19];
    if (head_size < 21 + name_len || src.size - pos < head_size) return damaged();
    Rar4Member m;
    m.packed = le32(h);
    m.facts.size = le32(h + 4);
    m.crc = le16(h + 8);
    unsigned attributes = h[16], flags = h[17];
    m.version = 13;
    m.method = 0x30 + h[20];
    std::string name(name_len, '\0');
    if (!src.read_exact(pos + 21, name.data(), name_len)) return damaged();
    m.name_valid = support::is_valid_utf8(name);
    std::replace(name.begin(), name.end(), '\\', '/');
    m.facts.raw_name = std::move(name);
    m.facts.name_length = name_len;
    m.facts.folder = attributes & 0x10;
    m.facts.encrypted = flags & 0x04;
    m.solid = flags & 0x10;
    m.data_offset = pos + head_size;
    if (flags & 0x03) out.volume = true;
    if (out.members.size() >= limits.max_entries + 1)
      return std::unexpected(Failure("The archive contains too many entries."));
    if (m.packed > src.size - m.data_offset) return damaged();
    pos = m.data_offset + m.packed;
    out.members.push_back(std::move(m));
  }
  return out;
}

}  // namespace

std::expected<Rar4Archive, Failure> rar4_open(const Source& src, std::uint64_t offset,
                                              const std::optional<std::string>& password, const Limits& limits) {
  auto damaged = [] { return std::unexpected(Failure(damaged_text)); };
  unsigned char mark[4];
  if (offset > src.size || src.size - offset < 7 || !src.read_exact(offset, mark, 4)) return damaged();
  if (std::memcmp(mark, "RE~^", 4) == 0) return rar13_open(src, offset, limits);
  Rar4Archive out;
  KeyCache keys(password);
  // Every header may bring a salt of its own: the keys of new ones are counted against the
  // archive's key budget (each costs the same).
  crypto::KeyBudget header_keys(1);
  std::set<std::string> header_salts;
  bool encrypted_headers = false;
  std::uint64_t pos = offset + 7;
  for (std::uint64_t n = 0; pos < src.size; ++n) {
    if (n >= max_headers) return damaged();
    // The block's header, decrypted when the archive encrypts its headers.
    std::string block;
    std::uint64_t after = 0;
    if (encrypted_headers) {
      if (src.size - pos < 8 + 16) return damaged();
      std::string salt(8, '\0');
      if (!src.read_exact(pos, salt.data(), 8)) return damaged();
      if (header_salts.insert(salt).second && !header_keys.spend(1))
        return std::unexpected(Failure(crypto::key_work_text));
      const crypto::Rar3Key& key = keys.get(salt);
      crypto::CbcDecryptor d;
      unsigned char first[16];
      if (!src.read_exact(pos + 8, first, 16) || !d.init(key.key.data(), 16, key.iv.data()) ||
          !d.decrypt(first, first, 16))
        return damaged();
      std::uint16_t size = le16(first + 5);
      std::uint64_t padded = (std::uint64_t{size} + 15) & ~std::uint64_t{15};
      if (size < 7 || padded > src.size - pos - 8) return std::unexpected(Failure(PasswordIssue::BadPassword));
      block.resize(static_cast<std::size_t>(padded));
      if (!src.read_exact(pos + 8, block.data(), block.size())) return damaged();
      auto* b = reinterpret_cast<unsigned char*>(block.data());
      if (!d.init(key.key.data(), 16, key.iv.data()) || !d.decrypt(b, b, block.size())) return damaged();
      block.resize(size);
      after = pos + 8 + padded;
      if (!rar4_block_crc_ok(block)) return std::unexpected(Failure(PasswordIssue::BadPassword));
    } else {
      unsigned char base[7];
      if (src.size - pos < 7 || !src.read_exact(pos, base, 7)) return damaged();
      std::uint16_t size = le16(base + 5);
      if (size < 7 || src.size - pos < size) return damaged();
      block.resize(size);
      if (!src.read_exact(pos, block.data(), size)) return damaged();
      if (!rar4_block_crc_ok(block)) return damaged();
      after = pos + size;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(block.data());
    const std::size_t size = block.size();
    unsigned type = b[2];
    std::uint16_t flags = le16(b + 3);
    std::uint64_t data_size = 0;
    if ((flags & 0x8000) || type == 0x74 || type == 0x7A) {
      if (size < 11) return damaged();
      data_size = le32(b + 7);
    }
    if (type == 0x73) {
      out.volume = out.volume || (flags & 0x0001);
      out.solid = out.solid || (flags & 0x0008);
      if (flags & 0x0080) {
        if (!password) return std::unexpected(Failure(PasswordIssue::PasswordRequired));
        encrypted_headers = true;
      }
    } else if (type == 0x74) {
      if (size < 32) return damaged();
      Rar4Member m;
      m.data_offset = after;
      std::uint64_t unpacked = le32(b + 11);
      unsigned host = b[15];
      m.crc = le32(b + 16);
      m.version = b[24];
      m.method = b[25];
      std::size_t name_len = le16(b + 26);
      std::uint32_t attributes = le32(b + 28);
      std::size_t at = 32;
      if (flags & 0x0100) {
        if (size < 40) return damaged();
        data_size |= static_cast<std::uint64_t>(le32(b + 32)) << 32;
        unpacked |= static_cast<std::uint64_t>(le32(b + 36)) << 32;
        at = 40;
      }
      if (size - at < name_len) return damaged();
      std::string_view stored(reinterpret_cast<const char*>(b + at), name_len);
      at += name_len;
      if (flags & 0x0400) {
        if (size - at < 8) return damaged();
        m.salt.assign(reinterpret_cast<const char*>(b + at), 8);
      }
      RarMember& f = m.facts;
      f.name_length = name_len;
      if (flags & 0x0200) {
        f.raw_name = rar4_unicode_name(stored, m.name_valid);
      } else {
        f.raw_name.assign(stored);
        m.name_valid = support::is_valid_utf8(f.raw_name);
      }
      std::replace(f.raw_name.begin(), f.raw_name.end(), '\\', '/');
      f.unicode = flags & 0x0200;
      f.folder = (flags & 0x00E0) == 0x00E0;
      f.encrypted = flags & 0x0004;
      f.size = unpacked;
      f.mode = (host == 3 || host == 5) ? attributes : 0;
      std::uint32_t type_bits = f.mode & 0170000;
      f.link =
          !(type_bits == 0 || type_bits == 0040000 || type_bits == 0100000) || (dos_like(host) && (attributes & 0x400));
      m.solid = flags & 0x0010;
      m.window_log2 = 16 + ((flags >> 5) & 7);
      m.packed = data_size;
      if ((flags & 0x0001) || (flags & 0x0002)) out.volume = true;
      if (m.solid) out.solid = true;
      if (out.members.size() >= limits.max_entries + 1)
        return std::unexpected(Failure("The archive contains too many entries."));
      out.members.push_back(std::move(m));
    } else if (type == 0x7B) {
      break;
    }
    if (data_size > src.size - std::min(src.size, after)) return damaged();
    pos = after + data_size;
  }
  return out;
}

// ---- the decoders ------------------------------------------------------------------------------

namespace {

constexpr std::uint32_t window_size = 4 * 1024 * 1024;
constexpr std::uint32_t window_mask = window_size - 1;
constexpr std::size_t input_chunk = 1 << 20;

// A member's packed bytes, decrypted when needed, read in chunks.
class PackedInput {
 public:
  void reset(const Source* src, std::uint64_t offset, std::uint64_t size, const crypto::Rar3Key* key) {
    src_ = src;
    offset_ = offset;
    size_ = size;
    done_ = 0;
    key_ = key;
    if (key) cipher_.init(key->key.data(), 16, key->iv.data());
  }
  // Appends up to `n` more bytes; false on a read failure.
  bool read(std::vector<unsigned char>& out, std::size_t n) {
    std::uint64_t avail = size_ - done_;
    if (key_) {
      avail &= ~std::uint64_t{15};
      n = (n + 15) & ~std::size_t{15};
    }
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, avail));
    if (take == 0) return true;
    std::size_t at = out.size();
    out.resize(at + take);
    if (!src_->read_exact(offset_ + done_, out.data() + at, take)) return false;
    if (key_ && !cipher_.decrypt(out.data() + at, out.data() + at, take)) return false;
    done_ += take;
    return true;
  }
  bool finished() const { return key_ ? size_ - done_ < 16 : done_ == size_; }

 private:
  const Source* src_ = nullptr;
  std::uint64_t offset_ = 0, size_ = 0, done_ = 0;
  const crypto::Rar3Key* key_ = nullptr;
  crypto::CbcDecryptor cipher_;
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

const std::array<unsigned, 28> l_decode = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10,  12,  14,  16,  20,
                                           24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
const std::array<unsigned, 28> l_bits = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                         2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
const std::array<unsigned, 8> sd_decode = {0, 4, 8, 16, 32, 64, 128, 192};
const std::array<unsigned, 8> sd_bits = {2, 2, 3, 4, 5, 6, 6, 6};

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
const DistanceTables dist_tables;

// ---- RAR 2.9 standard filters ------------------------------------------------------------------

enum class FilterType { none, e8, e8e9, itanium, delta, rgb, audio };
constexpr std::uint32_t vm_memory = 0x40000;

struct Filter {
  FilterType type = FilterType::none;
  std::uint32_t block_start = 0, block_length = 0;
  bool next_window = false;
  std::array<std::uint32_t, 7> r{};
  std::size_t parent = 0;
};

// A number of a filter's fields: 4, 8, 16 or 32 bits, by its first two bits.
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

// Runs a standard filter over the `size` bytes at the start of `mem` (room for the output after
// them); the delta, RGB and audio filters write their output after the input. False when the
// filter's parameters do not fit.
bool apply_filter(const Filter& f, std::vector<unsigned char>& mem, std::uint32_t size, std::uint32_t file_offset) {
  unsigned char* d = mem.data();
  switch (f.type) {
    case FilterType::e8:
    case FilterType::e8e9: {
      if (size > vm_memory || size < 4) return false;
      const std::int32_t file_size = 0x1000000;
      unsigned char second = f.type == FilterType::e8e9 ? 0xE9 : 0xE8;
      for (std::uint32_t cur = 0; cur < size - 4;) {
        unsigned char c = d[cur++];
        if (c == 0xE8 || c == second) {
          auto offset = static_cast<std::int32_t>(cur + file_offset);
          auto addr = static_cast<std::int32_t>(le32(d + cur));
          std::uint32_t put = 0;
          bool write = false;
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
          cur += 4;
        }
      }
      return true;
    }
    case FilterType::itanium: {
      if (size > vm_memory || size < 21) return false;
      static const unsigned char masks[16] = {4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
      std::uint32_t cur = 0;
      std::uint32_t file = file_offset >> 4;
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
        for (std::uint32_t dst = size + c; dst < 2 * size; dst += channels)
          d[dst] = (prev = static_cast<unsigned char>(prev - d[src++]));
      }
      return true;
    }
    case FilterType::rgb: {
      std::uint32_t width = f.r[0] - 3, pos_r = f.r[1];
      if (size > vm_memory / 2 || size < 3 || width > size || pos_r > 2) return false;
      const unsigned char* src = d;
      unsigned char* dst = d + size;
      for (std::uint32_t c = 0; c < 3; ++c) {
        unsigned prev = 0;
        for (std::uint32_t i = c; i < size; i += 3) {
          unsigned predicted;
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
      for (std::uint32_t i = pos_r; i + 2 < size; i += 3) {
        unsigned char g = dst[i + 1];
        dst[i] = static_cast<unsigned char>(dst[i] + g);
        dst[i + 2] = static_cast<unsigned char>(dst[i + 2] + g);
      }
      return true;
    }
    case FilterType::audio: {
      std::uint32_t channels = f.r[0];
      if (size > vm_memory / 2 || channels > 128 || channels == 0) return false;
      const unsigned char* src = d;
      unsigned char* dst = d + size;
      for (std::uint32_t c = 0; c < channels; ++c) {
        unsigned prev_byte = 0;
        int prev_delta = 0, d1 = 0, d2 = 0, d3 = 0, k1 = 0, k2 = 0, k3 = 0;
        std::array<unsigned, 7> dif{};
        for (std::uint32_t i = c, count = 0; i < size; i += channels, ++count) {
          d3 = d2;
          d2 = prev_delta - d1;
          d1 = prev_delta;
          unsigned predicted = static_cast<unsigned>(8 * static_cast<int>(prev_byte) + k1 * d1 + k2 * d2 + k3 * d3);
          predicted = (predicted >> 3) & 0xFF;
          unsigned cur = *src++;
          predicted -= cur;
          dst[i] = static_cast<unsigned char>(predicted);
          prev_delta = static_cast<signed char>(predicted - prev_byte);
          prev_byte = predicted & 0xFF;
          int dd = static_cast<signed char>(cur);
          dd = static_cast<int>(static_cast<unsigned>(dd) << 3);
          dif[0] += static_cast<unsigned>(std::abs(dd));
          dif[1] += static_cast<unsigned>(std::abs(dd - d1));
          dif[2] += static_cast<unsigned>(std::abs(dd + d1));
          dif[3] += static_cast<unsigned>(std::abs(dd - d2));
          dif[4] += static_cast<unsigned>(std::abs(dd + d2));
          dif[5] += static_cast<unsigned>(std::abs(dd - d3));
          dif[6] += static_cast<unsigned>(std::abs(dd + d3));
          if ((count & 0x1F) == 0) {
            unsigned min = dif[0], which = 0;
            dif[0] = 0;
            for (unsigned j = 1; j < 7; ++j) {
              if (dif[j] < min) {
                min = dif[j];
                which = j;
              }
              dif[j] = 0;
            }
            switch (which) {
              case 1:
                if (k1 >= -16) --k1;
                break;
              case 2:
                if (k1 < 16) ++k1;
                break;
              case 3:
                if (k2 >= -16) --k2;
                break;
              case 4:
                if (k2 < 16) ++k2;
                break;
              case 5:
                if (k3 >= -16) --k3;
                break;
              case 6:
                if (k3 < 16) ++k3;
                break;
              default: break;
            }
          }
        }
      }
      return true;
    }
    default: return false;
  }
}

// Runs a filter; its output is where `out_at` says, `out_size` bytes long (the size it was given,
// its fifth register, within the filter memory). A filter whose parameters do not fit leaves its
// input as it is, as RAR does.
void run_filter(const Filter& f, std::vector<unsigned char>& mem, std::uint32_t file_offset, std::size_t& out_at,
                std::uint32_t& out_size) {
  bool done = apply_filter(f, mem, f.r[4], file_offset);
  out_size = f.r[4] & (vm_memory - 1);
  bool apart = f.type == FilterType::delta || f.type == FilterType::rgb || f.type == FilterType::audio;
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
  std::uint32_t crc = crc32(code.data(), code.size());
  for (const auto& k : known)
    if (k.length == code.size() && k.crc == crc) return k.type;
  return FilterType::none;
}

// ---- RAR 2.0 audio ------------------------------------------------------------------------------

struct AudioState {
  int k[5] = {};
  int d1 = 0, d2 = 0, d3 = 0, d4 = 0, last_delta = 0;
  unsigned dif[11] = {};
  unsigned count = 0;
  int last_char = 0;
};

}  // namespace

// ---- the decoder state -------------------------------------------------------------------------

struct Rar4Decoder::State {
  const Source& src;
  const Rar4Archive& archive;
  KeyCache keys;
  std::size_t next_member = 0;
  bool started = false;

  // the member being decoded
  const Rar4Member* member = nullptr;
  PackedInput packed;
  BitInput in;
  std::uint64_t written = 0;        // bytes handed out
  std::uint64_t decoded_total = 0;  // bytes flushed from the window (filters' file offsets)
  std::uint32_t crc = 0;
  bool ended = false;  // no more symbols for this member
  bool checked = false;
  bool stored = false;
  std::string out;

  // the window, kept across solid members
  std::vector<unsigned char> window = std::vector<unsigned char>(window_size);
  std::uint32_t unp_ptr = 0, wr_ptr = 0;
  bool first_member = true;

  // LZ state
  std::array<std::uint32_t, 4> old_dist{};
  unsigned old_dist_ptr = 0;
  std::uint32_t last_dist = 0, last_length = 0;
  std::array<unsigned char, 404> old_table{};
  bool tables_read = false;
  Huffman ld, dd, ldd, rd, bd;
  std::uint32_t prev_low_dist = 0;
  unsigned low_dist_rep = 0;

  // 2.9 filters
  std::vector<Filter> filters;  // programs by number
  std::vector<std::uint32_t> old_lengths;
  std::vector<std::optional<Filter>> stack;  // pending
  std::size_t last_filter = 0;
  std::vector<unsigned char> vm = std::vector<unsigned char>(vm_memory + 4);

  // 2.9 PPM blocks
  PpmdH ppm;
  bool ppm_block = false;
  int ppm_esc = 2;
  std::function<int()> ppm_input = [this] { return in.next_byte(); };

  // 2.0
  std::array<Huffman, 4> md;
  std::array<AudioState, 4> audio;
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

  State(const Source& s, const Rar4Archive& a, const std::optional<std::string>& password, unsigned threads)
      : src(s), archive(a), keys(password, threads) {}

  // Once a member has proved the password (its CRC matched), the keys of the later members'
  // salts are derived ahead.
  bool keys_ahead = false;
  void derive_keys_ahead() {
    keys_ahead = true;
    std::vector<std::string> salts;
    for (std::size_t i = next_member; i < archive.members.size(); ++i)
      if (archive.members[i].facts.encrypted && !archive.members[i].facts.folder)
        salts.push_back(archive.members[i].salt);
    keys.derive_ahead(salts);
  }

  // ---- output ----

  // Appends decoded bytes to the output, cut at the member's size.
  void put(const unsigned char* p, std::size_t n) {
    decoded_total += n;
    std::uint64_t room = member->facts.size - std::min(member->facts.size, written + out.size());
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
    out.append(reinterpret_cast<const char*>(p), take);
    if (take < n) ended = true;  // more than the member holds: damage shows in its CRC or size
  }

  // Appends window bytes [from, to).
  void write_area(std::uint32_t from, std::uint32_t to) {
    if (to < from) {
      put(window.data() + from, window_size - from);
      put(window.data(), to);
    } else {
      put(window.data() + from, to - from);
    }
  }

  void write_buf() {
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
        if (border != start) {
          write_area(border, start);
          border = start;
          write_size = (unp_ptr - border) & window_mask;
        }
        if (length <= write_size) {
          std::uint32_t end = (start + length) & window_mask;
          if (length > vm_memory) throw Damaged{};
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

  void copy_string(std::uint32_t length, std::uint32_t distance) {
    std::uint32_t src_ptr = unp_ptr - distance;
    while (length-- > 0) {
      window[unp_ptr] = window[src_ptr & window_mask];
      unp_ptr = (unp_ptr + 1) & window_mask;
      ++src_ptr;
    }
  }

  // ---- 2.9 ----

  void init_filters(bool solid) {
    if (!solid) {
      old_lengths.clear();
      last_filter = 0;
      filters.clear();
    }
    stack.clear();
  }

  void init_data(bool solid) {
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
  void read_lengths(unsigned char* table, std::size_t count, bool rar29) {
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

  void read_tables29() {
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
  bool read_end_of_block() {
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

  void read_filter() {
    unsigned first = in.byte();
    unsigned length = (first & 7) + 1;
    if (length == 7) length = in.byte() + 7;
    else if (length == 8) length = in.bits(16);
    std::vector<unsigned char> code(length);
    for (auto& c : code) c = in.byte();
    add_filter(first, code);
  }

  void add_filter(unsigned first, const std::vector<unsigned char>& code) {
    // The filter's own fields are a bit stream of their own.
    struct CodeBits {
      const std::vector<unsigned char>& c;
      std::size_t addr = 0;
      unsigned bit = 0;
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
      if (pos == 0) init_filters(false);
      else --pos;
    } else {
      pos = last_filter;
    }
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
    f.block_start = (block_start + unp_ptr) & window_mask;
    if (first & 0x20) {
      f.block_length = number();
      old_lengths[pos] = f.block_length;
    } else {
      f.block_length = pos < old_lengths.size() ? old_lengths[pos] : 0;
    }
    f.next_window = wr_ptr != unp_ptr && ((wr_ptr - unp_ptr) & window_mask) <= block_start;
    f.r.fill(0);
    f.r[4] = f.block_length;
    if (first & 0x10) {
      unsigned mask = cb.getbits() >> 9;
      cb.addbits(7);
      for (unsigned i = 0; i < 7; ++i)
        if (mask & (1u << i)) f.r[i] = number();
    }
    if (is_new) {
      std::uint32_t size = number();
      if (size >= 0x10000 || size == 0 || cb.addr + size > code.size()) throw Damaged{};
      std::vector<unsigned char> prog(size);
      for (auto& b : prog) {
        b = static_cast<unsigned char>(cb.getbits() >> 8);
        cb.addbits(8);
      }
      unsigned char sum = 0;
      for (std::size_t i = 1; i < prog.size(); ++i) sum ^= prog[i];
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

  // Bytes of the member decoded so far, handed out or still in the window.
  std::uint64_t produced() const { return decoded_total + ((unp_ptr - wr_ptr) & window_mask); }

  // Decodes 2.9 symbols until the window wants flushing or the member ends: at its end mark, at
  // the end of its LZ data, or once it has more than its size (a stream without an end mark goes
  // on into padding, where a decoding failure after the last byte ends the member too).
  void decode29() {
    while (!ended) {
      if ((((wr_ptr - unp_ptr) & window_mask) < 260 && wr_ptr != unp_ptr) ||
          ((unp_ptr - wr_ptr) & window_mask) >= (1u << 20)) {
        write_buf();
        if (!out.empty()) return;
      }
      if (produced() > member->facts.size || (!ppm_block && in.exhausted())) {
        ended = true;
        break;
      }
      try {
        if (ppm_block) decode_ppm();
        else decode_lz29();
      } catch (const Damaged&) {
        if (produced() < member->facts.size) throw;
        ended = true;
      }
    }
    write_buf();
  }

  // One symbol of an LZ block.
  void decode_lz29() {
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
        if (dist_number > 9) {
          if (b > 4) distance += (in.getbits() >> (20 - b)) << 4, in.addbits(b - 4);
          if (low_dist_rep > 0) {
            --low_dist_rep;
            distance += prev_low_dist;
          } else {
            unsigned low = ldd.decode(in);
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
      if (last_length != 0) copy_string(last_length, old_dist[0]);
      return;
    }
    if (number < 263) {
      unsigned n = number - 259;
      std::uint32_t distance = old_dist[n];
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
  void decode_ppm() {
    auto next = [&] {
      int c = ppm.decode();
      if (c < 0) throw Damaged{};
      return c;
    };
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

  void insert_old_dist(std::uint32_t distance) {
    old_dist[3] = old_dist[2];
    old_dist[2] = old_dist[1];
    old_dist[1] = old_dist[0];
    old_dist[0] = distance;
  }

  // ---- 2.0 ----

  void read_tables20() {
    std::uint32_t field = in.getbits();
    audio_block = field & 0x8000;
    if (!(field & 0x4000)) old_table20.fill(0);
    in.addbits(2);
    std::size_t size;
    if (audio_block) {
      channels = ((field >> 12) & 3) + 1;  // the two bits after the block flags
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

  unsigned char decode_audio(int delta) {
    AudioState& v = audio[cur_channel];
    v.count++;
    v.d4 = v.d3;
    v.d3 = v.d2;
    v.d2 = v.last_delta - v.d1;
    v.d1 = v.last_delta;
    int pch = 8 * v.last_char + v.k[0] * v.d1 + v.k[1] * v.d2 + v.k[2] * v.d3 + v.k[3] * v.d4 + v.k[4] * channel_delta;
    pch = (pch >> 3) & 0xFF;
    unsigned ch = static_cast<unsigned>(pch - delta);
    int d = static_cast<signed char>(delta);
    d = static_cast<int>(static_cast<unsigned>(d) << 3);
    const int cd = channel_delta;
    v.dif[0] += std::abs(d);
    v.dif[1] += std::abs(d - v.d1);
    v.dif[2] += std::abs(d + v.d1);
    v.dif[3] += std::abs(d - v.d2);
    v.dif[4] += std::abs(d + v.d2);
    v.dif[5] += std::abs(d - v.d3);
    v.dif[6] += std::abs(d + v.d3);
    v.dif[7] += std::abs(d - v.d4);
    v.dif[8] += std::abs(d + v.d4);
    v.dif[9] += std::abs(d - cd);
    v.dif[10] += std::abs(d + cd);
    channel_delta = v.last_delta = static_cast<signed char>(ch - v.last_char);
    v.last_char = static_cast<int>(ch & 0xFF);
    if ((v.count & 0x1F) == 0) {
      unsigned min = v.dif[0], which = 0;
      v.dif[0] = 0;
      for (unsigned i = 1; i < 11; ++i) {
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

  void copy_string20(std::uint32_t length, std::uint32_t distance) {
    last_dist = old_dist[old_dist_ptr++ & 3] = distance;
    last_length = length;
    remaining20 -= static_cast<std::int64_t>(length);
    copy_string(length, distance);
  }

  std::int64_t remaining20 = 0;

  void decode20() {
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
      if ((((wr_ptr - unp_ptr) & window_mask) < 270 && wr_ptr != unp_ptr) ||
          ((unp_ptr - wr_ptr) & window_mask) >= (1u << 20)) {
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
        std::uint32_t distance = old_dist[(old_dist_ptr - (number - 256)) & 3];
        unsigned length_number = rd.decode(in);
        if (length_number >= 28) throw Damaged{};
        std::uint32_t length = l_decode[length_number] + 2;
        if (unsigned b = l_bits[length_number]) length += in.bits(b);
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
      std::uint32_t distance = sd_decode[n] + 1;
      if (unsigned b = sd_bits[n]) distance += in.bits(b);
      copy_string20(2, distance);
    }
    write_buf();
  }

  // ---- 1.5 ----

  static constexpr unsigned dec_l1[] = {0x8000, 0xa000, 0xc000, 0xd000, 0xe000, 0xea00,
                                        0xee00, 0xf000, 0xf200, 0xf200, 0xffff};
  static constexpr unsigned pos_l1[] = {0, 0, 0, 2, 3, 5, 7, 11, 16, 20, 24, 32, 32};
  static constexpr unsigned dec_l2[] = {0xa000, 0xc000, 0xd000, 0xe000, 0xea00, 0xee00, 0xf000, 0xf200, 0xf240, 0xffff};
  static constexpr unsigned pos_l2[] = {0, 0, 0, 0, 5, 7, 9, 13, 18, 22, 26, 34, 36};
  static constexpr unsigned dec_hf0[] = {0x8000, 0xc000, 0xe000, 0xf200, 0xf200, 0xf200, 0xf200, 0xf200, 0xffff};
  static constexpr unsigned pos_hf0[] = {0, 0, 0, 0, 0, 8, 16, 24, 33, 33, 33, 33, 33};
  static constexpr unsigned dec_hf1[] = {0x2000, 0xc000, 0xe000, 0xf000, 0xf200, 0xf200, 0xf7e0, 0xffff};
  static constexpr unsigned pos_hf1[] = {0, 0, 0, 0, 0, 0, 4, 44, 60, 76, 80, 80, 127};
  static constexpr unsigned dec_hf2[] = {0x1000, 0x2400, 0x8000, 0xc000, 0xfa00, 0xffff, 0xffff, 0xffff};
  static constexpr unsigned pos_hf2[] = {0, 0, 0, 0, 0, 0, 2, 7, 53, 117, 233, 0, 0};
  static constexpr unsigned dec_hf3[] = {0x800, 0x2400, 0xee00, 0xfe80, 0xffff, 0xffff, 0xffff};
  static constexpr unsigned pos_hf3[] = {0, 0, 0, 0, 0, 0, 0, 2, 16, 218, 251, 0, 0};
  static constexpr unsigned dec_hf4[] = {0xff00, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff};
  static constexpr unsigned pos_hf4[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0};

  template <std::size_t D, std::size_t P>
  unsigned decode_num(unsigned num, unsigned start, const unsigned (&dec)[D], const unsigned (&pos)[P]) {
    num &= 0xfff0;
    std::size_t i = 0;
    for (; i < D && dec[i] <= num; ++i) ++start;
    if (start >= P || start > 16) throw Damaged{};
    in.addbits(start);
    return ((num - (i ? dec[i - 1] : 0)) >> (16 - start)) + pos[start];
  }

  static void corr_huff(std::array<std::uint16_t, 256>& set, std::array<std::uint8_t, 256>& place) {
    std::size_t k = 0;
    for (int i = 7; i >= 0; --i)
      for (int j = 0; j < 32; ++j, ++k) set[k] = static_cast<std::uint16_t>((set[k] & ~0xff) | i);
    place.fill(0);
    for (int i = 6; i >= 0; --i) place[i] = static_cast<std::uint8_t>((7 - i) * 32);
  }

  void init15(bool solid) {
    V15& v = v15;
    if (!solid) {
      v.avr_plc_b = v.avr_ln1 = v.avr_ln2 = v.avr_ln3 = v.num_huf = v.buf60 = 0;
      v.avr_plc = 0x3500;
      v.max_dist3 = 0x2001;
      v.nhfb = v.nlzb = 0x80;
      for (unsigned i = 0; i < 256; ++i) {
        v.chset[i] = v.chset_b[i] = static_cast<std::uint16_t>(i << 8);
        v.chset_a[i] = static_cast<std::uint16_t>(i);
        v.chset_c[i] = static_cast<std::uint16_t>(((~i + 1) & 0xff) << 8);
      }
      v.ntopl.fill(0);
      v.ntopl_b.fill(0);
      v.ntopl_c.fill(0);
      corr_huff(v.chset_b, v.ntopl_b);
    }
    v.flags_cnt = 0;
    v.flag_buf = 0;
    v.st_mode = 0;
    v.lcount = 0;
    remaining20 = static_cast<std::int64_t>(member->facts.size) - 1;
    if (remaining20 >= 0) {
      get_flags_buf();
      v.flags_cnt = 8;
    }
  }

  void old_copy_string(std::uint32_t distance, std::uint32_t length) {
    remaining20 -= static_cast<std::int64_t>(length);
    copy_string(length, distance);
  }

  void get_flags_buf() {
    V15& v = v15;
    unsigned place = decode_num(in.getbits(), 5, dec_hf2, pos_hf2);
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

  void short_lz() {
    static const unsigned len1[] = {1, 3, 4, 4, 5, 6, 7, 8, 8, 4, 4, 5, 6, 6, 4, 0};
    static const unsigned xor1[] = {0,    0xa0, 0xd0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe,
                                    0xff, 0xc0, 0x80, 0x90, 0x98, 0x9c, 0xb0};
    static const unsigned len2[] = {2, 3, 3, 3, 4, 4, 5, 6, 6, 4, 4, 5, 6, 6, 4, 0};
    static const unsigned xor2[] = {0,    0x40, 0x60, 0xa0, 0xd0, 0xe0, 0xf0, 0xf8,
                                    0xfc, 0xc0, 0x80, 0x90, 0x98, 0x9c, 0xb0};
    V15& v = v15;
    v.num_huf = 0;
    unsigned field = in.getbits();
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
    auto short_len = [&](unsigned i) {
      if (v.avr_ln1 < 37) return i == 1 ? v.buf60 + 3 : len1[i];
      return i == 3 ? v.buf60 + 3 : len2[i];
    };
    const unsigned* xors = v.avr_ln1 < 37 ? xor1 : xor2;
    unsigned length = 0;
    for (;; ++length) {
      if (length >= 15) throw Damaged{};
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
      distance = old_dist[(old_dist_ptr - (length - 9)) & 3];
      length = decode_num(in.getbits(), 2, dec_l1, pos_l1) + 2;
      if (length == 0x101 && save == 10) {
        v.buf60 ^= 1;
        return;
      }
      if (distance > 256) ++length;
      if (distance >= v.max_dist3) ++length;
      old_dist[old_dist_ptr++] = distance;
      old_dist_ptr &= 3;
      last_length = length;
      last_dist = distance;
      old_copy_string(distance, length);
      return;
    }
    v.lcount = 0;
    v.avr_ln1 += length;
    v.avr_ln1 -= v.avr_ln1 >> 4;
    int place = static_cast<int>(decode_num(in.getbits(), 5, dec_hf2, pos_hf2) & 0xff);
    distance = v.chset_a[place];
    if (--place != -1) {
      std::uint16_t last = v.chset_a[place];
      v.chset_a[place + 1] = last;
      v.chset_a[place] = static_cast<std::uint16_t>(distance);
    }
    length += 2;
    old_dist[old_dist_ptr++] = ++distance;
    old_dist_ptr &= 3;
    last_length = length;
    last_dist = distance;
    old_copy_string(distance, length);
  }

  void long_lz() {
    V15& v = v15;
    v.num_huf = 0;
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
    for (;;) {
      distance = v.chset_b[place & 0xff];
      new_place = v.ntopl_b[distance++ & 0xff]++;
      if (!(distance & 0xff)) corr_huff(v.chset_b, v.ntopl_b);
      else break;
    }
    v.chset_b[place & 0xff] = v.chset_b[new_place];
    v.chset_b[new_place] = static_cast<std::uint16_t>(distance);
    distance = ((distance & 0xff00) | (in.getbits() >> 8)) >> 1;
    in.addbits(7);
    unsigned old_avr3 = v.avr_ln3;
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
    v.max_dist3 = (old_avr3 > 0xb0 || (v.avr_plc >= 0x2a00 && old_avr2 < 0x40)) ? 0x7f00 : 0x2001;
    old_dist[old_dist_ptr++] = distance;
    old_dist_ptr &= 3;
    last_length = length;
    last_dist = distance;
    old_copy_string(distance, length);
  }

  void huff_decode() {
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
      if (place == 0 && field > 0xfff) place = 0x100;
      if (--place == -1) {
        field = in.getbits();
        in.addbits(1);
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
    window[unp_ptr] = static_cast<unsigned char>(v.chset[place] >> 8);
    unp_ptr = (unp_ptr + 1) & window_mask;
    --remaining20;
    unsigned cur, new_place;
    for (;;) {
      cur = v.chset[place];
      new_place = v.ntopl[cur++ & 0xff]++;
      if ((cur & 0xff) > 0xa1) corr_huff(v.chset, v.ntopl);
      else break;
    }
    v.chset[place] = v.chset[new_place];
    v.chset[new_place] = static_cast<std::uint16_t>(cur);
  }

  void decode15() {
    V15& v = v15;
    while (!ended) {
      if (remaining20 < 0) {
        ended = true;
        break;
      }
      if ((((wr_ptr - unp_ptr) & window_mask) < 270 && wr_ptr != unp_ptr) ||
          ((unp_ptr - wr_ptr) & window_mask) >= (1u << 20)) {
        write_buf();
        if (!out.empty()) return;
      }
      if (v.st_mode) {
        huff_decode();
        continue;
      }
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

  // ---- members ----

  void begin(const Rar4Member& m) {
    member = &m;
    written = 0;
    crc = 0;
    ended = false;
    checked = false;
    out.clear();
    const crypto::Rar3Key* key = m.facts.encrypted ? &keys.get(m.salt) : nullptr;
    packed.reset(&src, m.data_offset, m.packed, key);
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
  bool step() {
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
};

Rar4Decoder::Rar4Decoder(const Source& source, const Rar4Archive& archive, const std::optional<std::string>& password,
                         unsigned threads)
    : state_(std::make_unique<State>(source, archive, password, threads)) {}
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
