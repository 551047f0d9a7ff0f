// RAR 1.3 to 4.x: the headers (also encrypted) and the member names.
#include "archive/rar4.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "archive/bytes.hpp"
#include "archive/rar4_keys.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace launcher_lib::archive::formats {

namespace {

// Caps how many headers either loop reads before calling the archive damaged.
constexpr std::uint64_t max_headers = 200000;

// Hosts whose attributes follow the DOS layout, where 0x400 marks a link.
bool dos_like(unsigned host) { return host == 0 || host == 1 || host == 2 || host == 4; }
}  // namespace

// Without a NUL the name is used as stored; otherwise the bytes before the NUL are a byte name and
// the rest encodes UTF-16 units, which are converted to UTF-8. valid is cleared for a stored name
// that is not UTF-8, or for a lone surrogate, which is dropped.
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
    // The first encoded byte is the high byte used by ops 1 and 3.
    unsigned high = enc[pos++];
    unsigned flags = 0, flag_bits = 0;
    while (pos < size) {
      if (flag_bits == 0) {
        flags = enc[pos++];
        flag_bits = 8;
      }
      // Each flag byte holds four 2-bit ops, read from the top: 0 one low byte, 1 a low byte with
      // the high byte, 2 a little-endian unit, 3 a run copied from the byte name.
      switch (flags >> 6) {
        case 0:
          // Data that ends mid-op just stops that op.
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
            // With the top bit set, each copied name byte gets the correction added plus the high
            // byte; example length byte 0x81 copies 3 units. Runs stop at the end of the byte
            // name.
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
    // A zero unit ends the name.
    if (u == 0) break;
    // A high surrogate followed by a low one forms one code point: 0xD83D, 0xDE00 gives 0x1F600.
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

// 16-bit sum: each byte is added, then the sum is rotated left by one bit. Example: sum 0x8001
// plus byte 0 rotates to 0x0003.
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
  // rar4_open has already rejected an offset past the size, so the subtraction cannot wrap.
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
    // The header must cover its name and lie within the source.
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
    // Backslash separators become slashes.
    std::replace(name.begin(), name.end(), '\\', '/');
    m.facts.raw_name = std::move(name);
    m.facts.name_length = name_len;
    m.facts.folder = attributes & 0x10;
    m.facts.encrypted = flags & 0x04;
    m.solid = flags & 0x10;
    m.data_offset = pos + head_size;
    // Either of the low two flag bits marks the archive as a volume.
    if (flags & 0x03) out.volume = true;
    // Members are collected up to max_entries + 1; the one after fails with too_many_entries_text.
    if (out.members.size() >= limits.max_entries + 1) return std::unexpected(Failure(too_many_entries_text));
    // The packed data must fit before the end of the source; the next header follows it.
    if (m.packed > src.size - m.data_offset) return damaged();
    pos = m.data_offset + m.packed;
    out.members.push_back(std::move(m));
  }
  return out;
}

}  // namespace

// A 1.3 mark goes to rar13_open; otherwise blocks are read from offset + 7, each with at least 7
// header bytes giving the type at byte 2, the flags at 3 and the size at 5, and each checked by
// rar4_block_crc_ok.
std::expected<Rar4Archive, Failure> rar4_open(const Source& src, std::uint64_t offset,
                                              const std::optional<std::string>& password, const Limits& limits) {
  auto damaged = [] { return std::unexpected(Failure(damaged_text)); };
  unsigned char mark[4];
  if (offset > src.size || src.size - offset < 7 || !src.read_exact(offset, mark, 4)) return damaged();
  if (std::memcmp(mark, "RE~^", 4) == 0) return rar13_open(src, offset, limits);
  Rar4Archive out;
  rar4::KeyCache keys(password);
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
    // Encrypted headers start with an 8-byte salt; the first 16 decrypted bytes give the header
    // size, and the whole header, padded to 16 bytes, is then decrypted again from its start.
    if (encrypted_headers) {
      if (src.size - pos < 8 + 16) return damaged();
      std::string salt(8, '\0');
      if (!src.read_exact(pos, salt.data(), 8)) return damaged();
      // Each distinct salt spends one unit from header_keys; a repeated salt spends nothing.
      if (header_salts.insert(salt).second && !header_keys.spend(1))
        return std::unexpected(Failure(crypto::key_work_text));
      const crypto::Rar3Key& key = keys.get(salt);
      crypto::CbcDecryptor d;
      unsigned char first[16];
      if (!src.read_exact(pos + 8, first, 16) || !d.init(key.key.data(), 16, key.iv.data()) ||
          !d.decrypt(first, first, 16))
        return damaged();
      std::uint16_t size = le16(first + 5);
      // Example: a size of 45 is padded to 48.
      std::uint64_t padded = (std::uint64_t{size} + 15) & ~std::uint64_t{15};
      // With a wrong password the size and CRC come out as noise, so both failures report a bad
      // password rather than damage.
      if (size < 7 || padded > src.size - pos - 8) return std::unexpected(Failure(PasswordIssue::BadPassword));
      block.resize(static_cast<std::size_t>(padded));
      if (!src.read_exact(pos + 8, block.data(), block.size())) return damaged();
      auto* b = reinterpret_cast<unsigned char*>(block.data());
      // The decryptor is set up again so the chain restarts at the iv for the full block.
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
    // A set 0x8000 flag, and both types named, carry a 32-bit data size after the base header.
    if ((flags & 0x8000) || type == 0x74 || type == 0x7A) {
      if (size < 11) return damaged();
      data_size = le32(b + 7);
    }
    // Type 0x73 sets the archive's volume and solid marks and can switch on decryption for all
    // later headers; 0x74 makes a member; 0x7B stops reading; other types are only skipped with
    // their data.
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
      // The 0x0100 flag adds high 32-bit halves to both sizes.
      if (flags & 0x0100) {
        if (size < 40) return damaged();
        data_size |= static_cast<std::uint64_t>(le32(b + 32)) << 32;
        unpacked |= static_cast<std::uint64_t>(le32(b + 36)) << 32;
        at = 40;
      }
      if (size - at < name_len) return damaged();
      std::string_view stored(reinterpret_cast<const char*>(b + at), name_len);
      at += name_len;
      // With 0x0400, an 8-byte salt follows the name.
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
      // Bits 5 to 7 all set mark a folder; they also give the window size, so a value of 2 gives
      // window_log2 18.
      f.folder = (flags & 0x00E0) == 0x00E0;
      f.encrypted = flags & 0x0004;
      f.size = unpacked;
      // A mode is kept only for hosts 3 and 5; a type other than none, folder or regular file, or
      // a DOS-like attribute 0x400, makes a link.
      f.mode = (host == 3 || host == 5) ? attributes : 0;
      std::uint32_t type_bits = f.mode & 0170000;
      f.link =
          !(type_bits == 0 || type_bits == 0040000 || type_bits == 0100000) || (dos_like(host) && (attributes & 0x400));
      m.solid = flags & 0x0010;
      m.window_log2 = 16 + ((flags >> 5) & 7);
      m.packed = data_size;
      if ((flags & 0x0001) || (flags & 0x0002)) out.volume = true;
      if (m.solid) out.solid = true;
      if (out.members.size() >= limits.max_entries + 1) return std::unexpected(Failure(too_many_entries_text));
      out.members.push_back(std::move(m));
    } else if (type == 0x7B) {
      break;
    }
    // min keeps the subtraction from wrapping when the header ends past the source.
    if (data_size > src.size - std::min(src.size, after)) return damaged();
    pos = after + data_size;
  }
  return out;
}

}  // namespace launcher_lib::archive::formats
