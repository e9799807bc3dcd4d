#pragma once

#include <memory>

#include "msg/message.hpp"

namespace cfg {

// The handlers of the service's requests that concern the device's configuration, its
// activation, remote commands, tunnels and firmware. Each runs in the message's own task and
// sends its replies itself.
class Config {
public:
  virtual ~Config() = default;

  virtual void Get(const msg::Message& request) = 0;
  virtual void Set(const msg::Message& request) = 0;
  virtual void HandleGetLogs(const msg::Message& request) = 0;
  // "OpenTunnel" or "CloseTunnel", as `type` says.
  virtual void HandleTunnelOperation(const msg::Message& request, msg::MessageType type) = 0;
  virtual void HandleKeyMessage(const msg::Message& request) = 0;
  virtual void HandleFirmwareUpgradeRequest(const msg::Message& request) = 0;
  virtual void HandleExecuteCommand(const msg::Message& request) = 0;
};

// A handler for builds without these operations: each request is logged as an error and
// gets no reply.
std::shared_ptr<Config> NewUnavailableConfig();

}  // namespace cfg
