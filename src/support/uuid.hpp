#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace launcher_lib::support {

// Random UUID version 4: 36 lower-case characters with hyphens.
std::string random_uuid();
// Accepts 32 hex digits, the hyphenated form, the braced form or "urn:uuid:" + hyphenated;
// answers the hyphenated lower-case form.
std::optional<std::string> parse_uuid(std::string_view text);

}  // namespace launcher_lib::support
