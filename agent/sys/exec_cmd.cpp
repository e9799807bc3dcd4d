#include "sys/exec_cmd.hpp"

#include "common/process.hpp"
#include "logging/logger.hpp"

namespace sys {

namespace {

// The argument list in the bracketed form the rest of the agent's logs use: [a b c].
std::string argumentList(const std::vector<std::string>& arguments) {
  std::string out = "[";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    out += arguments[i];
  }
  out += ']';
  return out;
}

}  // namespace

common::Result<std::string> ExecuteCmd(const std::string& program,
                                       const std::vector<std::string>& arguments,
                                       CmdLogging logging) {
  const bool quiet = logging == CmdLogging::kQuiet;
  logging::Debugf("Executing command %s: %v", program,
                  quiet ? std::string("[hidden]") : argumentList(arguments));

  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), arguments.begin(), arguments.end());

  common::CommandResult result = common::RunCommand(argv);
  if (result.error) {
    // The runner's error text names only the program or the status, never the arguments.
    logging::Errorf("Failed to execute command %s: %s", program, result.error.text());
    return result.error;
  }
  if (!quiet) {
    logging::Debugf("command stdout: %s", result.out);
    logging::Debugf("command stderr: %s", result.err);
  }
  return std::move(result.out);
}

}  // namespace sys
