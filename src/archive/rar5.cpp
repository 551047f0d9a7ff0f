// The plain view of encrypted RAR 5 archives.
#include "archive/rar5.hpp"

#include "archive/bytes.hpp"
#include "archive/drivers.hpp"
#include "archive/rar5_unpack.hpp"
#include "support/files.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

namespace launcher_lib::archive::formats {

namespace {

// Failure text for an encryption record that `read_crypt` cannot use: either its version is not 0,
// or its count exceeds the caller's cap.
const std::string unsupported = "RAR encryption support unavailable.";
// Cap on headers read by one view. `next` counts each header and calls `damaged()` past this cap,
// so a source made of endless tiny headers still ends.
constexpr std::uint64_t max_headers = 200000;

// Carries a Failure out of header parsing by exception. `extend` catches it, marks the view done
// and returns the failure as its error.
struct Bad {
  Failure failure;
};
[[noreturn]] void damaged() { throw Bad{Failure(damaged_text)}; }

// Reads fields of a header's bytes.
struct Fields {
  // The header bytes being read. `n` is an end bound counted from `p`, not a length counted from
  // `k`. The extra-record loop relies on this by building `Fields{f.p, end, f.k}` to read a single
  // record in place.
  const unsigned char* p;
  std::size_t n;
  std::size_t k = 0;
  // Reads one variable-length integer at `k` through `rar_vint`, which advances `k`. Input that is
  // too short or malformed throws instead of returning.
  std::uint64_t vint() {
    std::uint64_t v;
    if (!rar_vint(p, n, k, v)) damaged();
    return v;
  }
  std::string bytes(std::size_t count) {
    // Compared against the bytes left so that `k + count` cannot overflow, which keeps `k <= n`
    // true at all times.
    if (count > n - k) damaged();
    std::string s(reinterpret_cast<const char*>(p + k), count);
    k += count;
    return s;
  }
  std::uint8_t byte() { return static_cast<std::uint8_t>(bytes(1)[0]); }
};

// An encryption record (file extra type 1) or the archive encryption header.
struct CryptInfo {
  // The exponent handed to `rar5_key`. KeyCache charges `1 << log2_count` of its budget for each
  // new derivation.
  unsigned log2_count = 0;
  std::string salt, iv, check;  // check: empty when absent or unusable
};

// Reads version (must be 0), flags, log2 count, a 16-byte salt, a 16-byte IV only when `with_iv`
// (file records; the archive header has none), and a 12-byte check value when flag 0x01 is set. A
// short record throws damaged; an unusable version or count throws `unsupported`.
CryptInfo read_crypt(Fields& f, bool with_iv, unsigned cap, std::uint64_t& flags) {
  CryptInfo c;
  if (f.vint() != 0) throw Bad{Failure(unsupported)};
  flags = f.vint();
  c.log2_count = f.byte();
  if (c.log2_count > cap) throw Bad{Failure(unsupported)};
  c.salt = f.bytes(16);
  if (with_iv) c.iv = f.bytes(16);
  if (flags & 0x01) {
    // The 12 stored bytes are 8 bytes of check value followed by 4 bytes that must equal the start
    // of the SHA-256 of those 8.
    std::string stored = f.bytes(12);
    auto sum = crypto::sha256(std::string_view(stored).substr(0, 8));
    // A check value whose own checksum fails cannot tell anything (older RAR wrote zeros).
    if (std::memcmp(sum.data(), stored.data() + 8, 4) == 0) c.check = stored.substr(0, 8);
  }
  return c;
}

// Derives keys from the password and keeps them by (salt, log2 count), so members that share a
// salt pay for one derivation. A derivation that the per-view budget refuses throws
// `key_work_text`.
class KeyCache {
 public:
  KeyCache(const std::string& password, unsigned max_log2)
      : password_(password), budget_(std::uint64_t{1} << max_log2) {}
  // Returns a reference into the map. Later insertions into a std::map leave it valid, so callers
  // may hold it while other keys are added.
  const crypto::Rar5Key& get(const CryptInfo& c) {
    auto id = std::make_pair(c.salt, c.log2_count);
    auto it = cache_.find(id);
    if (it == cache_.end()) {
      if (!budget_.spend(std::uint64_t{1} << c.log2_count)) throw Bad{Failure(crypto::key_work_text)};
      it = cache_.emplace(id, crypto::rar5_key(password_, c.salt, c.log2_count)).first;
    }
    return it->second;
  }
  // True only when a usable check value exists and the derived key's check bytes differ from it.
  // Without a check value nothing is rejected here, and a bad password can only show up later.
  // Calling this derives and caches the key.
  bool check_fails(const CryptInfo& c) { return !c.check.empty() && get(c).check.bytes() != c.check; }

 private:
  crypto::Secret password_;
  crypto::KeyBudget budget_;
  // Keyed by (salt, log2 count); the value is the derived key.
  std::map<std::pair<std::string, unsigned>, crypto::Rar5Key> cache_;
};

// Plain bytes [pos, pos + n) of an AES-256-CBC range starting at `base` with `iv`.
std::string decrypt_at(const Source& src, std::uint64_t base, std::uint64_t stored, const crypto::Secret& key,
                       const std::string& iv, std::uint64_t pos, std::size_t n) {
  // `decrypt_range` gives none when the range cannot be read or decrypted, and that becomes a
  // damaged failure.
  auto plain = decrypt_range(src, base, stored, key, iv, pos, n);
  if (!plain) damaged();
  return std::move(*plain);
}

// Where the compressed data ends: after the block flagged last. None when the blocks do not
// chain up (a wrong password).
std::optional<std::uint64_t> compressed_end(const Source& src, const ViewSegment& seg) {
  // Walks the decrypted block headers: a flags byte, a check byte, then 1 to 3 little-endian size
  // bytes. For example, flags 0x48 give `size_bytes` = 2; size bytes 10 00 make size 16; so a
  // block at p=0 ends at 0+2+2+16=20, and since 0x40 is set the result is 20.
  std::uint64_t p = 0;
  // `p` grows by at least 3 bytes per block, so the loop ends by itself. The bound only caps the
  // number of passes.
  for (std::uint64_t blocks = 0; blocks <= seg.stored; ++blocks) {
    if (seg.stored - p < 2) return std::nullopt;
    // Five bytes is the most a block header takes; near the end of the data fewer remain.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(5, seg.stored - p));
    std::string h = decrypt_at(src, seg.offset, seg.stored, seg.key, seg.iv, p, n);
    auto flags = static_cast<unsigned char>(h[0]);
    std::size_t size_bytes = ((flags >> 3) & 3) + 1;
    // Size-byte count 4 is refused here just as the decoder refuses it, and a header that runs
    // past the data counts as a broken chain.
    if (size_bytes == 4 || 2 + size_bytes > h.size()) return std::nullopt;
    std::uint64_t size = 0;
    unsigned char sum = 0x5A ^ flags;
    for (std::size_t i = 0; i < size_bytes; ++i) {
      auto b = static_cast<unsigned char>(h[2 + i]);
      size |= std::uint64_t(b) << (8 * i);
      sum ^= b;
    }
    if (sum != static_cast<unsigned char>(h[1])) return std::nullopt;
    std::uint64_t end = p + 2 + size_bytes + size;
    if (end > seg.stored) return std::nullopt;
    // The end of the last block is the length the decoder may read, so any ciphertext after it is
    // left out of the segment.
    if (flags & 0x40) return end;
    p = end;
  }
  return std::nullopt;
}

}  // namespace

std::array<unsigned char, 32> rar5_mac_digest(const crypto::Secret& hash_key,
                                              const std::array<unsigned char, 32>& digest) {
  return crypto::hmac_sha256(hash_key, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The CRC goes into HMAC-SHA256 as 4 little-endian bytes. The 32-byte MAC is then folded by XOR
// into 32 bits, with byte i at shift 8*(i%4), so bytes 0, 4, …, 28 all land in the lowest byte.
std::uint32_t rar5_mac_crc(const crypto::Secret& hash_key, std::uint32_t crc) {
  unsigned char raw[4] = {static_cast<unsigned char>(crc), static_cast<unsigned char>(crc >> 8),
                          static_cast<unsigned char>(crc >> 16), static_cast<unsigned char>(crc >> 24)};
  auto digest = crypto::hmac_sha256(hash_key, std::string_view(reinterpret_cast<const char*>(raw), 4));
  std::uint32_t out = 0;
  for (std::size_t i = 0; i < digest.size(); ++i) out ^= std::uint32_t(digest[i]) << (8 * (i % 4));
  return out;
}

struct Rar5View::State {
  Source src;
  Limits limits;
  std::optional<std::string> password;
  KeyCache keys;
  // Set by the encryption header (type 4). From then on every header is read as a 16-byte IV
  // followed by CBC ciphertext.
  std::optional<crypto::Rar5Key> header_key;
  std::uint64_t pos = 0;
  std::uint64_t count = 0;
  bool signature = false;
  bool main_seen = false;
  bool done = false;
  bool volume = false;
  std::vector<Rar5Member> members;

  // `pos` starts past the 8 signature bytes, which `next` emits as a segment of its own. KeyCache
  // gets an empty password when none is given, but its checks run only when a password exists.
  State(const Source& s, std::uint64_t offset, const std::optional<std::string>& pw, const Limits& l)
      : src(s), limits(l), password(pw), keys(pw.value_or(""), l.max_kdf_log2), pos(offset + 8) {}
  bool next(std::vector<ViewSegment>& view);
};

Rar5View::Rar5View(const Source& source, std::uint64_t offset, const std::optional<std::string>& password,
                   const Limits& limits)
    : state_(std::make_unique<State>(source, offset, password, limits)) {}
Rar5View::~Rar5View() = default;

const std::vector<Rar5Member>& Rar5View::members() const { return state_->members; }
bool Rar5View::volume() const { return state_->volume; }

// Any failure marks the view done, so later calls return false without reading again. An
// allocation failure is reported as damaged data.
std::expected<bool, Failure> Rar5View::extend(std::vector<ViewSegment>& view) {
  try {
    return state_->next(view);
  } catch (const Bad& b) {
    state_->done = true;
    return std::unexpected(b.failure);
  } catch (const std::bad_alloc&) {
    state_->done = true;
    return std::unexpected(Failure(damaged_text));
  }
}

// Stops at the main header. With encrypted headers this takes three calls: signature, encryption
// header (which adds no segment), then main. Reaching the end first is not an error here.
std::expected<void, Failure> Rar5View::open(std::vector<ViewSegment>& view) {
  while (!state_->main_seen) {
    auto more = extend(view);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  return {};
}

// The first call emits only the signature. Each later call reads one header at `pos`, moves `pos`
// past the header and its data, and appends segments: none for encryption and service headers,
// otherwise a rewritten header plus its data.
bool Rar5View::State::next(std::vector<ViewSegment>& view) {
  State& st = *this;
  if (!signature) {
    signature = true;
    ViewSegment sig;
    sig.bytes.assign("Rar!\x1A\x07\x01\x00", 8);
    sig.length = 8;
    view.push_back(std::move(sig));
    return true;
  }
  if (done || pos >= src.size) {
    done = true;
    return false;
  }
  // Counted before any reading, so even headers that fail to parse count toward the cap.
  if (count++ >= max_headers) damaged();
  // The header's bytes from its size field on, and where its data starts.
  std::string bytes;
  std::uint64_t data_at = 0;
  if (st.header_key) {
    unsigned char iv[16];
    // An encrypted header needs at least its IV plus one AES block.
    if (st.src.size - st.pos < 32 || !st.src.read_exact(st.pos, iv, 16)) damaged();
    std::string iv_text(reinterpret_cast<const char*>(iv), 16);
    // Only the first block is decrypted at first, to learn the size. It holds the CRC32 (4 bytes)
    // and then the size field at offset 4.
    std::string first = decrypt_at(st.src, st.pos + 16, st.src.size - st.pos - 16, st.header_key->key, iv_text, 0, 16);
    auto* f = reinterpret_cast<const unsigned char*>(first.data());
    std::size_t k = 4;
    std::uint64_t size = 0;
    // A garbled size after decryption points to the key, so it is reported as BadPassword rather
    // than as damage.
    if (!rar_vint(f, 16, k, size) || size == 0 || size > st.limits.max_header_bytes)
      throw Bad{Failure(PasswordIssue::BadPassword)};
    std::uint64_t total = k + size;
    // `total` counts the CRC, the size field and the header; CBC needs it rounded up to 16. For
    // example, k=6 and size 200 give total 206, padded 208, and data starting at pos+16+208.
    std::uint64_t padded = (total + 15) & ~std::uint64_t{15};
    if (padded > st.src.size - st.pos - 16) throw Bad{Failure(PasswordIssue::BadPassword)};
    std::string plain =
        decrypt_at(st.src, st.pos + 16, padded, st.header_key->key, iv_text, 0, static_cast<std::size_t>(total));
    // The CRC covers everything from the size field on and is stored little-endian in the first 4
    // bytes.
    if (crc32(plain.data() + 4, plain.size() - 4) != le32(reinterpret_cast<const unsigned char*>(plain.data())))
      throw Bad{Failure(PasswordIssue::BadPassword)};
    bytes = plain.substr(4);
    data_at = st.pos + 16 + padded;
  } else {
    unsigned char head[14];
    if (st.src.size - st.pos < 5) damaged();
    // Up to 14 bytes: the CRC plus room for the size field, or fewer near the end of the source.
    std::size_t avail = static_cast<std::size_t>(std::min<std::uint64_t>(14, st.src.size - st.pos));
    if (!st.src.read_exact(st.pos, head, avail)) damaged();
    std::size_t k = 4;
    std::uint64_t size = 0;
    if (!rar_vint(head, avail, k, size) || size == 0 || size > st.limits.max_header_bytes) damaged();
    // `k - 4` is the length of the size field, so `total` runs from the size field to the end of
    // the header.
    std::uint64_t total = k - 4 + size;
    // Cannot underflow, because at least 5 bytes were checked to remain.
    if (st.src.size - st.pos - 4 < total) damaged();
    bytes.resize(static_cast<std::size_t>(total));
    if (!st.src.read_exact(st.pos + 4, bytes.data(), bytes.size())) damaged();
    if (crc32(bytes.data(), bytes.size()) != le32(head)) damaged();
    data_at = st.pos + 4 + total;
  }
  Fields f{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
  f.vint();  // header size
  std::uint64_t type = f.vint(), flags = f.vint(), extra_size = 0, data_size = 0;
  // Flag 0x01 announces an extra-area size and 0x02 a data size. The extra area ends the header,
  // so it starts at `n - extra_size`.
  if (flags & 0x01) extra_size = f.vint();
  if (flags & 0x02) data_size = f.vint();
  if (extra_size > f.n - f.k) damaged();
  if (data_size > st.src.size - data_at) damaged();
  std::size_t extra_start = f.n - static_cast<std::size_t>(extra_size);
  // Moved on before the type is looked at, so headers that are dropped (types 3 and 4) still skip
  // their data on the next call.
  st.pos = data_at + data_size;

  // The rewritten header: its type-specific body and extra area.
  auto emit = [&](std::uint64_t new_flags, const std::string& body, const std::string& extra,
                  std::optional<ViewSegment> data) {
    new_flags &= ~std::uint64_t{0x03};
    std::string content;
    put_vint(content, type);
    if (!extra.empty()) new_flags |= 0x01;
    if (data) new_flags |= 0x02;
    put_vint(content, new_flags);
    if (!extra.empty()) put_vint(content, extra.size());
    if (data) put_vint(content, data->length);
    content += body;
    content += extra;
    std::string sized;
    put_vint(sized, content.size());
    sized += content;
    std::uint32_t crc = crc32(sized.data(), sized.size());
    ViewSegment h;
    for (int i = 0; i < 4; ++i) h.bytes += static_cast<char>((crc >> (8 * i)) & 0xFF);
    h.bytes += sized;
    h.length = h.bytes.size();
    view.push_back(std::move(h));
    if (data && data->length > 0) view.push_back(std::move(*data));
  };
  // The header's data as it lies in the source, unchanged.
  auto plain_data = [&]() {
    ViewSegment d;
    d.kind = ViewSegment::Kind::file;
    d.offset = data_at;
    d.length = data_size;
    return d;
  };

  // Type 4 is the archive encryption header, which is never emitted. `read_crypt` runs before the
  // password test, so an unusable record answers with its own text even when no password was
  // given.
  if (type == 4) {
    std::uint64_t crypt_flags = 0;
    CryptInfo c = read_crypt(f, false, st.limits.max_kdf_log2, crypt_flags);
    if (!password) throw Bad{Failure(PasswordIssue::PasswordRequired)};
    if (st.keys.check_fails(c)) throw Bad{Failure(PasswordIssue::BadPassword)};
    st.header_key = st.keys.get(c);
    return true;
  }
  // Only the part before the extra area is kept, because `emit` receives an empty extra. The first
  // value of the body holds archive flags, where 0x01 makes `volume` true for the rest of the
  // view.
  if (type == 1) {  // main: its extra area (locators into the original file) goes
    std::string body = f.bytes(extra_start - f.k);
    Fields main{reinterpret_cast<const unsigned char*>(body.data()), body.size()};
    volume = volume || (main.vint() & 0x01);
    main_seen = true;
    emit(flags, body, {}, std::nullopt);
    return true;
  }
  // Dropped together with its data, since `pos` is already past both.
  if (type == 3) return true;  // service headers: comments, quick-open data, recovery
  // Other types are copied with their extra area split off. Type 5 ends the view after it is
  // emitted, even if bytes remain.
  if (type != 2) {
    std::string body = f.bytes(f.n - f.k);
    std::string rest = body.substr(0, body.size() - static_cast<std::size_t>(extra_size));
    emit(flags, rest, body.substr(rest.size()), data_size ? std::optional(plain_data()) : std::nullopt);
    if (type == 5) st.done = true;
    return true;
  }

  // A file header.
  Rar5Member member;
  // `rar5_file_member` reads the member facts from the same bytes. The cursor below reads the file
  // fields again so they can be rewritten.
  if (!rar5_file_member(bytes, member.facts)) damaged();
  std::uint64_t file_flags = f.vint();
  std::uint64_t unpacked = f.vint();
  std::uint64_t attributes = f.vint();
  std::string mtime, crc;
  // The modification time is present only with flag 0x02, and the 4-byte CRC only with 0x04.
  if (file_flags & 0x02) mtime = f.bytes(4);
  if (file_flags & 0x04) crc = f.bytes(4);
  std::uint64_t compression = f.vint();
  // The fixed fields ran into the extra area.
  if (f.k > extra_start) damaged();
  std::string tail = f.bytes(extra_start - f.k);  // host, name length, name
  std::string extra;
  std::optional<CryptInfo> crypt;
  std::uint64_t crypt_flags = 0;
  bool drop_hash = false;
  struct Record {
    std::uint64_t type;
    std::string bytes;
  };
  std::vector<Record> records;
  // Each record starts with its size. `r` is bounded at the record's end so `read_crypt` cannot
  // read past it. Each record is kept whole, size field included, so it can be re-emitted byte for
  // byte.
  while (f.k < f.n) {
    std::size_t start = f.k;
    std::uint64_t size = f.vint();
    if (size > f.n - f.k) damaged();
    std::size_t end = f.k + static_cast<std::size_t>(size);
    Fields r{f.p, end, f.k};
    std::uint64_t rec_type = r.vint();
    // If there are several encryption records, the last one read is used.
    if (rec_type == 1) {
      crypt = read_crypt(r, true, st.limits.max_kdf_log2, crypt_flags);
    }
    records.push_back({rec_type, std::string(reinterpret_cast<const char*>(f.p + start), end - start)});
    f.k = end;
  }
  std::optional<ViewSegment> data;
  if (data_size > 0) data = plain_data();
  if (crypt) {
    member.encrypted = true;
    // The member is flagged as encrypted and its data segment stays ciphertext; `rar5_extract`
    // refuses the member when it is reached.
    if (!password) {
      // Asked for when the member is reached; its ciphertext stays in place meanwhile.
    } else if (st.keys.check_fails(*crypt)) {
      member.bad_password = true;
    } else {
      const crypto::Rar5Key& key = st.keys.get(*crypt);
      // Flag 0x02 means the stored checksums were converted with the password. They move from
      // `facts` to `mac_*` so they are never compared as plain values, and the CRC field and the
      // type-2 records are left out of the rewritten header.
      if (crypt_flags & 0x02) {
        drop_hash = true;
        member.mac_crc = std::exchange(member.facts.crc, std::nullopt);
        member.mac_blake2 = std::exchange(member.facts.blake2, std::nullopt);
        crc.clear();
        file_flags &= ~std::uint64_t{0x04};
        member.hash_key = key.hash_key;
      }
      if (data) {
        // CBC ciphertext must be made of whole 16-byte blocks; anything else is taken as a refusal
        // of the password.
        if (data_size % 16 != 0) {
          member.bad_password = true;
        } else {
          ViewSegment seg;
          seg.kind = ViewSegment::Kind::aes;
          seg.offset = data_at;
          seg.stored = data_size;
          seg.key = key.key;
          seg.iv = crypt->iv;
          // Method bits 0 mean stored data. The plain length is the unpacked size capped by the
          // stored size, so for example unpacked 100 with stored 112 gives length 100 and the
          // padding is cut.
          bool stored_method = ((compression >> 7) & 7) == 0;
          if (stored_method) {
            seg.length = std::min(unpacked, data_size);
          } else {
            // A block chain that does not hold up under this key marks the password as bad. The
            // segment is then left as ciphertext.
            auto end = compressed_end(st.src, seg);
            if (!end) member.bad_password = true;
            seg.length = end.value_or(data_size);
          }
          if (!member.bad_password) data = std::move(seg);
        }
      }
    }
  }
  member.compression = compression;
  member.data = data;
  // The extra area is rebuilt from the kept records, without the encryption record and, when
  // checksums were converted, without the type-2 records.
  for (const auto& r : records)
    if (r.type != 1 && !(drop_hash && r.type == 2)) extra += r.bytes;
  // Same field order as the source header, minus the CRC when it was cleared above.
  std::string body;
  put_vint(body, file_flags);
  put_vint(body, unpacked);
  put_vint(body, attributes);
  body += mtime;
  body += crc;
  put_vint(body, compression);
  body += tail;
  emit(flags, body, extra, data);
  st.members.push_back(std::move(member));
  return true;
}

// Runs `extend` to the end. A failure at any header discards the whole view.
std::expected<Rar5Plain, Failure> rar5_plain_view(const Source& src, std::uint64_t offset,
                                                  const std::optional<std::string>& password, const Limits& limits) {
  Rar5View builder(src, offset, password, limits);
  Rar5Plain out;
  for (;;) {
    auto more = builder.extend(out.view);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  out.members = builder.members();
  return out;
}

namespace {

// 64 KiB: the ciphertext read size in SegmentReader and the block size for stored members in
// `rar5_extract`.
constexpr std::size_t read_size = 1 << 16;

// A member's data in order: a range of the file, or AES-256-CBC ciphertext decrypted as it goes.
class SegmentReader {
 public:
  SegmentReader(const Source& file, ViewSegment seg) : file_(file), seg_(std::move(seg)) {}

  // Gives up to `n` bytes, and 0 at the end. File segments are read directly, clamped to `length`.
  // AES segments are served from the `plain_` buffer, which is refilled when it is used up.
  std::expected<std::size_t, std::string> read(void* out, std::size_t n) {
    if (seg_.kind == ViewSegment::Kind::file) {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, seg_.length - pos_));
      if (n && !file_.read_exact(seg_.offset + pos_, out, n)) return std::unexpected(std::string(damaged_text));
      pos_ += n;
      return n;
    }
    if (seg_.kind != ViewSegment::Kind::aes) return std::unexpected(std::string(damaged_text));
    if (plain_at_ == plain_.size()) {
      if (auto filled = fill(); !filled) return std::unexpected(filled.error());
    }
    n = std::min(n, plain_.size() - plain_at_);
    std::memcpy(out, plain_.data() + plain_at_, n);
    plain_at_ += n;
    return n;
  }

 private:
  // The next plain bytes, whole blocks of ciphertext at a time.
  std::expected<void, std::string> fill() {
    plain_.clear();
    plain_at_ = 0;
    // Once every plain byte has been given, `plain_` stays empty, so `read` returns 0.
    if (pos_ >= seg_.length) return {};
    // The key and cipher are set up on the first fill only, so a member that is never read never
    // touches its key. A null key from `aes_key` gives `key_work_text`.
    if (!started_) {
      const crypto::Secret* key = seg_.aes_key();
      if (!key) return std::unexpected(std::string(crypto::key_work_text));
      if (!cipher_.init(key->data(), key->size(), reinterpret_cast<const unsigned char*>(seg_.iv.data())))
        return std::unexpected(std::string(damaged_text));
      started_ = true;
    }
    // Decrypts only up to `length` rounded up to a block, capped by `stored`. For example, length
    // 20 of a 4096-byte range reads just 32 bytes.
    std::uint64_t end = std::min<std::uint64_t>(seg_.stored, (seg_.length + 15) & ~std::uint64_t{15});
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(read_size, end - cipher_pos_));
    // Reaching no bytes while plain bytes are still due, or a read that is not whole blocks, is
    // damaged data.
    if (n == 0 || n % 16 != 0) return std::unexpected(std::string(damaged_text));
    plain_.resize(n);
    auto* b = reinterpret_cast<unsigned char*>(plain_.data());
    if (!file_.read_exact(seg_.offset + cipher_pos_, b, n) || !cipher_.decrypt(b, b, n))
      return std::unexpected(std::string(damaged_text));
    cipher_pos_ += n;
    // Only bytes up to `length` are kept; the tail of the last block is dropped.
    std::uint64_t give = std::min<std::uint64_t>(n, seg_.length - pos_);
    plain_.resize(static_cast<std::size_t>(give));
    pos_ += give;
    return {};
  }

  Source file_;
  ViewSegment seg_;
  std::uint64_t pos_ = 0;  // plain bytes given or buffered
  // Ciphertext bytes decrypted so far, always a multiple of 16.
  std::uint64_t cipher_pos_ = 0;
  bool started_ = false;
  crypto::CbcDecryptor cipher_;
  std::string plain_;
  std::size_t plain_at_ = 0;
};

}  // namespace

std::expected<void, Failure> rar5_extract(const Source& file, const RarInfo& info, Extraction& ex,
                                          const std::optional<std::string>& password, const Limits& limits) {
  Rar5View view(file, info.offset, password, limits);
  std::vector<ViewSegment> segments;  // not kept: members carry their own data ranges
  if (auto opened = view.open(segments); !opened) return opened;
  // Split archives are refused whether the scan or the main header marks them.
  if (info.volume || view.volume()) return std::unexpected(Failure(split_text));
  // An archive of too many entries (folders too, which cost no data) is refused before anything
  // is written: the scan counted plain headers; encrypted ones are all read first.
  if (info.members.size() > limits.max_entries) return std::unexpected(Failure(too_many_entries_text));
  // With encrypted headers every header is read here, before anything is written, and the entry
  // count is checked as it grows.
  while (info.encrypted_headers) {
    segments.clear();
    auto more = view.extend(segments);
    if (!more) return std::unexpected(std::move(more.error()));
    if (view.members().size() > limits.max_entries) return std::unexpected(Failure(too_many_entries_text));
    if (!*more) break;
  }
  if (auto room = ex.expect_total(declared_total(info.members, [](const RarMember& m) { return m.size; })); !room)
    return std::unexpected(Failure(std::move(room.error())));

  Rar5Unpacker unpacker;
  std::uint64_t reach = 0;  // what the current solid stream can have given, this member included
  std::vector<std::pair<std::string, std::uint64_t>> written;
  // Headers are read only as far as member i, so each member's key is derived only once that
  // member is reached.
  for (std::size_t i = 0;; ++i) {
    while (view.members().size() <= i) {
      segments.clear();
      auto more = view.extend(segments);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
    }
    if (view.members().size() <= i) break;
    // A copy, so later growth of `members()` cannot invalidate it.
    const Rar5Member own = view.members()[i];
    const RarMember& m = own.facts;
    if (m.link) return std::unexpected(Failure(links_text));
    if (!support::is_valid_utf8(m.raw_name)) return std::unexpected(Failure(invalid_name_text));
    // Folders carry no data, so they need no password.
    bool encrypted = !m.folder && own.encrypted;
    if (encrypted && !password) return std::unexpected(Failure(PasswordIssue::PasswordRequired));
    if (encrypted && own.bad_password) return std::unexpected(Failure(PasswordIssue::BadPassword));
    // Version and dictionary are checked before `open_entry`, so a refused member leaves nothing
    // behind.
    Rar5Method method = rar5_method(own.compression);
    if (!m.folder && method.method != 0) {
      // Refused before anything of the member is written.
      if (method.version != 0) return std::unexpected(Failure(rar5_version_text));
      if (method.dictionary > rar5_max_dictionary) return std::unexpected(Failure(rar5_dictionary_text));
    }
    auto opened = ex.open_entry(m.raw_name, m.folder, m.size, m.mode);
    if (!opened) return std::unexpected(Failure(std::move(opened.error())));
    if (!*opened) continue;  // a folder: no data
    auto map = [encrypted](std::string text) { return member_failure(encrypted, std::move(text)); };
    // Shared by the stored-data reader and the unpacker's input. When the member has no data, an
    // empty segment stands in and is never read.
    auto input = std::make_shared<SegmentReader>(file, own.data.value_or(ViewSegment{}));
    std::string buffer;
    std::uint64_t at = 0;
    BlockReader read;
    // Ends at once; the checksums below are still compared for the empty data.
    if (!own.data) {
      read = []() -> std::expected<std::optional<Block>, Failure> { return std::optional<Block>{}; };
    } else if (method.method == 0) {
      read = [&, input]() -> std::expected<std::optional<Block>, Failure> {
        buffer.resize(read_size);
        auto n = input->read(buffer.data(), buffer.size());
        if (!n) return std::unexpected(map(std::move(n.error())));
        if (*n == 0) return std::optional<Block>{};
        Block b{buffer.data(), *n, at};
        at += *n;
        return std::optional<Block>(b);
      };
    } else {
      // `rar5_reach` is packed × 32808, saturating. For example, 1000 packed bytes of a
      // 10,000,000-byte member give `member_reach` 10,000,000. If solid with an earlier reach of
      // 5,000,000, the sum 15,000,000 sizes the window.
      std::uint64_t packed = own.data->length;
      std::uint64_t member_reach = std::min(m.size, rar5_reach(packed));
      reach = method.solid ? (member_reach > UINT64_MAX - reach ? UINT64_MAX : reach + member_reach) : member_reach;
      // The unpacker pulls packed bytes from the same SegmentReader. A solid member keeps the
      // history left by the one before it.
      auto started = unpacker.start([input](void* out, std::size_t n) { return input->read(out, n); }, method.solid,
                                    method.dictionary, reach);
      if (!started) return std::unexpected(Failure(started.error()));
      read = decoded_blocks(unpacker, map);
    }
    // The member's checksums: the CRC32 and the BLAKE2sp hash, as stored or converted with the
    // password.
    std::uint32_t crc = 0;
    std::optional<crypto::Blake2sp> blake2;
    if (m.blake2 || own.mac_blake2) blake2.emplace();
    // Updates the CRC32 and the BLAKE2sp hash on each block. At the end it prefers the converted
    // checksums, and a member with neither kind stored passes.
    BlockReader checked = [&]() -> std::expected<std::optional<Block>, Failure> {
      auto b = read();
      if (!b) return b;
      if (*b) {
        crc = crc32((*b)->data, (*b)->size, crc);
        if (blake2) blake2->update((*b)->data, (*b)->size);
        return b;
      }
      bool ok = true;
      if (own.mac_crc) ok = rar5_mac_crc(own.hash_key, crc) == *own.mac_crc;
      else if (m.crc) ok = crc == *m.crc;
      if (ok && blake2) {
        auto digest = blake2->final();
        // When `mac_blake2` is absent, `blake2` was created only because `m.blake2` exists, so
        // dereferencing it is valid.
        ok = own.mac_blake2 ? rar5_mac_digest(own.hash_key, digest) == *own.mac_blake2 : digest == *m.blake2;
      }
      if (!ok) return std::unexpected(map(checksum_text));
      return b;
    };
    if (auto copied = ex.copy(**opened, m.size, checked); !copied) return copied;
    // Finishing waits until every member is copied, so a failure in a later member returns before
    // any entry is finished.
    written.emplace_back((*opened)->relative, m.size);
  }
  for (const auto& [relative, declared] : written)
    if (auto f = ex.finish_entry(relative, declared); !f) return std::unexpected(Failure(std::move(f.error())));
  return {};
}

}  // namespace launcher_lib::archive::formats
