#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "cfg/handler.hpp"
#include "msg/message.hpp"
#include "stats/stats.hpp"
#include "sys/system.hpp"

namespace agent {

// How many requests of a lane run at once, and how many may wait for them.
struct LaneLimits {
  std::size_t running;
  std::size_t waiting;
};
// Configuration, statistics and activation: answered at once whatever long work runs.
inline constexpr LaneLimits kQuickLane{4, 256};
// Remote commands, firmware, tunnels, logs and the reboot: minutes each at worst.
inline constexpr LaneLimits kLongLane{8, 128};

// Hands the service's messages to their handlers, in two bounded lanes.
class MessageHandler {
public:
  virtual ~MessageHandler() = default;

  // Builds the registration record from the system information of this moment; the
  // connection writes it first on every established connection, so the service hears the
  // device first.
  virtual msg::Record Register() = 0;
  // Queues a message in its lane and returns at once; the connection calls it for every
  // message it reads. A request whose lane is full is answered "Failed" at once.
  virtual void Submit(msg::Message message) = 0;
  // Takes no more requests and waits for the ones in hand.
  virtual void Stop() = 0;
};

// How records reach the service (the connection's Send).
using SendFn = std::function<bool(msg::Record)>;

// "Reboot" builds a system object of its own from the serial number and `tenantId`.
std::shared_ptr<MessageHandler> newMessageHandler(std::shared_ptr<cfg::Config> config,
                                                  std::shared_ptr<sys::System> system,
                                                  std::shared_ptr<stats::Stats> statistics,
                                                  SendFn send, std::string tenantId,
                                                  LaneLimits quick = kQuickLane,
                                                  LaneLimits slow = kLongLane);

}  // namespace agent
