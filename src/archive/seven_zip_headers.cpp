/*
 * Parses the 7z header records into `Streams` and `Header`, throwing `ParseError` on any count,
 * index or size that does not fit, and decodes an encoded header through its chain of AES,
 * LZMA/LZMA2 and Copy coders. `read_header` drives the parse: archive properties are skipped,
 * `read_streams` takes pack info, folders and substreams in that fixed order, and `read_files`
 * takes the entry records. The writing half turns a `Streams` back into a plain header whose
 * entries are placeholder names, and `remove_aes` rewires a folder once its cipher stage is taken
 * out.
 */
#include "archive/seven_zip_headers.hpp"

#include <lzma.h>

#include <cstring>
#include <functional>
#include <string_view>

#include "support/text.hpp"

namespace launcher_lib::archive::formats::sevenz {

namespace {

void read_pack_info(Reader& r, Streams& s, const Limits& limits) {
  s.pack_pos = r.number();
  // The final check compares against this count, so the sizes section must list exactly `n`
  // values.
  std::uint64_t n = r.count(1, 4 * limits.max_entries);
  for (;;) {
    std::uint8_t id = r.byte();
    if (id == kEnd) break;
    if (id == kSize) {
      // A repeated sizes section replaces the earlier list rather than adding to it.
      s.pack_sizes.clear();
      for (std::uint64_t i = 0; i < n; ++i) s.pack_sizes.push_back(r.number());
    } else if (id == kCRC) {
      // Pack stream digests are read only to move past them; they are not kept.
      r.digests(n);
    } else {
      throw ParseError{malformed};
    }
  }
  if (s.pack_sizes.size() != n) throw ParseError{malformed};
}

Folder read_folder(Reader& r) {
  Folder f;
  std::uint64_t n = r.count();
  // A folder holds 1 to 64 coders.
  if (n == 0 || n > 64) throw ParseError{malformed};
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint8_t flags = r.byte();
    // A flags byte with its top bit set is refused.
    if (flags & 0x80) throw ParseError{malformed};
    Coder c;
    // The low four bits give the id's length, so an id is 0 to 15 bytes.
    c.id = r.bytes(flags & 0x0F);
    if (flags & 0x10) {
      c.ins = r.number();
      c.outs = r.number();
      // Every coder has exactly one output and 1 to 64 inputs.
      if (c.ins == 0 || c.ins > 64 || c.outs != 1) throw ParseError{malformed};
    }
    if (flags & 0x20) c.props = r.bytes(r.count());
    f.coders.push_back(std::move(c));
  }
  std::uint64_t ins = f.total_ins(), outs = f.total_outs();
  // Each output but the main one needs a bind, so there must be at least `outs - 1` inputs for
  // them to land on.
  if (ins > 64 || outs > 64 || outs == 0 || ins < outs - 1) throw ParseError{malformed};
  for (std::uint64_t i = 0; i + 1 < outs; ++i) {
    std::uint64_t in = r.number(), out = r.number();
    if (in >= ins || out >= outs) throw ParseError{malformed};
    f.binds.emplace_back(in, out);
  }
  // Packed streams are the inputs no bind feeds, e.g. 5 inputs and 2 outputs leave 1 bind and 4
  // packed inputs.
  std::uint64_t packed = ins - (outs - 1);
  // With a single packed stream its index is not stored: it is the first input no bind names.
  if (packed == 1) {
    for (std::uint64_t in = 0; in < ins; ++in)
      if (std::none_of(f.binds.begin(), f.binds.end(), [&](const auto& b) { return b.first == in; })) {
        f.packed.push_back(in);
        break;
      }
    // Every input being bound leaves no packed input, which is refused.
    if (f.packed.empty()) throw ParseError{malformed};
  } else {
    for (std::uint64_t i = 0; i < packed; ++i) {
      std::uint64_t in = r.number();
      if (in >= ins) throw ParseError{malformed};
      f.packed.push_back(in);
    }
  }
  // Any AES coder marks the whole folder as encrypted.
  for (const auto& c : f.coders)
    if (c.id == aes_id) f.encrypted = true;
  return f;
}

void read_unpack_info(Reader& r, Streams& s, const Limits& limits) {
  if (r.byte() != kFolder) throw ParseError{malformed};
  std::uint64_t n = r.count(2, limits.max_entries);
  // The byte after the folder count must be zero; anything else is refused.
  if (r.byte() != 0) throw ParseError{malformed};
  for (std::uint64_t i = 0; i < n; ++i) s.folders.push_back(read_folder(r));
  if (r.byte() != kCodersUnPackSize) throw ParseError{malformed};
  for (auto& f : s.folders) {
    // One unpack size is read per coder output, in coder order.
    f.unpack_sizes.resize(static_cast<std::size_t>(f.total_outs()));
    for (auto& v : f.unpack_sizes) v = r.number();
    // A folder for which `main_out()` yields nothing is refused.
    if (!f.main_out()) throw ParseError{malformed};
  }
  for (;;) {
    std::uint8_t id = r.byte();
    if (id == kEnd) break;
    if (id != kCRC) throw ParseError{malformed};
    auto d = r.digests(n);
    // Folder digests are optional; `digests` gives one optional value per folder.
    for (std::size_t i = 0; i < n; ++i) s.folders[i].crc = d[i];
  }
}

void read_substreams(Reader& r, Streams& s, const Limits& limits) {
  // Without a count section every folder holds one substream.
  s.per_folder.assign(s.folders.size(), 1);
  std::uint8_t id = r.byte();
  std::uint64_t total = 0;
  if (id == kNumUnPackStream) {
    for (auto& v : s.per_folder) {
      v = r.number();
      // Each count is capped at `max_entries + 1` before adding, so the sum cannot overflow: one
      // count of 2^64-1 still trips the limit on the next line.
      total += std::min(v, limits.max_entries + 1);
      if (total > limits.max_entries) throw ParseError{limits_text};
      // Each extra substream will need a listed size of at least one byte, so the reader is asked
      // for that many before anything is stored.
      if (v > 1) r.need(v - 1);
    }
    id = r.byte();
  } else {
    total = s.folders.size();
  }
  if (total > s.folders.size()) r.need(total - s.folders.size());
  bool sizes_given = id == kSize;
  for (std::size_t f = 0; f < s.folders.size(); ++f) {
    // A folder with zero substreams adds no sizes and no digests.
    if (s.per_folder[f] == 0) continue;
    std::uint64_t sum = 0;
    // Only the first `count - 1` sizes are stored; the last is the remainder, e.g. a 100-byte
    // folder split 30 and 50 gets a last size of 20.
    for (std::uint64_t k = 0; k + 1 < s.per_folder[f]; ++k) {
      if (!sizes_given) throw ParseError{malformed};
      std::uint64_t v = r.number();
      // Written as a subtraction so it cannot overflow: `sum` never exceeds the folder size.
      if (v > s.folders[f].size() - sum) throw ParseError{malformed};
      sum += v;
      s.sizes.push_back(v);
    }
    s.sizes.push_back(s.folders[f].size() - sum);
  }
  if (sizes_given) id = r.byte();
  s.crcs.assign(s.sizes.size(), std::nullopt);
  // Digests are listed for every substream except single streams of folders with a digest.
  std::vector<std::size_t> listed;
  for (std::size_t f = 0, k = 0; f < s.folders.size(); ++f) {
    for (std::uint64_t j = 0; j < s.per_folder[f]; ++j, ++k) {
      // A folder's own digest stands for its single substream; every other substream takes a slot
      // in the listed digests.
      if (s.per_folder[f] == 1 && s.folders[f].crc) s.crcs[k] = s.folders[f].crc;
      else listed.push_back(k);
    }
  }
  // A digests section may repeat; each later one overwrites the listed slots.
  while (id != kEnd) {
    if (id != kCRC) throw ParseError{malformed};
    auto d = r.digests(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) s.crcs[listed[i]] = d[i];
    id = r.byte();
  }
}

}  // namespace

Streams read_streams(Reader& r, const Limits& limits) {
  Streams s;
  std::uint8_t id = r.byte();
  if (id == kPackInfo) {
    read_pack_info(r, s, limits);
    // Every section is optional, but only in this order: pack info, folders, substreams.
    id = r.byte();
  }
  if (id == kUnPackInfo) {
    read_unpack_info(r, s, limits);
    id = r.byte();
  }
  bool substreams = id == kSubStreamsInfo;
  if (substreams) {
    read_substreams(r, s, limits);
    id = r.byte();
  }
  // Without a substreams section each folder is one stream with its whole size and its folder
  // digest.
  if (!substreams) {
    s.per_folder.assign(s.folders.size(), 1);
    for (const auto& f : s.folders) {
      s.sizes.push_back(f.size());
      s.crcs.push_back(f.crc);
    }
  }
  if (id != kEnd) throw ParseError{malformed};
  std::uint64_t packed = 0;
  for (const auto& f : s.folders) packed += f.packed.size();
  // Every pack stream must belong to exactly one folder's packed input.
  if (packed != s.pack_sizes.size()) throw ParseError{malformed};
  return s;
}

// ---- keys and the encoded header ---------------------------------------------------------------

std::optional<AesProps> aes_props(const std::string& p) {
  AesProps a;
  // The IV starts as 16 zero bytes, so a shorter stored IV is padded with zeros.
  a.iv.assign(16, '\0');
  if (p.empty()) return std::nullopt;
  auto b0 = static_cast<unsigned char>(p[0]);
  a.cycles = b0 & 0x3F;
  // Neither high bit set means no salt and no IV, so the properties must be that single byte.
  if ((b0 & 0xC0) == 0) return p.size() == 1 ? std::optional(a) : std::nullopt;
  if (p.size() < 2) return std::nullopt;
  auto b1 = static_cast<unsigned char>(p[1]);
  // Each size is a bit of the first byte plus a nibble of the second, e.g. `b0 = 0xC0 | cycles`,
  // `b1 = 0x0F` gives a 1-byte salt and a 16-byte IV.
  std::size_t salt = ((b0 >> 7) & 1) + (b1 >> 4), iv = ((b0 >> 6) & 1) + (b1 & 0x0F);
  // The properties must hold exactly those bytes, and the IV cap keeps the copy within `a.iv`.
  if (p.size() != 2 + salt + iv || iv > 16) return std::nullopt;
  a.salt = p.substr(2, salt);
  std::memcpy(a.iv.data(), p.data() + 2 + salt, iv);
  return a;
}

namespace {

// Throws the limits text when the first part of a decoded header already declares more than the
// limits allow; nothing when it does not, or does not tell yet.
void check_declared(std::string_view prefix, const Limits& limits) {
  // Only a prefix that opens as a plain header is parsed; anything else says nothing yet.
  if (prefix.empty() || static_cast<unsigned char>(prefix[0]) != kHeader) return;
  Reader r(reinterpret_cast<const unsigned char*>(prefix.data()) + 1, prefix.size() - 1, true);
  try {
    (void)read_header(r, limits);
  } catch (const Truncated&) {
  } catch (const ParseError& e) {
    // A truncated or otherwise broken prefix is ignored, as the rest of the decoded bytes may
    // complete it; only the limits text escapes.
    if (e.text == limits_text) throw;
  }
}

// Decodes an LZMA or LZMA2 header of `out_size` bytes. The output is filled as it comes (its
// memory grows with it), and `look`, when given, sees what is decoded so far after the first
// 64 KiB and then after steps that double (it may throw: decoding then stops).
std::expected<std::string, std::string> lzma_decode(const Coder& c, const std::string& in, std::uint64_t out_size,
                                                    const std::function<void(std::string_view)>& look) {
  lzma_filter filters[2] = {{LZMA_VLI_UNKNOWN, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  // The coder id picks LZMA1 or LZMA2; `lzma_properties_decode` allocates the options from the
  // coder's properties.
  filters[0].id = c.id == lzma_id ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2;
  if (lzma_properties_decode(&filters[0], nullptr, reinterpret_cast<const std::uint8_t*>(c.props.data()),
                             c.props.size()) != LZMA_OK)
    return std::unexpected(malformed);
  // The header reaches back no further than its own start.
  auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
  // The dictionary never needs to exceed the output, e.g. 64 MiB declared for a 10 000-byte header
  // becomes 10 000, and a 1 000-byte header gets 4096.
  options->dict_size = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(out_size, 4096, options->dict_size));
  // Wrapping the stream ends it with `lzma_end` on every return, including the ones inside the
  // loop.
  struct Stream {
    lzma_stream strm = LZMA_STREAM_INIT;
    ~Stream() { lzma_end(&strm); }
  } s;
  lzma_stream& strm = s.strm;
  lzma_ret ret = lzma_raw_decoder(&strm, filters);
  // The options are freed right after the decoder is set up, whether or not that succeeded.
  free(filters[0].options);
  if (ret != LZMA_OK) return std::unexpected(malformed);
  std::string out;
  out.reserve(static_cast<std::size_t>(out_size));  // untouched until written
  strm.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  strm.avail_in = in.size();
  // Each pass asks for `step` more bytes, doubling: for 300 KiB the targets are 64, 192 and 300
  // KiB, and `look` sees 64 then 192 KiB.
  for (std::size_t done = 0, step = 64 << 10; done < out_size; step *= 2) {
    if (look && done > 0) look(out);
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(out_size, done + step)));
    strm.next_out = reinterpret_cast<std::uint8_t*>(out.data()) + done;
    strm.avail_out = out.size() - done;
    while (strm.avail_out > 0) {
      std::size_t in_before = strm.avail_in, out_before = strm.avail_out;
      // Once input runs out, `LZMA_FINISH` lets the decoder flush what it holds.
      ret = lzma_code(&strm, strm.avail_in > 0 ? LZMA_RUN : LZMA_FINISH);
      // Stream end or any error leaves the inner loop; a short output is judged below.
      if (ret != LZMA_OK) break;
      // A call that moves neither input nor output would repeat forever, so it stops the pass.
      if (strm.avail_in == in_before && strm.avail_out == out_before) break;
    }
    // Output short of the target, for any reason, means damaged data.
    if (strm.avail_out > 0) return std::unexpected(damaged);
    done = out.size();
  }
  return out;
}

}  // namespace

// Decodes the encoded header's one folder: AES, LZMA/LZMA2 and Copy coders in a chain.
std::string decode_header(const Source& src, const Streams& s, Keys& keys, const Limits& limits) {
  // Password issues are thrown as `HeaderFailure` so callers can tell them from parse errors.
  auto fail = [](Failure f) { return HeaderFailure{std::move(f)}; };
  if (s.folders.size() != 1 || s.pack_sizes.size() != 1) throw ParseError{malformed};
  const Folder& f = s.folders[0];
  if (f.packed.size() != 1) throw ParseError{malformed};
  // Pack positions count from the end of the 32-byte start header; the checks below are arranged
  // so none of the additions can wrap.
  std::uint64_t offset = 32 + s.pack_pos;
  if (s.pack_pos > src.size || s.pack_sizes[0] > src.size - std::min(src.size, offset) || offset < s.pack_pos)
    throw ParseError{damaged};
  if (s.pack_sizes[0] > limits.max_header_bytes) throw ParseError{malformed};
  std::string data(static_cast<std::size_t>(s.pack_sizes[0]), '\0');
  if (!src.read_exact(offset, data.data(), data.size())) throw ParseError{damaged};
  bool encrypted = false;
  std::uint64_t in = f.packed[0];
  // The walk starts at the packed input and follows binds from each coder's output to the next
  // coder's input; at most one step per coder, so a bind cycle ends in the malformed throw after
  // the loop.
  for (std::size_t steps = 0; steps < f.coders.size(); ++steps) {
    std::size_t c = f.coder_of_in(in);
    // Only single-input coders can sit in a header chain.
    if (c >= f.coders.size() || f.coders[c].ins != 1) throw ParseError{malformed};
    const Coder& coder = f.coders[c];
    std::uint64_t out = f.first_out(c);
    std::uint64_t size = f.unpack_sizes[out];
    if (size > limits.max_header_bytes) throw ParseError{malformed};
    if (coder.id == aes_id) {
      encrypted = true;
      auto props = aes_props(coder.props);
      if (!props || !keys.within_cap(*props)) throw ParseError{header_cipher};
      if (!keys.have_password()) throw fail(Failure(PasswordIssue::PasswordRequired));
      auto key = keys.key(*props);
      // A missing key is the key-work text when the key budget is spent, otherwise a cipher error.
      if (!key) throw ParseError{keys.budget_spent() ? std::string(crypto::key_work_text) : header_cipher};
      // CBC needs whole 16-byte blocks, and the padded data must cover the declared size.
      if (data.size() % 16 != 0 || data.size() < size) throw ParseError{header_cipher};
      crypto::CbcDecryptor d;
      auto* p = reinterpret_cast<unsigned char*>(data.data());
      if (!d.init(key->data(), 32, reinterpret_cast<const unsigned char*>(props->iv.data())) ||
          !d.decrypt(p, p, data.size()))
        throw ParseError{header_cipher};
      // The padding after the declared size is cut off.
      data.resize(static_cast<std::size_t>(size));
    } else if (coder.id == lzma_id || coder.id == lzma2_id) {
      // A plain header that declares more than the limits is refused before the rest of it is
      // decoded. (Behind a cipher, a wrong password's bytes must not be taken for a header.)
      std::function<void(std::string_view)> look;
      if (!encrypted) look = [&](std::string_view prefix) { check_declared(prefix, limits); };
      auto decoded = lzma_decode(coder, data, size, look);
      if (!decoded) {
        // Behind a cipher, bytes that will not decode point to a wrong password.
        if (encrypted) throw fail(Failure(PasswordIssue::BadPassword));
        throw ParseError{decoded.error()};
      }
      data = std::move(*decoded);
    } else if (coder.id == copy_id) {
      if (data.size() < size) throw ParseError{damaged};
      data.resize(static_cast<std::size_t>(size));
    } else {
      throw ParseError{malformed};
    }
    auto bind = std::find_if(f.binds.begin(), f.binds.end(), [&](const auto& b) { return b.second == out; });
    // No bind reads this output, so it is the folder's final output and the header itself.
    if (bind == f.binds.end()) {
      if (f.crc && crc32(data.data(), data.size()) != *f.crc) {
        if (encrypted) throw fail(Failure(PasswordIssue::BadPassword));
        throw ParseError{damaged};
      }
      // A decrypted header that does not open as a header is taken as a wrong password.
      if (encrypted && (data.empty() || data[0] != kHeader)) throw fail(Failure(PasswordIssue::BadPassword));
      return data;
    }
    in = bind->first;
  }
  throw ParseError{malformed};
}

// ---- files -------------------------------------------------------------------------------------

std::vector<SevenZipEntry> read_files(Reader& r, const Limits& limits) {
  std::uint64_t n = r.count(1, limits.max_entries);
  std::vector<SevenZipEntry> files(static_cast<std::size_t>(n));
  // `empty_file` and `anti` are indexed only over the entries marked as empty streams.
  std::vector<bool> empty_stream(files.size(), false), empty_file, anti;
  std::uint64_t empties = 0;
  for (;;) {
    std::uint8_t id = r.byte();
    if (id == kEnd) break;
    // Every property carries its size; the sub-reader covers just those bytes and the main reader
    // skips them, so unknown properties pass unread.
    std::uint64_t size = r.number();
    r.need(size);
    Reader p(r.here(), static_cast<std::size_t>(size));
    r.skip(size);
    switch (id) {
      case kEmptyStream:
        empty_stream = p.bits(n);
        empties = static_cast<std::uint64_t>(std::count(empty_stream.begin(), empty_stream.end(), true));
        break;
      case kEmptyFile: empty_file = p.bits(empties); break;
      case kAnti: anti = p.bits(empties); break;
      case kName: {
        // The byte before the names must be zero.
        if (p.byte() != 0) throw ParseError{malformed};
        for (auto& f : files) {
          std::string& name = f.name;
          for (;;) {
            // Names are UTF-16 little-endian units, each ending at a zero unit; a surrogate pair
            // such as D83D, DE00 joins to U+1F600.
            std::uint32_t u = p.byte();
            u |= std::uint32_t(p.byte()) << 8;
            if (u == 0) break;
            if (u >= 0xD800 && u <= 0xDBFF) {
              std::uint32_t lo = p.byte();
              lo |= std::uint32_t(p.byte()) << 8;
              // A high surrogate without its low partner marks the name invalid and drops the unit
              // that followed, ending the name if it was zero.
              if (lo < 0xDC00 || lo > 0xDFFF) {
                f.name_valid = false;
                if (lo == 0) break;
                continue;
              }
              u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
              f.name_valid = false;
              continue;
            }
            // Past `kept_name_bytes` the name stops growing, but its units are still read so the
            // next name starts in the right place.
            if (name.size() < kept_name_bytes) support::append_utf8(name, u);
          }
        }
        break;
      }
      case kWinAttributes: {
        // `defined` tells which entries store attributes; only those take four bytes each.
        auto d = p.defined(n);
        if (p.byte() != 0) throw ParseError{malformed};
        for (std::size_t i = 0; i < files.size(); ++i)
          if (d[i]) files[i].attributes = p.u32();
        break;
      }
      default: break;  // times, comments, start positions, padding
    }
  }
  // `e` counts empty-stream entries, giving each its slot in `empty_file` and `anti`.
  for (std::size_t i = 0, e = 0; i < files.size(); ++i) {
    files[i].has_data = !empty_stream[i];
    if (!files[i].has_data) {
      bool is_file = e < empty_file.size() && empty_file[e];
      files[i].anti = e < anti.size() && anti[e];
      // An empty-stream entry not marked as an empty file is a directory.
      files[i].folder = !is_file;
      ++e;
    }
  }
  return files;
}

Header read_header(Reader& r, const Limits& limits) {
  Header h;
  std::uint8_t id = r.byte();
  if (id == kArchiveProperties) {
    for (;;) {
      std::uint8_t prop = r.byte();
      if (prop == kEnd) break;
      // Archive properties are skipped by their sizes.
      r.skip(r.number());
    }
    id = r.byte();
  }
  // Additional streams are refused outright.
  if (id == kAdditionalStreamsInfo) throw ParseError{malformed};
  if (id == kMainStreamsInfo) {
    h.streams = read_streams(r, limits);
    id = r.byte();
  }
  if (id == kFilesInfo) {
    h.files = read_files(r, limits);
    id = r.byte();
  }
  if (id != kEnd) throw ParseError{malformed};
  return h;
}

// ---- the plain rewrite -------------------------------------------------------------------------

namespace {

// Writes the 7z variable-length number: the count of leading ones in the first byte tells how many
// little-endian bytes follow, and the first byte's free bits hold the top of the value, e.g. 300
// becomes 0x81 0x2C.
void put_number(std::string& out, std::uint64_t v) {
  int extra = 0;
  while (extra < 8 && v >= (std::uint64_t{1} << (7 * (extra + 1)))) ++extra;
  unsigned char first = static_cast<unsigned char>(0xFF00 >> extra);
  // With eight extra bytes the first byte is all ones and holds no value bits; the guard also
  // keeps the shift below 64.
  if (extra < 8) first |= static_cast<unsigned char>(v >> (8 * extra));
  out += static_cast<char>(first);
  for (int i = 0; i < extra; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put_digests(std::string& out, const std::vector<std::optional<std::uint32_t>>& d) {
  // With no digest at all the section is left out entirely.
  if (std::none_of(d.begin(), d.end(), [](const auto& v) { return v.has_value(); })) return;
  out += static_cast<char>(kCRC);
  bool all = std::all_of(d.begin(), d.end(), [](const auto& v) { return v.has_value(); });
  // A 1 means every item has a digest; otherwise a bitmap follows, highest bit first, eight items
  // per byte.
  out += static_cast<char>(all ? 1 : 0);
  if (!all) {
    unsigned char b = 0;
    for (std::size_t i = 0; i < d.size(); ++i) {
      if (d[i]) b |= static_cast<unsigned char>(0x80 >> (i % 8));
      // Each bitmap byte is flushed after eight items or at the last one.
      if (i % 8 == 7 || i + 1 == d.size()) {
        out += static_cast<char>(b);
        b = 0;
      }
    }
  }
  // Only the defined digests are written, in order.
  for (const auto& v : d)
    if (v) put_u32(out, *v);
}

void put_folder(std::string& out, const Folder& f) {
  put_number(out, f.coders.size());
  for (const auto& c : f.coders) {
    bool complex = c.ins != 1 || c.outs != 1;
    // The id length goes in the low bits; 0x10 marks explicit in/out counts and 0x20 marks
    // properties, as `read_folder` expects.
    out += static_cast<char>(c.id.size() | (complex ? 0x10 : 0) | (c.props.empty() ? 0 : 0x20));
    out += c.id;
    if (complex) {
      put_number(out, c.ins);
      put_number(out, c.outs);
    }
    if (!c.props.empty()) {
      put_number(out, c.props.size());
      out += c.props;
    }
  }
  for (const auto& [in, o] : f.binds) {
    put_number(out, in);
    put_number(out, o);
  }
  // A single packed input is left implied, as `read_folder` derives it.
  if (f.packed.size() > 1)
    for (auto in : f.packed) put_number(out, in);
}

}  // namespace

std::string plain_header(const Streams& s, std::size_t files) {
  std::string h;
  h += static_cast<char>(kHeader);
  h += static_cast<char>(kMainStreamsInfo);
  h += static_cast<char>(kPackInfo);
  // The rewritten header puts its pack streams at position 0.
  put_number(h, 0);
  put_number(h, s.pack_sizes.size());
  h += static_cast<char>(kSize);
  for (auto v : s.pack_sizes) put_number(h, v);
  h += static_cast<char>(kEnd);
  h += static_cast<char>(kUnPackInfo);
  h += static_cast<char>(kFolder);
  put_number(h, s.folders.size());
  // Folders are stored inline: a zero byte follows the count.
  h += '\0';
  for (const auto& f : s.folders) put_folder(h, f);
  h += static_cast<char>(kCodersUnPackSize);
  for (const auto& f : s.folders)
    for (auto v : f.unpack_sizes) put_number(h, v);
  std::vector<std::optional<std::uint32_t>> folder_crcs;
  for (const auto& f : s.folders) folder_crcs.push_back(f.crc);
  put_digests(h, folder_crcs);
  h += static_cast<char>(kEnd);
  h += static_cast<char>(kSubStreamsInfo);
  h += static_cast<char>(kNumUnPackStream);
  // Substream counts are always written, so the reader never falls back to one per folder.
  for (auto v : s.per_folder) put_number(h, v);
  h += static_cast<char>(kSize);
  for (std::size_t f = 0, k = 0; f < s.folders.size(); ++f)
    for (std::uint64_t j = 0; j < s.per_folder[f]; ++j, ++k)
      if (j + 1 < s.per_folder[f]) put_number(h, s.sizes[k]);
  std::vector<std::optional<std::uint32_t>> listed;
  for (std::size_t f = 0, k = 0; f < s.folders.size(); ++f)
    for (std::uint64_t j = 0; j < s.per_folder[f]; ++j, ++k)
      if (!(s.per_folder[f] == 1 && s.folders[f].crc)) listed.push_back(s.crcs[k]);
  put_digests(h, listed);
  h += static_cast<char>(kEnd);
  // These close the substreams section and then the main streams section.
  h += static_cast<char>(kEnd);
  // The decoder sees plain files named "f": every fact of an entry is ours.
  h += static_cast<char>(kFilesInfo);
  put_number(h, files);
  h += static_cast<char>(kName);
  // One zero byte before the names plus four bytes per name: "f" and its terminator in UTF-16,
  // e.g. 3 files give 13.
  put_number(h, 1 + 4 * files);
  h += '\0';
  for (std::size_t i = 0; i < files; ++i) h += std::string("f\0\0\0", 4);
  h += static_cast<char>(kEnd);
  h += static_cast<char>(kEnd);
  return h;
}

// Removes the AES coder `c` from the folder; answers the packed-stream position it fed, and the
// size of the plain bytes that stream now carries.
std::pair<std::size_t, std::uint64_t> remove_aes(Folder& f, std::size_t c) {
  std::uint64_t in = f.first_in(c), out = f.first_out(c);
  auto pos = std::find(f.packed.begin(), f.packed.end(), in);
  // The AES coder must read a packed stream directly and take a single input.
  if (f.coders[c].ins != 1 || pos == f.packed.end()) throw ParseError{content_cipher};
  auto k = static_cast<std::size_t>(pos - f.packed.begin());
  std::uint64_t size = f.unpack_sizes[out];
  auto bind = std::find_if(f.binds.begin(), f.binds.end(), [&](const auto& b) { return b.second == out; });
  // When AES yields the folder's final output it becomes a Copy coder in place, so no index moves.
  if (bind == f.binds.end()) {
    f.coders[c] = Coder{copy_id, 1, 1, {}};
    return {k, size};
  }
  // Otherwise the packed stream now feeds the coder AES fed, and the AES coder, its bind and its
  // unpack size are removed.
  f.packed[k] = bind->first;
  f.binds.erase(bind);
  f.coders.erase(f.coders.begin() + static_cast<std::ptrdiff_t>(c));
  f.unpack_sizes.erase(f.unpack_sizes.begin() + static_cast<std::ptrdiff_t>(out));
  // Input and output indices above the removed ones shift down by one.
  for (auto& [bi, bo] : f.binds) {
    if (bi > in) --bi;
    if (bo > out) --bo;
  }
  for (auto& p : f.packed)
    if (p > in) --p;
  return {k, size};
}

}  // namespace launcher_lib::archive::formats::sevenz
