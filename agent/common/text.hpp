#pragma once

#include <string>
#include <string_view>

namespace common {

// `s` without the white space (" \t\n\v\f\r") at either end.
std::string_view TrimSpace(std::string_view s);

// `s` with its ASCII letters in lower case; every other byte as it is.
std::string AsciiLower(std::string_view s);

}  // namespace common
