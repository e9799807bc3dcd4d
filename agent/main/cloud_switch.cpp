/*
 * Turns the configured cloud-management value into a change of the connection, acting only when
 * that value differs from the flag kept in the store. The comparison flips the flag and names a
 * command, which is then handed to the connection and the statistics. Because the flag changes
 * first, evaluating an unchanged file again ends in an error result and no second command. The
 * same evaluation runs once at set-up and again on each reported file modification.
 */
#include "main/cloud_switch.hpp"

#include <mutex>
#include <thread>
#include <utility>

#include "cfg/tunnel_handlers.hpp"
#include "logging/logger.hpp"

namespace agent {
namespace {

// Hands a command to the connection, then switches the statistics.
void handOn(const CloudSwitch& s, const std::string& command) {
  s.connection->Command(command);
  // Callers pass one of the two command strings, so anything but connect means off here.
  s.statistics->SetConnected(command == conn::CreateCloudConnection);
}

}  // namespace

void CloseOpenTunnel(cfg::ConfigHandler& config) {
  // Without a state, or with an operational state other than "up", the function returns before it
  // asks for a disconnect.
  const auto state = cfg::GetTunnelState();
  if (!state) {
    return;
  }
  const auto opState = state->find("tunnelOpState");
  if (opState == state->end() || opState->second != "up") {
    return;
  }
  const auto name = state->find("connectionName");
  (void)config.DisconnectTunnel(name == state->end() ? "" : name->second);
}

common::Result<std::string> verifyConnectCondition(const CloudSwitch& s) {
  auto config = s.configFile->Read();
  if (!config) {
    logging::Error("Failed to read config file");
    return config.error();
  }
  // A missing section or key leaves this empty, which matches neither branch below and gives an
  // empty command with the flag untouched.
  std::string value;
  if (const auto agent = config->find("agent"); agent != config->end()) {
    if (const auto it = agent->second.find("cloudmanaged"); it != agent->second.end()) {
      value = it->second;
    }
  }
  logging::Notice("Cloud managed status :", value);
  if (value == "true") {
    logging::Notice("Cloud Connect to Velmora is Enabled");
    if (s.configFile->IsCloudConnectEnabled()) {
      logging::Notice("Cloud Connect already enabled, do nothing");
      return common::Error("Cloud Connect already enabled");
    }
    s.configFile->SetCloudConnectStatus(true);
    return std::string(conn::CreateCloudConnection);
  }
  if (value == "false") {
    logging::Warning("Cloud Connect to Velmora is disabled");
    if (!s.configFile->IsCloudConnectEnabled()) {
      logging::Warning("Cloud Connect already disabled, not doing anything");
      return common::Error("Cloud Connect already disabled");
    }
    // The tunnel goes first, while the cloud connection has not yet been told to disconnect.
    if (s.closeOpenTunnel) {
      s.closeOpenTunnel();
    }
    // Over the still open connection only: the service learns why the device goes quiet.
    // With no connection there is nobody to tell, and waiting for one would hold the file
    // watch (and switching off) until the service came back.
    if (s.connection->SendIfConnected(
            msg::NewNotify(msg::MessageType::DeactivateAgent, s.system->GetSerialNumber(), {}))) {
      std::this_thread::sleep_for(s.deactivationPause);
    } else {
      logging::Warning("No cloud connection, DeactivateAgent not sent");
    }
    s.connection->ConnectionState({"disconnected"});
    s.configFile->SetCloudConnectStatus(false);
    return std::string(conn::DisconnectCloudConnection);
  }
  return std::string();
}

std::function<common::Error()> handleCloudConnectChange(const CloudSwitch& s) {
  // The copy of s shares ownership of its objects, so the reaction stays usable after the caller's
  // struct is gone.
  auto reaction = [s]() -> common::Error {
    auto command = verifyConnectCondition(s);
    if (!command) {
      logging::Error("Error: ", command.error());
      return command.error();
    }
    if (*command == conn::CreateCloudConnection || *command == conn::DisconnectCloudConnection) {
      logging::Debug("Sending info to conn and stats as ", *command);
      handOn(s, *command);
    }
    return {};
  };

  s.configFile->AddEventHandler([reaction](cfg::FileEventType type) {
    if (type == cfg::FileEventType::Modified) {
      (void)reaction();
    }
  });

  // Only a connect result is handed on here; an error is logged, and the reaction is still
  // returned.
  auto command = verifyConnectCondition(s);
  logging::Notice("verifyConnectCondition string is: ", command ? *command : "");
  if (!command) {
    logging::Error("Error while verifying connect condition, err: ", command.error());
  } else if (*command == conn::CreateCloudConnection) {
    handOn(s, *command);
    logging::Debug("Send info to conn package and stats: ", *command);
  }
  return reaction;
}

}  // namespace agent
