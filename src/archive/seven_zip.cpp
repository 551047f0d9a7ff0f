// 7z: the reader's plan of an archive (its entries and the plain view) and the driver.
#include "archive/seven_zip.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "archive/drivers.hpp"
#include "archive/plain_view.hpp"
#include "archive/seven_zip_chain.hpp"
#include "archive/seven_zip_decoding.hpp"
#include "archive/seven_zip_headers.hpp"

namespace launcher_lib::archive {

namespace formats {

using namespace sevenz;

// Reads the 32-byte start header, then reads and checks the next header and unwraps any encoded
// header layers. It gives the entries their substream sizes, CRCs and encryption, then strips AES
// coders from the folders and marks their pack streams for decryption as they are read. Finally it
// wraps the pack streams in a fresh start header and plain header to make the view. ParseError and
// HeaderFailure thrown anywhere below become Failures at the bottom.
std::expected<SevenZipPlan, Failure> seven_zip_read(const Source& src, const std::optional<std::string>& password,
                                                    const Limits& limits) {
  try {
    unsigned char start[32];
    // The signature is the first six bytes, and bytes 8-11 hold the CRC of bytes 12-31 (next
    // header offset, size and CRC). All of these are little-endian.
    if (src.size < 32 || !src.read_exact(0, start, 32) || std::memcmp(start, signature, 6) != 0)
      return std::unexpected(Failure(unrecognized_text));
    if (crc32(start + 12, 20) != le32(start + 8)) return std::unexpected(Failure(damaged));
    std::uint64_t next_offset = le64(start + 12), next_size = le64(start + 20);
    std::uint32_t next_crc = le32(start + 28);
    SevenZipPlan plan;
    // An archive without a next header has no entries and yields an empty plan.
    if (next_size == 0) return plan;
    // The size cap is tested before the header buffer is allocated.
    if (next_size > limits.max_header_bytes) return std::unexpected(Failure(malformed));
    // Both bounds are written as subtractions so offset plus size cannot overflow. The next
    // header's offset counts from the end of the 32-byte start header.
    if (next_offset > src.size - 32 || next_size > src.size - 32 - next_offset)
      return std::unexpected(Failure(damaged));
    std::string header(static_cast<std::size_t>(next_size), '\0');
    if (!src.read_exact(32 + next_offset, header.data(), header.size())) return std::unexpected(Failure(damaged));
    if (crc32(header.data(), header.size()) != next_crc) return std::unexpected(Failure(damaged));

    // Held by a shared pointer because the lazy keys and `keys_refused` use it after this function
    // returns.
    auto keys = std::make_shared<Keys>(password, limits.max_kdf_log2);
    // Each encoded layer describes streams that decode, and decrypt if need be, into the next
    // header. A plain header starts with kHeader. Refusing at depth 4 limits a chain of encoded
    // headers to four decodes.
    for (int depth = 0;; ++depth) {
      if (header.empty()) throw ParseError{malformed};
      if (static_cast<unsigned char>(header[0]) == kHeader) break;
      if (static_cast<unsigned char>(header[0]) != kEncodedHeader || depth >= 4) throw ParseError{malformed};
      Reader r(reinterpret_cast<const unsigned char*>(header.data()) + 1, header.size() - 1);
      Streams s = read_streams(r, limits);
      header = decode_header(src, s, *keys, limits);
    }

    Reader r(reinterpret_cast<const unsigned char*>(header.data()) + 1, header.size() - 1);
    Header parsed = read_header(r, limits);
    // The header bytes are released once parsed.
    header = std::string();
    Streams& s = parsed.streams;
    std::vector<SevenZipEntry>& files = parsed.files;

    // Entries with data take the substreams in order.
    std::size_t with_data =
        static_cast<std::size_t>(std::count_if(files.begin(), files.end(), [](const auto& f) { return f.has_data; }));
    // Each entry with data takes exactly one substream, so the two counts must agree.
    if (with_data != s.sizes.size()) throw ParseError{malformed};
    // Each substream's folder.
    std::vector<std::size_t> folder_of;
    // Maps each substream to its folder; per_folder {2, 1} gives {0, 0, 1}.
    for (std::size_t f = 0; f < s.folders.size(); ++f) folder_of.insert(folder_of.end(), s.per_folder[f], f);
    std::vector<std::size_t> entry_folder;
    // Walks the entries in header order with `k` counting substreams. The k-th entry with data
    // gets substream k's size and CRC and its folder's encryption.
    for (std::size_t i = 0, k = 0; i < files.size(); ++i)
      if (files[i].has_data) {
        files[i].size = s.sizes[k];
        files[i].encrypted = s.folders[folder_of[k]].encrypted;
        files[i].crc = s.crcs[k];
        entry_folder.push_back(folder_of[k]);
        ++k;
      }
    plan.entries.reserve(files.size());
    // Entries with data go first, in order, then the rest. An index below with_data is then both
    // an entry and a substream index, and entry_folder lines up with it.
    for (auto& f : files)
      if (f.has_data) plan.entries.push_back(std::move(f));
    for (auto& f : files)
      if (!f.has_data) plan.entries.push_back(std::move(f));
    plan.with_data = with_data;
    // Read after decoding to tell whether the key budget refused a folder's key.
    plan.keys_refused = [keys] { return keys->budget_spent(); };
    if (s.folders.empty()) return plan;

    // Pack streams: where they lie, and how each reaches the plain view.
    std::vector<ViewSegment> packs;
    // Pack streams begin pack_pos bytes after the start header. The wraparound test catches a
    // pack_pos within 32 of 2^64.
    std::uint64_t at = 32 + s.pack_pos;
    if (at < s.pack_pos) throw ParseError{damaged};
    for (auto size : s.pack_sizes) {
      // Each pack stream must lie inside the file; pack_pos 0 with sizes 100 and 50 gives ranges
      // at 32 and 132.
      if (at > src.size || size > src.size - at) throw ParseError{damaged};
      ViewSegment seg;
      seg.kind = ViewSegment::Kind::file;
      seg.offset = at;
      seg.length = size;
      packs.push_back(std::move(seg));
      at += size;
    }
    std::size_t first_pack = 0;
    for (auto& f : s.folders) {
      // `c` advances past every non-AES coder. It advances past an AES coder only when that coder
      // fed the folder's main output; otherwise the same index is examined again after remove_aes
      // has changed the folder.
      for (std::size_t c = 0; c < f.coders.size();) {
        if (f.coders[c].id != aes_id) {
          // A four-byte id beginning 06 F1 is refused with the content-cipher text.
          if (f.coders[c].id.size() == 4 && f.coders[c].id[0] == '\x06' && f.coders[c].id[1] == '\xF1')
            throw ParseError{content_cipher};
          ++c;
          continue;
        }
        auto props = aes_props(f.coders[c].props);
        if (!props) throw ParseError{content_cipher};
        // Key parameters over the cap are refused before any key is derived.
        if (!keys->within_cap(*props)) throw ParseError{content_cipher};
        // Computed before remove_aes changes the folder's outputs.
        bool to_copy = f.main_out() == f.first_out(c);
        auto [k, plain] = remove_aes(f, c);
        ViewSegment& seg = packs[first_pack + k];
        // CBC ciphertext must be whole 16-byte blocks and no shorter than the plain bytes it
        // yields.
        if (seg.length % 16 != 0 || seg.length < plain) throw ParseError{content_cipher};
        // Without a password the segment stays a file range of ciphertext. The driver refuses its
        // entries as PasswordRequired before reading them.
        if (keys->have_password()) {
          // The folder's key is derived when its data is first read.
          seg.kind = ViewSegment::Kind::aes;
          seg.lazy_key = std::make_shared<LazyKey>([keys, props = *props] { return keys->key(props); });
          seg.iv = props->iv;
          seg.stored = seg.length;
        }
        // The view delivers only the plain length, dropping the padding of the last block.
        seg.length = plain;
        if (to_copy) ++c;
      }
      // Pack streams are numbered across all folders, so the next folder's first one comes after
      // this folder's.
      first_pack += f.packed.size();
    }
    // A coder we cannot decode is named before anything is written.
    for (const auto& f : s.folders)
      if (auto unknown = unknown_coder(f)) throw ParseError{*unknown};
    {
      // Each entry with data takes the stream planned for its folder. Entries with a stream are
      // written by the folder writer, and the rest are read through the view.
      DecodingPlan decoding = plan_decoding(src, s, packs, decode_threads(limits), decode_memory(limits));
      plan.decoder = std::move(decoding.decoder);
      plan.writer = std::move(decoding.writer);
      for (std::size_t i = 0; i < plan.with_data; ++i) plan.entries[i].stream = decoding.folder_stream[entry_folder[i]];
      // An empty folder list after keep_folders means the view has nothing left to read, so the
      // plan carries no view.
      if (plan.writer) keep_folders(s, packs, decoding.written);
      if (s.folders.empty()) return plan;
    }
    // The rewritten header lists the plain pack lengths, because ciphertext padding does not reach
    // the view.
    s.pack_sizes.clear();
    for (const auto& p : packs) s.pack_sizes.push_back(p.length);

    // The next header offset in the new start header is packed_total, because the tail follows all
    // pack streams. Byte 7 is set to 4, and the two CRC fields are filled last.
    std::string tail = plain_header(s, s.sizes.size());
    std::uint64_t packed_total = 0;
    for (const auto& p : packs) packed_total += p.length;
    std::string head(32, '\0');
    std::memcpy(head.data(), signature, 6);
    head[7] = 4;
    auto put64 = [&](std::size_t at64, std::uint64_t v) {
      for (int i = 0; i < 8; ++i) head[at64 + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put64(12, packed_total);
    put64(20, tail.size());
    std::uint32_t tail_crc = crc32(tail.data(), tail.size());
    for (int i = 0; i < 4; ++i) head[28 + i] = static_cast<char>((tail_crc >> (8 * i)) & 0xFF);
    // The start CRC covers bytes 12-31, so it can only be computed after offset, size and tail CRC
    // are written.
    std::uint32_t start_crc = crc32(head.data() + 12, 20);
    for (int i = 0; i < 4; ++i) head[8 + i] = static_cast<char>((start_crc >> (8 * i)) & 0xFF);
    ViewSegment first;
    first.bytes = std::move(head);
    first.length = 32;
    plan.view.push_back(std::move(first));
    for (auto& p : packs)
      if (p.length > 0) plan.view.push_back(std::move(p));
    ViewSegment last;
    last.length = tail.size();
    last.bytes = std::move(tail);
    plan.view.push_back(std::move(last));
    return plan;
  } catch (const ParseError& e) {
    return std::unexpected(Failure(e.text));
  } catch (const HeaderFailure& e) {
    return std::unexpected(e.failure);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Failure(malformed));
  }
}

}  // namespace formats

// Plans the archive, checks the declared total against the room, and admits the entries with data
// in order. It then starts the folder writer and reads the remaining folders on this thread
// through the system library. On failure it removes files past the earliest failing entry;
// otherwise it records the checks and writes the entries without data.
std::expected<void, Failure> extract_seven_zip(int fd, std::uint64_t size, Extraction& ex,
                                               const std::optional<std::string>& password, const Limits& limits) {
  auto plan = formats::seven_zip_read(formats::fd_source(fd, size), password, limits);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // The sum of declared sizes is checked before any entry is created.
  if (auto room =
          ex.expect_total(declared_total(plan->entries, [](const formats::SevenZipEntry& e) { return e.size; }));
      !room)
    return std::unexpected(Failure(std::move(room.error())));
  // Reparse points, anti-items and special files are refused before anything of the entry.
  auto facts = [&](const formats::SevenZipEntry& e) -> std::expected<std::uint32_t, Failure> {
    // The high 16 bits of the attributes hold the Unix mode. Without attributes the mode is 0,
    // which has_type_of_entry accepts.
    std::uint32_t mode = e.attributes ? *e.attributes >> 16 : 0;
    if ((e.attributes && (*e.attributes & 0x400)) || e.anti || !formats::has_type_of_entry(mode))
      return std::unexpected(Failure(links_text));
    if (!e.name_valid) return std::unexpected(Failure(formats::invalid_name_text));
    return mode;
  };
  // Failures come from this thread and from the folder writer's workers; the earliest entry's
  // wins, as on one thread, and every entry before it is written whole.
  EarliestFailure failed;
  // The entries with data, in archive order, before any is written: their facts, the password,
  // the limits and path rules.
  std::vector<Admitted> admitted(plan->with_data);
  // Admission stops at the first refused entry. Slots after it stay default and are never created,
  // since reading stops at failed.index().
  for (std::size_t i = 0; i < plan->with_data; ++i) {
    const formats::SevenZipEntry& e = plan->entries[i];
    auto mode = facts(e);
    if (!mode) {
      failed.report(i, std::move(mode.error()));
      break;
    }
    // Without a password an encrypted folder's pack stream stays ciphertext in the view, so its
    // entries cannot be read.
    if (e.encrypted && !password) {
      failed.report(i, Failure(PasswordIssue::PasswordRequired));
      break;
    }
    auto entry = ex.admit(e.name, false, e.size, *mode);
    if (!entry) {
      failed.report(i, Failure(std::move(entry.error())));
      break;
    }
    admitted[i] = std::move(*entry);
  }
  // Only decoding and checksum failures of encrypted entries mean a wrong password; a failure of
  // our decoder keeps its own text.
  auto reader_failure = [&](std::size_t i, std::string text) {
    // A spent key budget wins over everything: the failure names the key work, not the password.
    if (plan->keys_refused && plan->keys_refused()) return Failure(crypto::key_work_text);
    if (plan->entries[i].encrypted && password) return Failure(PasswordIssue::BadPassword);
    return Failure(std::move(text));
  };
  // What became of each entry with data: 0 not (yet) on disk, 1 made, 2 written and checked,
  // 3 the same and a candidate. Each entry's slot is set by one thread at a time.
  std::vector<std::uint8_t> outcome(plan->with_data, 0);
  // The writer's workers call create and finished with an entry index, and each touches only that
  // entry's slots in admitted and outcome.
  if (plan->writer)
    plan->writer->start(formats::FolderWriter::Sink{
        .create = [&](std::size_t i) -> std::expected<support::Fd, Failure> {
          auto opened = ex.create(admitted[i]);
          if (!opened) return std::unexpected(Failure(std::move(opened.error())));
          outcome[i] = 1;
          return std::move((*opened)->fd);
        },
        .finished = [&](std::size_t i) -> std::expected<void, Failure> {
          auto checked = ex.check_entry(admitted[i].relative, admitted[i].size);
          if (!checked) return std::unexpected(Failure(std::move(checked.error())));
          outcome[i] = *checked ? 3 : 2;
          return {};
        },
        .reader_failure = reader_failure,
        .failed = &failed,
    });
  // The entries of the folders the system library reads, on this thread.
  auto read_rest = [&]() -> std::expected<void, std::pair<std::size_t, Failure>> {
    // Skips leading entries that belong to the writer. If all of them do, or there is no view, the
    // system library has nothing to read.
    std::size_t first = 0;
    while (first < plan->with_data && plan->entries[first].stream) ++first;
    if (plan->view.empty() || first == plan->with_data) return {};
    // The view and decoder move into PlainView, so plan->view is empty from here on.
    PlainView view(fd, std::move(plan->view), std::move(plan->decoder));
    ArchivePtr a = new_reader();
    archive_read_support_format_7zip(a.get());
    if (auto opened = view.open(a.get()); !opened) return std::unexpected(std::pair(first, std::move(opened.error())));
    // failed.index() is re-read each turn, so this thread stops at the earliest failure known so
    // far, including ones reported by the writer's workers.
    for (std::size_t i = first; i < plan->with_data && i < failed.index(); ++i) {
      const formats::SevenZipEntry& e = plan->entries[i];
      // The view holds only the folders the writer does not write, so each header read below
      // belongs to the next entry that reaches this point.
      if (e.stream) continue;  // the writer's
      // Prefers the view's own failure, such as a failed decryption, over the library's text.
      // reader_failure then turns it into a password or key-work failure where that applies.
      auto map = [&, i](std::string text) { return reader_failure(i, view.failure().value_or(std::move(text))); };
      auto fail = [i](Failure f) { return std::unexpected(std::pair(i, std::move(f))); };
      archive_entry* entry = nullptr;
      int r = archive_read_next_header(a.get(), &entry);
      // Fewer headers than planned entries means the rewritten archive disagrees with the plan.
      if (r == ARCHIVE_EOF) return fail(Failure("Malformed 7-Zip archive"));
      if (header_failed(r)) return fail(map(reader_text(a.get())));
      BlockReader read = data_reader(a.get(), map);
      // With a stored CRC, the data is checked against it as it is copied.
      if (e.crc) read = crc_checked(std::move(read), *e.crc, map);
      auto opened = ex.create(admitted[i]);
      if (!opened) return fail(Failure(std::move(opened.error())));
      // Marking the file as on disk lets the cleanup below find it if copying fails.
      outcome[i] = 1;
      if (auto copied = ex.copy(**opened, e.size, read); !copied) return fail(std::move(copied.error()));
      auto checked = ex.check_entry(admitted[i].relative, e.size);
      if (!checked) return fail(Failure(std::move(checked.error())));
      outcome[i] = *checked ? 3 : 2;
      // Any data left after the copy is read through as well, so its failures are reported against
      // this entry.
      if (auto d = drain(read); !d) return fail(std::move(d.error()));
    }
    return {};
  };
  // This thread's failure is reported with its entry index, alongside any from the writer's
  // workers.
  if (auto rest = read_rest(); !rest) failed.report(rest.error().first, std::move(rest.error().second));
  // The workers must finish before outcome and failed are read.
  if (plan->writer) plan->writer->wait();
  if (std::size_t stop = failed.index(); stop != SIZE_MAX) {
    // What one thread would not have begun goes.
    for (std::size_t i = stop + 1; i < plan->with_data; ++i)
      if (outcome[i] != 0) ::unlink((ex.root() / admitted[i].relative).c_str());
    return std::unexpected(failed.take());
  }
  // Entries are recorded only when nothing failed, as checked when their outcome is 3.
  for (std::size_t i = 0; i < plan->with_data; ++i) ex.add_checked(admitted[i].relative, outcome[i] == 3);
  // Entries without data are written last, each with size 0 and a reader that yields no block.
  const BlockReader nothing = []() -> std::expected<std::optional<Block>, Failure> { return std::nullopt; };
  for (std::size_t i = plan->with_data; i < plan->entries.size(); ++i) {
    const formats::SevenZipEntry& e = plan->entries[i];
    auto mode = facts(e);
    if (!mode) return std::unexpected(std::move(mode.error()));
    if (auto w = ex.write(e.name, e.folder, 0, *mode, nothing); !w) return w;
  }
  return {};
}

}  // namespace launcher_lib::archive
