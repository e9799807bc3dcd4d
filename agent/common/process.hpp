#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace common {

struct CommandOptions {
  // NAME=VALUE entries added to the agent's environment; they win over inherited ones.
  std::vector<std::string> env;
  // Working directory of the program; empty: the agent's own.
  std::string workingDir;
  // RunCommand only: a program still running after this long is killed with everything it
  // started ("signal: killed"); what it printed so far is kept. Zero: no limit.
  std::chrono::milliseconds timeout{0};
  // The largest file, in bytes, the program may write (its RLIMIT_FSIZE); -1: no limit. A
  // write past it fails with EFBIG: the program sees an ordinary write error, and dies neither
  // of SIGXFSZ nor leaves a core file behind.
  std::int64_t fileSizeLimit = -1;
};

// What a finished program gave. `error` is set when it could not be started
// ("exec: \"name\": executable file not found in $PATH", "fork/exec /x: permission denied"),
// ended with a non-zero status ("exit status 3") or by a signal ("signal: killed").
struct CommandResult {
  std::string out;
  std::string err;
  int exitStatus = -1;
  Error error;
};

// Runs argv[0] (a path, or a name looked up on PATH) with `argv`, waits for it and captures
// standard output and standard error separately. Nothing is logged here: callers decide what
// may appear in a log line (arguments can hold secrets).
CommandResult RunCommand(const std::vector<std::string>& argv, const CommandOptions& options = {});

// Starts the program and returns without waiting; it is never left behind as a zombie.
Error StartCommand(const std::vector<std::string>& argv, const CommandOptions& options = {});

// The soft open-file limit the programs the agent starts get (0: the agent's own). The agent
// raises its own limit; a program that uses select or closes every descriptor up to its limit
// should keep the one the agent was started with.
void SetChildOpenFileLimit(std::uint64_t soft);

}  // namespace common
