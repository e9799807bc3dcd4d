#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cfg/config_file.hpp"
#include "cfg/config_handler.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"
#include "conn/connection.hpp"
#include "stats/stats.hpp"
#include "sys/system.hpp"

namespace agent {

// Deletes the tunnel that the agent information file reports up, if any, and waits for it.
void CloseOpenTunnel(cfg::ConfigHandler& config);

// What the cloud-connect switch acts on.
struct CloudSwitch {
  std::shared_ptr<cfg::ConfigFile> configFile;
  std::shared_ptr<sys::System> system;
  std::shared_ptr<conn::Conn> connection;
  std::shared_ptr<stats::Stats> statistics;
  // Run before cloud management is switched off; none: no tunnel to close.
  std::function<void()> closeOpenTunnel;
  // Between "DeactivateAgent" and closing the connection, so the notice goes out first; not
  // taken when there is no connection to send it on.
  std::chrono::milliseconds deactivationPause{1000};
};

// Reads "agent/cloudmanaged" and flips the store's cloud-connect flag: "connect" when it
// turns on, "disconnect" (after closing a tunnel and telling the service, if connected) when
// it turns off,
// empty for any other value; an error when the configuration cannot be read or nothing
// changes.
common::Result<std::string> verifyConnectCondition(const CloudSwitch& s);

// Evaluates the switch once (handing "connect" to the connection and switching the statistics
// on when it reads "true"), registers the file-change callback with the store, and gives the
// change reaction, which the activation handler runs too.
std::function<common::Error()> handleCloudConnectChange(const CloudSwitch& s);

}  // namespace agent
