#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/agent_info.hpp"
#include "common/result.hpp"
#include "msg/message.hpp"
#include "tunnel/tunnel.hpp"

namespace cfg {

// What the tunnel requests need of the VPN bridge; tests put a script in its place.
class TunnelLibrary {
public:
  virtual ~TunnelLibrary() = default;
  virtual common::Error CreateTunnel(tunnel::Bridge& bridge) = 0;
  // Removes the cascade connection and stops the bridge.
  virtual common::Error Delete(const std::string& connName) = 0;
};

// The local VPN bridge.
std::shared_ptr<TunnelLibrary> NewBridgeTunnels();

// "OpenTunnel" and "CloseTunnel": queued and handled one at a time, in arrival order, by a
// worker thread ("tunnel-req") that starts when a request comes and ends once the queue is
// empty, so an idle agent has none; each request gets one reply, and the tunnel state is
// recorded in the agent information file for the device's pages.
class TunnelHandlers {
public:
  // Room for this many requests; a further sender waits.
  static constexpr std::size_t kQueueSize = 10;

  TunnelHandlers(std::shared_ptr<TunnelLibrary> library, std::function<void(msg::Record)> send);
  // Joins the worker once it has finished its request; requests still queued are dropped.
  ~TunnelHandlers();
  TunnelHandlers(const TunnelHandlers&) = delete;
  TunnelHandlers& operator=(const TunnelHandlers&) = delete;

  // Lets the worker start. The queue exists from construction, so requests that arrive
  // earlier wait in it.
  void InitTunnelHandler();
  // Queues the request ("OpenTunnel" or "CloseTunnel" as `type` says); waits while the queue
  // is full.
  void HandleTunnelOperation(const msg::Message& request, msg::MessageType type);
  // Removes the tunnel and gives the outcome as the reply text says it.
  std::string DisconnectTunnel(const std::string& name);

private:
  struct State;
  std::shared_ptr<State> state_;
};

// The "TunnelState" member of the agent information file, read anew; none when the file
// cannot be read.
std::optional<api::TextMap> GetTunnelState();

}  // namespace cfg
