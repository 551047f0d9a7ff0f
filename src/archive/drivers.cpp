/*
 * Implements the helpers the format drivers share: a scoped switch of the calling thread's locale
 * to C.UTF-8, the mapping of reader texts and decode failures to Failure values, the comparison of
 * a reader's entry name with the stored one, and opening and draining a libarchive reader.
 */
#include "archive/drivers.hpp"

#include <algorithm>

#include "archive/crypto.hpp"
#include "support/text.hpp"

namespace launcher_lib::archive {

Utf8Locale::Utf8Locale() {
  locale_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  // uselocale changes only the calling thread's locale; when newlocale fails, nothing is switched
  // and the destructor does nothing.
  if (locale_) previous_ = uselocale(locale_);
}

Utf8Locale::~Utf8Locale() {
  if (locale_) {
    uselocale(previous_);
    freelocale(locale_);
  }
}

std::string reader_text(::archive* a) {
  const char* s = archive_error_string(a);
  if (!s || !*s) return formats::damaged_text;
  return s;
}

Failure password_answer(const std::optional<std::string>& password) {
  if (!password) return Failure(PasswordIssue::PasswordRequired);
  return Failure(encrypted_not_yet);
}

Failure plain_failure(std::string text) { return Failure(std::move(text)); }

Failure member_failure(bool encrypted, std::string text) {
  if (!encrypted || text == crypto::key_work_text) return Failure(std::move(text));
  return Failure(PasswordIssue::BadPassword);
}

bool same_name(std::string_view got, std::string stored, std::size_t length, bool lenient) {
  if (lenient) std::replace(stored.begin(), stored.end(), '\\', '/');
  const bool whole = stored.size() == length;
  auto matches = [&](std::string_view g, bool equivalent) {
    // A name kept only in part matches a reader name of the full length that begins with the kept
    // bytes, e.g. stored "abc" with length 5 matches "abcde"; canonical equivalence is not tried,
    // since the rest of the name is unknown.
    if (!whole) return !equivalent && g.size() == length && g.starts_with(stored);
    return equivalent ? support::canonically_equivalent(g, stored) : g == stored;
  };
  for (bool equivalent : {false, true}) {
    if (matches(got, equivalent)) return true;
    if (lenient && !got.empty() && got.back() == '/' && matches(got.substr(0, got.size() - 1), equivalent)) return true;
  }
  return false;
}

std::expected<void, Failure> open_fd(::archive* a, int fd) {
  if (archive_read_open_fd(a, fd, 65536) != ARCHIVE_OK) return std::unexpected(Failure(reader_text(a)));
  return {};
}

std::expected<void, Failure> drain(const BlockReader& read) {
  for (;;) {
    auto b = read();
    if (!b) return std::unexpected(std::move(b.error()));
    if (!*b) return {};
  }
}

}  // namespace launcher_lib::archive
