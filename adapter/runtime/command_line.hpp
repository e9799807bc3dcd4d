#pragma once

#include <cstdio>

// What the command line asks of zrm20eip.
struct CommandLine {
  enum class Action { Run, Help, Version, Error };
  Action action = Action::Run;
  const char* interfaceName = "eth0";
  // Stay attached to the caller (systemd, tests) instead of detaching; the pid file is written
  // all the same.
  bool foreground = false;
  // Keep the per-request traces (debug level) in the log; also ZRM20EIP_DEBUG=1.
  bool debug = false;
  const char* badOption = nullptr;  // set with Action::Error
};

// zrm20eip [-f|--foreground] [-d|--debug] [interface]; -h/--help and --version stop the program.
// The first argument that is not an option names the interface, further ones are ignored; "--" ends
// the options (for an interface whose name starts with a dash).
CommandLine eips_parseCommandLine(int argc, char** argv);

void eips_printUsage(std::FILE* to);
// The build's version and the revision the Identity object reports.
void eips_printVersion(std::FILE* to);
