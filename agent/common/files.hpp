#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace common {

// The system's text for an errno value ("No such file or directory"); safe from any thread.
std::string ErrnoText(int err);

// "<op> <path>: <cause>", the one form of a failed file operation across the agent.
Error PathError(std::string_view op, const std::string& path, int err);

// The whole content of a file; the error names the operation, the path and the cause, as
// "open /x: No such file or directory" or "read /d: Is a directory".
Result<std::string> ReadFile(const std::string& path);

// Hands the file's content to `consume` piece by piece, in order, without holding it all;
// errors as ReadFile's.
Error ReadChunks(const std::string& path, const std::function<void(std::string_view)>& consume);

}  // namespace common
