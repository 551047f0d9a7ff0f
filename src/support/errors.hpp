// Operating-system error texts, always in the C locale: "Is a directory (os error 21)".
#pragma once

#include <cerrno>
#include <string>

namespace launcher_lib::support {

std::string os_error_text(int error);
inline std::string last_os_error() { return os_error_text(errno); }

}  // namespace launcher_lib::support
