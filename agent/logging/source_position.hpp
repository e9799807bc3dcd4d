#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace logging {

// Appends "file.cpp:23": the base name of the caller's source file and its line, or "???:0"
// when the position is unknown.
inline void AppendSourcePosition(std::string& out, const std::source_location& where) {
  const char* file = where.file_name();
  std::string_view path = file != nullptr ? file : "";
  if (path.empty()) {
    out += "???:0";
    return;
  }
  out += path.substr(path.rfind('/') + 1);  // npos + 1 is 0: no directory
  out += ':';
  out += std::to_string(where.line());
}

}  // namespace logging
