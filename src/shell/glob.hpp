// Shell-style wildcard matching over code points, used for window labels and allowed URLs.
#pragma once

#include <string_view>

namespace launcher_shell {

// Whole-text, case-sensitive match. "*" matches any run (also "/"), "?" one code point, "[...]"
// one code point of a set or range, "[!...]" one outside it; every other character, backslash
// included, matches itself. Independent of the locale.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace launcher_shell
