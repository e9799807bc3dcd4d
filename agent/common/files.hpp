#pragma once

#include <string>

#include "common/result.hpp"

namespace common {

// The whole content of a file; the error names the operation, the path and the cause, as
// "open /x: No such file or directory" or "read /d: Is a directory".
Result<std::string> ReadFile(const std::string& path);

}  // namespace common
