#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "msg/message.hpp"

namespace cfg {

// The class of a remote command name, which decides whether it may run.
enum class CommandType : int {
  ReadOnly = 0,   // runs when "roCommandsEnabled" is "true" in the agent information file
  ReadWrite = 1,  // runs when "rwCommandsEnabled" is "true"
  Permanent = 2,  // always runs
  Unknown = 3,    // never runs
};

// How long a remote command may run before it is killed, unless the settings say otherwise.
inline constexpr std::chrono::seconds kDefaultRemoteCommandLimit{300};

// The program and its arguments from the request's "cmd": a non-empty JSON array of strings.
std::optional<std::vector<std::string>> parseCommandString(const nlohmann::json* value);
CommandType getCommandType(const std::string& name);
// Reads the agent information file afresh.
bool isRemoteCommandEnabled(const std::string& name);

struct CommandOutput {
  std::string stdoutText;
  std::string stderrText;  // the run's error ("exit status 1", "signal: killed"), or empty
};
// Runs the program directly (no shell), found through the search path.
CommandOutput execCmd(const std::vector<std::string>& list, std::chrono::milliseconds limit);

// The "ExecuteRemoteCommandResponse" to a request: refused, or the command's output.
msg::Message remoteCommandReply(const msg::Message& request, std::chrono::milliseconds limit);
// The "GetLogsResponse": not supported.
msg::Message getLogsReply(const msg::Message& request);

}  // namespace cfg
