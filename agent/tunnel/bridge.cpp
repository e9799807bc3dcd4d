// Cascade connections: the tunnel parameters of a request, and the commands that create and
// remove the connection on the local bridge.

#include <algorithm>
#include <charconv>
#include <string>

#include "logging/logger.hpp"
#include "tunnel/internal.hpp"
#include "tunnel/tunnel.hpp"

namespace tunnel {
namespace {

constexpr std::string_view kMask = "********";

// The request data as it may appear in a log line. A password inside the bridge commands is
// masked up to its line's end, so the shown values are kept on one line.
std::string showConfig(const msg::Payload& config) {
  nlohmann::json shown(config);
  if (shown.contains("Password")) {
    shown["Password"] = kMask;
  }
  for (auto& [key, value] : shown.items()) {
    if (value.is_string()) {
      std::string text = value.get<std::string>();
      std::replace_if(
          text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
      value = std::move(text);
    }
  }
  return maskPasswordText(logging::Sprint(shown));
}

// Every parameter is pasted into a vpncmd command line as it is: a line break would add
// commands, a blank would add parameters, and a connection name in front of the others that
// starts with "/" would itself be read as a parameter.
common::Error checkParameter(const std::string& key, const std::string& value) {
  if (detail::hasControl(value)) {
    return common::Error(key + " holds a line break or another control character");
  }
  const bool noBlanks = key == "ConnectionName" || key == "DestinationServer" ||
                        key == "TunnelName" || key == "Username";
  if (noBlanks && value.find(' ') != std::string::npos) {
    return common::Error(key + " holds a blank");
  }
  if (key == "ConnectionName" && value.starts_with('/')) {
    return common::Error("ConnectionName starts with \"/\"");
  }
  if (key == "DestinationPort") {
    int port = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    const bool digitsOnly = std::all_of(value.begin(), value.end(),
                                        [](unsigned char c) { return c >= '0' && c <= '9'; });
    if (value.empty() || !digitsOnly || ec != std::errc() || end != value.data() + value.size() ||
        port < 1 || port > 65535) {
      return common::Error(
          logging::Sprintf("DestinationPort %q is not a port number from 1 to 65535", value));
    }
  }
  return {};
}

// The same rules for a name that arrives on its own (a "CloseTunnel" request, the bridge's
// cascade list).
common::Error checkConnectionName(const std::string& name) {
  if (name.empty()) {
    return common::Error("empty connection name");
  }
  if (!detail::isOneWord(name) || name.starts_with('/')) {
    return common::Error(logging::Sprintf("invalid connection name %q", name));
  }
  return {};
}

}  // namespace

common::Error Bridge::SetConfig(const msg::Payload& config) {
  logging::Debugf("Setting tunnel config: %v", showConfig(config));

  if (const auto it = config.find("BridgeCommand"); it != config.end()) {
    if (!it->second.is_string()) {
      logging::Error("Failed to get bridge commands provided in the request");
      logging::Error("config is: ", showConfig(config));
      return common::Error("Tunnel bridge Commands not type string");
    }
    logging::Debug("Connection commands provided in the request");
    const std::string& text = it->second.get_ref<const std::string&>();
    // The list is written as "[cmd1,cmd2]": with fewer than two characters there are no
    // brackets to drop, so it is no such list.
    if (text.size() < 2) {
      return common::Error("Tunnel bridge Commands shorter than two characters");
    }
    configCommands commands;
    const std::string_view inner = std::string_view(text).substr(1, text.size() - 2);
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = inner.find(',', start);
      commands.emplace_back(inner.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) {
        break;
      }
      start = comma + 1;
    }
    // One item is one command line of the command file; a line break inside it would add more.
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (detail::hasControl(commands[i])) {
        return common::Error(logging::Sprintf(
            "Tunnel bridge Command %d holds a line break or another control character", i + 1));
      }
    }
    BridgeCommand = std::move(commands);
    return {};
  }

  // The keys in their sorted order: when several are refused, the first of them is reported.
  for (const auto& [key, value] : config) {
    std::string* field = key == "DestinationServer" ? &DestinationServer
                         : key == "DestinationPort" ? &DestinationPort
                         : key == "ConnectionName"  ? &ConnectionName
                         : key == "TunnelName"      ? &TunnelName
                         : key == "Username"        ? &Username
                         : key == "Password"        ? &Password
                                                    : nullptr;
    if (field == nullptr) {
      logging::Errorf("unknown field in tunnnel create: %s", key);
      continue;
    }
    common::Error err;
    if (!value.is_string()) {
      err = common::Error(
          logging::Sprintf("Provided value type didn't match obj field type for: %s = %v", key,
                           key == "Password" ? nlohmann::json(kMask) : value));
    } else {
      err = checkParameter(key, value.get_ref<const std::string&>());
    }
    if (err) {
      return common::Error(logging::Sprintf("Failed to set the config values err: %v", err));
    }
    *field = value.get<std::string>();
  }
  return {};
}

common::Error Bridge::CreateTunnel() {
  if (!BridgeSetupDone()) {
    return common::Error("Tunnel bridge is not ready");
  }
  if (common::Error err = startVPNbridge()) {
    logging::Errorf("Failed to Start the VPNbridge, err: %v", err);
    return err;
  }
  if (common::Error err = createCascadeConnection()) {
    logging::Errorf("CascadeConnection creation failed %s", ConnectionName);
    Delete(ConnectionName);
    return err;
  }
  logging::Noticef("CascadeConnection created %s", ConnectionName);
  return {};
}

common::Error Bridge::createCascadeConnection() {
  if (BridgeCommand.empty()) {
    addcascadecommands();
  }
  common::Result<std::string> out = runCommands(BridgeCommand, defaultCommandFile());
  if (!out) {
    logging::Error("creating cascade connection failed output: ", "");
    logging::Error("cascade connection Commands used are: ", maskPasswords(BridgeCommand));
    return out.error();
  }
  if (common::Error err = verifyCommand("cascadeconnect", *out, ConnectionName)) {
    logging::Errorf("CascadeConnection verification failed: %s", err);
    return err;
  }
  logging::Infof("Cascade connection created successfully %s", ConnectionName);
  return {};
}

void Bridge::addcascadecommands() {
  const std::string& name = ConnectionName;
  BridgeCommand.insert(
      BridgeCommand.end(),
      {
          "hub bridge",
          "cascadecreate " + name + " /server:" + DestinationServer + ":" + DestinationPort +
              " /hub:" + TunnelName + " /username:" + Username,
          "cascadepasswordset " + name + " /password:" + Password + " /type:standard",
          "CascadeEncryptEnable " + name,
          "CascadeCompressEnable " + name,
          "Cascadepolicyset " + name + " /NAME:DHCPFilter /VALUE:yes",
          "Cascadeonline " + name,
          "ConfigGet vpn_bridge.config",
          "ConfigSet vpn_bridge.config",
      });
}

std::string Bridge::String() const {
  return "{DestinationServer:" + DestinationServer + " DestinationPort:" + DestinationPort +
         " ConnectionName:" + ConnectionName + " TunnelName:" + TunnelName +
         " Username:" + Username + " Password:" + std::string(Password.empty() ? "" : kMask) +
         " BridgeCommand:" + maskPasswords(BridgeCommand) + "}";
}

common::Error Delete(const std::string& connName) {
  common::Error err = deleteCascadeConnection(connName);
  stopVPNbridge();
  return err;
}

common::Error deleteCascadeConnection(const std::string& connName) {
  // The name may come straight from a request: it must stay one parameter of one command.
  if (common::Error err = checkConnectionName(connName)) {
    return common::Error(logging::Sprintf("failed to delete: %v", err));
  }
  common::Result<std::string> out =
      runCommands({"hub bridge", "cascadedelete " + connName}, defaultCommandFile());
  if (!out) {
    return common::Error(logging::Sprintf("failed to delete: %v", out.error()));
  }
  logging::Debug("Debug - cmdout:", maskPasswordText(*out));
  if (verifyCommand("deletetunnel", *out, connName)) {
    logging::Errorf("Verification failed for delete tunnel %v", connName);
  }
  logging::Infof("Deleted Connection %v", connName);
  return {};
}

}  // namespace tunnel
