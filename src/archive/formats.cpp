// The table of formats and the one entry point that dispatches on it.
#include "archive/formats.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/drivers.hpp"
#include "archive/rar.hpp"
#include "archive/seven_zip.hpp"
#include "archive/tar.hpp"
#include "archive/zip.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace launcher_lib::archive {

namespace {

// Row order is the order `format_names` lists the formats and the order `format_of` tries them;
// the first row with a matching ending wins.
const ArchiveFormat formats_table[] = {
    {"RAR", {".rar"}, extract_rar},
    {"ZIP", {".zip"}, extract_zip},
    {"7z", {".7z"}, extract_seven_zip},
    {"TAR", {".tar"}, extract_tar},
    {"TAR.GZ", {".tar.gz", ".tgz"}, extract_tar_gz},
};

}  // namespace

std::span<const ArchiveFormat> archive_formats() { return formats_table; }

// Endings compare exactly, so the name must already be lower case, and an empty second ending
// never matches. "game.tgz" picks the TAR.GZ row by its second ending.
const ArchiveFormat* format_of(std::string_view name) {
  for (const ArchiveFormat& f : formats_table)
    for (std::string_view ending : f.endings)
      if (!ending.empty() && name.ends_with(ending)) return &f;
  return nullptr;
}

// Keeps what follows each ending's last dot, so ".tar.gz" gives "gz" and ".tgz" gives "tgz"; the
// five rows give six entries.
std::vector<std::string> picker_extensions() {
  std::vector<std::string> out;
  for (const ArchiveFormat& f : formats_table)
    for (std::string_view ending : f.endings)
      if (!ending.empty()) out.emplace_back(ending.substr(ending.rfind('.') + 1));
  return out;
}

std::string format_names() {
  std::string out;
  std::size_t n = std::size(formats_table);
  for (std::size_t i = 0; i < n; ++i) {
    // Two names get a space and then "or "; more names get ", " between each and "or " before the
    // last, as in "RAR, ZIP, 7z, TAR, or TAR.GZ".
    if (i > 0) out += n > 2 ? ", " : " ";
    if (i + 1 == n && n > 1) out += "or ";
    out += formats_table[i].name;
  }
  return out;
}

std::expected<std::vector<std::string>, Failure> extract(const Path& archive_path, const Path& root,
                                                         const std::optional<std::string>& password,
                                                         const Limits& limits, const CandidateTest& is_candidate) {
  auto canonical = support::canonical_path(archive_path);
  if (!canonical) return std::unexpected(Failure("Could not open the archive: " + canonical.error()));
  struct stat st {};
  // The path must be absolute, and its canonical form must be a regular file.
  if (!archive_path.is_absolute() || ::stat(canonical->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(Failure("Choose a local archive file."));
  std::string name(support::file_name(archive_path.native()));
  // A name that is not valid UTF-8 becomes empty, which no ending matches, so the call fails with
  // the format message.
  if (!support::is_valid_utf8(name)) name.clear();
  // Lowers ASCII letters only, to match the table's lower-case endings.
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  // Non-blocking, so that a file swapped for a pipe after the check above cannot hang the open.
  auto fd = support::open_file(*canonical, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(Failure(fd.error()));
  const ArchiveFormat* format = format_of(name);
  if (!format) return std::unexpected(Failure("Choose a " + format_names() + " game archive."));
  std::optional<std::string> secret;
  if (password && !password->empty()) secret = password;
  // Checked again on the open descriptor, since the path may name something else by now; the size
  // the driver gets comes from this check.
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(Failure(support::last_os_error()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Failure("Choose a local archive file."));
  auto size = static_cast<std::uint64_t>(st.st_size);

  Utf8Locale utf8;
  Extraction ex(root, limits, is_candidate);
  // A driver failure is returned as it is; on success the answer is what the Extraction collected.
  if (auto done = format->extract(fd->get(), size, ex, secret, limits); !done)
    return std::unexpected(std::move(done.error()));
  return ex.take_candidates();
}

}  // namespace launcher_lib::archive
