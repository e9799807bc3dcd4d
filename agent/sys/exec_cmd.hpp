#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"

namespace sys {

// How much of a call may appear in the log.
enum class CmdLogging {
  kFull,
  // The arguments and the output carry a secret (the password script): only the program name
  // and failures are logged.
  kQuiet,
};

// Runs `program` with `arguments` directly (no shell), waits for it without a time limit and
// gives its standard output unchanged. A program that cannot be started or ends with a non-zero
// status gives the error, and no output; standard error is only logged.
common::Result<std::string> ExecuteCmd(const std::string& program,
                                       const std::vector<std::string>& arguments,
                                       CmdLogging logging = CmdLogging::kFull);

}  // namespace sys
