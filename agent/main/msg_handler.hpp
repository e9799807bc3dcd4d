#pragma once

#include <memory>
#include <string>

#include "cfg/handler.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"
#include "msg/message.hpp"
#include "stats/stats.hpp"
#include "sys/system.hpp"

namespace agent {

// How many requests are handled at once. Each runs on one of this many dispatcher tasks; the
// rest wait in the connection's incoming queue (256), in the order they came.
inline constexpr int kMaxRunningRequests = 8;

// Takes the service's messages off the connection and hands each to its handler.
class MessageHandler {
public:
  virtual ~MessageHandler() = default;

  // Builds the registration record from the system information of this moment; the
  // connection writes it first on every established connection, so the service hears the
  // device first.
  virtual msg::Record Register() = 0;
  // Dispatches messages for the life of the process, at most kMaxRunningRequests at once.
  // Returns only if the incoming channel is closed, once the requests in hand are done.
  virtual common::Error Start() = 0;
};

// `send` and `receive` are the connection's channels, kept alive by the pointers. "Reboot"
// builds a system object of its own from the serial number and `tenantId`.
std::shared_ptr<MessageHandler> newMessageHandler(
    std::shared_ptr<cfg::Config> config, std::shared_ptr<sys::System> system,
    std::shared_ptr<stats::Stats> statistics, std::shared_ptr<common::Channel<msg::Record>> send,
    std::shared_ptr<common::Channel<msg::Message>> receive, std::string tenantId);

}  // namespace agent
