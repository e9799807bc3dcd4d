#pragma once

#include <string>
#include <string_view>

namespace common {

// Appends `s` as a JSON string literal in the form the cloud service and the device pages
// expect: '<', '>' and '&' as \u003c \u003e \u0026, U+2028 and U+2029 escaped, control
// characters as \n \r \t or \u00XX, and invalid UTF-8 bytes replaced by \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

// Length of the valid UTF-8 sequence that starts `s` (1 for an ASCII byte), or 0 when `s`
// starts with an invalid, overlong, surrogate or truncated sequence. `s` must not be empty.
std::size_t Utf8SequenceLength(std::string_view s);

inline std::string JsonString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

}  // namespace common
