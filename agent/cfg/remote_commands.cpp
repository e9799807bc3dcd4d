/*
 * Answers requests to run a command on the device. remoteCommandReply() takes the "cmd" entry of a
 * request through three steps: parseCommandString() turns it into a list of words,
 * isRemoteCommandEnabled() decides on the first word, and execCmd() runs the list under a time
 * limit. Whichever step ends it, the caller gets a response message with the texts for stdout and
 * stderr. Requests for logs get a fixed error.
 */
#include "cfg/remote_commands.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "api/agent_info.hpp"
#include "common/process.hpp"
#include "logging/logger.hpp"

namespace cfg {
namespace {

// The command names of this build, by class.
const std::vector<std::string_view> roCommands = {};
const std::vector<std::string_view> rwCommands = {};
// Commands of this class run whatever the activation status says.
const std::vector<std::string_view> permanentCommands = {"ping"};

// The whole name must match: "/bin/ping" isn't "ping".
bool contains(const std::vector<std::string_view>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The words "ping", "-c", "1" become "[ping -c 1]".
std::string listText(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    out += (i > 0 ? " " : "") + list[i];
  }
  return out + "]";
}

msg::Message reply(const msg::Message& request, msg::MessageState state, CommandOutput output) {
  msg::Message m = msg::NewResponse(request, msg::MessageType::ExecuteRemoteCommandResponse,
                                    msg::Payload{{"stdout", std::move(output.stdoutText)},
                                                 {"stderr", std::move(output.stderrText)}});
  m.State = state;
  return m;
}

}  // namespace

// Gives nothing for a missing entry, for anything but an array, for an empty array, or if one
// element isn't a string. A list that is returned therefore has a first element, which
// remoteCommandReply() relies on.
std::optional<std::vector<std::string>> parseCommandString(const nlohmann::json* value) {
  if (value == nullptr || !value->is_array() || value->empty()) {
    return std::nullopt;
  }
  std::vector<std::string> list;
  for (const auto& element : *value) {
    if (!element.is_string()) {
      return std::nullopt;
    }
    list.push_back(element.get<std::string>());
  }
  return list;
}

// The permanent list is asked first, so a name that is also in another list keeps running without
// a switch.
CommandType getCommandType(const std::string& name) {
  if (contains(permanentCommands, name)) {
    return CommandType::Permanent;
  }
  if (contains(roCommands, name)) {
    return CommandType::ReadOnly;
  }
  if (contains(rwCommands, name)) {
    return CommandType::ReadWrite;
  }
  return CommandType::Unknown;
}

bool isRemoteCommandEnabled(const std::string& name) {
  const CommandType type = getCommandType(name);
  if (type == CommandType::Permanent) {
    return true;
  }
  // Read anew for each command that isn't permanent, so a changed switch counts from the next
  // request on.
  api::AgentFileInfo info;
  (void)info.GetActivationStatus();
  // Only the exact text "true" switches a class on; a missing map, a missing key or "1" leaves it
  // off.
  auto switchOn = [&](const char* key) {
    if (!info.RemoteCommands) {
      return false;
    }
    const auto it = info.RemoteCommands->find(key);
    return it != info.RemoteCommands->end() && it->second == "true";
  };
  return (type == CommandType::ReadOnly && switchOn("roCommandsEnabled")) ||
         (type == CommandType::ReadWrite && switchOn("rwCommandsEnabled"));
}

CommandOutput execCmd(const std::vector<std::string>& list, std::chrono::milliseconds limit) {
  common::CommandOptions options;
  options.timeout = limit;
  auto run = common::RunCommand(list, options);
  // The second text is the error of the run, empty if there was none.
  return {std::move(run.out), run.error ? run.error.text() : ""};
}

msg::Message remoteCommandReply(const msg::Message& request, std::chrono::milliseconds limit) {
  logging::Infof("Handle remote command %v", nlohmann::json(request.Data));
  const auto cmd = request.Data.find("cmd");
  const auto list = parseCommandString(cmd == request.Data.end() ? nullptr : &cmd->second);
  if (!list) {
    logging::Error("Failed to parse remote command");
    return reply(request, msg::MessageState::Failed, {"", "Failed to parse remote command"});
  }
  if (!isRemoteCommandEnabled(list->front())) {
    const std::string text = "Remote command execution is not allowed: " + listText(*list);
    logging::Warning(text);
    return reply(request, msg::MessageState::Failed, {"", text});
  }
  // Completed also covers a run that ended in an error, for example at the time limit; the
  // requester sees that only in the stderr text.
  return reply(request, msg::MessageState::Completed, execCmd(*list, limit));
}

msg::Message getLogsReply(const msg::Message& request) {
  logging::Info("Handle getLogs failed - not yet implemented");
  return msg::NewError(request, msg::MessageType::GetLogsResponse,
                       msg::Payload{{"err", "GetLogs operation is not supported in this version"}});
}

}  // namespace cfg
