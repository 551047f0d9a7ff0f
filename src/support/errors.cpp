/*
 * Formats an errno value as its C-locale strerror text plus the number, with "Unknown error N"
 * when no C locale could be made.
 */
#include "support/errors.hpp"

#include <locale.h>
#include <string.h>

namespace launcher_lib::support {

std::string os_error_text(int error) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const char* text = c_locale ? strerror_l(error, c_locale) : nullptr;
  std::string out = text ? text : ("Unknown error " + std::to_string(error));
  out += " (os error " + std::to_string(error) + ")";
  return out;
}

}  // namespace launcher_lib::support
