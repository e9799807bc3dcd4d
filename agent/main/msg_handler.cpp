#include "main/msg_handler.hpp"

#include <exception>
#include <utility>

#include "common/lane.hpp"
#include "logging/logger.hpp"

namespace agent {

namespace {

// Every request the agent handles: its lane, and the reply type a refusal is sent as (none
// for the reboot, which is never answered).
struct Route {
  msg::MessageType type;
  bool slow;
  msg::MessageType reply;
};
using T = msg::MessageType;
constexpr T kNoReply{};
constexpr Route kRoutes[] = {
    {T::GetConfiguration, false, T::GetConfigurationResponse},
    {T::SetConfiguration, false, T::SetConfigurationResponse},
    {T::GetStats, false, T::StatsNotify},
    {T::SetActivation, false, T::SetActivationResponse},
    {T::GetLogs, true, T::GetLogsResponse},
    {T::OpenTunnel, true, T::OpenTunnelResponse},
    {T::CloseTunnel, true, T::CloseTunnelResponse},
    {T::UpdateFirmware, true, T::FirmwareUpdateProgress},
    {T::ExecuteRemoteCommand, true, T::ExecuteRemoteCommandResponse},
    {T::Reboot, true, kNoReply},
};

const Route* routeOf(T type) {
  for (const Route& r : kRoutes) {
    if (r.type == type) {
      return &r;
    }
  }
  return nullptr;
}

class msgHandler final : public MessageHandler {  // NOLINT(readability-identifier-naming)
public:
  msgHandler(std::shared_ptr<cfg::Config> config, std::shared_ptr<sys::System> system,
             std::shared_ptr<stats::Stats> statistics, SendFn send, std::string tenantId,
             LaneLimits quick, LaneLimits slow)
      : config_(std::move(config)),
        system_(std::move(system)),
        statistics_(std::move(statistics)),
        send_(std::move(send)),
        tenantId_(std::move(tenantId)),
        quick_("req-quick", quick.running, quick.waiting),
        long_("req-long", slow.running, slow.waiting) {}

  ~msgHandler() override { Stop(); }

  msg::Record Register() override {
    const std::string serial = system_->GetSerialNumber();
    logging::Infof("Registering device %s", serial);
    msg::Payload attributes;
    for (const auto& [key, value] : system_->GetSystemInfoAsMap()) {
      std::visit([&, &k = key](const auto& v) { attributes[k] = v; }, value);
    }
    return msg::NewConnect(serial, std::move(attributes));
  }

  void Submit(msg::Message message) override {
    const Route* route = routeOf(message.Type);
    if (route == nullptr) {
      logging::Errorf("Received unknown message type: %s", msg::String(message.Type));
      return;
    }
    common::Lane& lane = route->slow ? long_ : quick_;
    auto request = std::make_shared<msg::Message>(std::move(message));
    if (lane.TrySubmit([this, request] { serve(*request); })) {
      return;
    }
    // Refused at once rather than left unread: the link must go on being read, and the
    // service learns the device's state instead of waiting for a reply that never comes.
    logging::Warningf("Too busy for request %s %s: %d running, %d waiting; answered Failed",
                      msg::String(request->Type), request->RequestId, lane.Running(),
                      lane.Waiting());
    answerFailed(*request, "agent busy");
  }

  void Stop() override {
    quick_.Stop();
    long_.Stop();
  }

private:
  void serve(const msg::Message& message) {
    try {
      handleMessage(message);
    } catch (const std::exception& e) {
      // Out of memory or threads: this request is lost, the agent and its other requests
      // are not.
      logging::Errorf("Failed to handle request %s %s: %s", msg::String(message.Type),
                      message.RequestId, e.what());
      answerFailed(message, e.what());
    }
  }

  void handleMessage(const msg::Message& m) {
    logging::Noticef("Handling request %s %s", msg::String(m.Type), m.RequestId);
    switch (m.Type) {
    case T::GetConfiguration: config_->Get(m); return;
    case T::SetConfiguration: config_->Set(m); return;
    case T::GetLogs: config_->HandleGetLogs(m); return;
    case T::GetStats: statistics_->Send(m); return;
    case T::Reboot:
      // Its result is not looked at: the script logs its own failure, and a device that
      // reboots sends nothing more.
      (void)sys::NewSystem(system_->GetSerialNumber(), tenantId_, 0, 0)->Reboot();
      return;
    case T::OpenTunnel:
    case T::CloseTunnel: config_->HandleTunnelOperation(m, m.Type); return;
    case T::SetActivation: config_->HandleKeyMessage(m); return;
    case T::UpdateFirmware: config_->HandleFirmwareUpgradeRequest(m); return;
    case T::ExecuteRemoteCommand: config_->HandleExecuteCommand(m); return;
    default: break;
    }
  }

  void answerFailed(const msg::Message& request, const std::string& why) {
    const Route* route = routeOf(request.Type);
    if (route == nullptr || route->reply == kNoReply) {
      return;
    }
    try {
      (void)send_(msg::NewError(request, route->reply, msg::Payload{{"message", why}}));
    } catch (const std::exception&) {
      // Nothing more can be done for this request.
    }
  }

  std::shared_ptr<cfg::Config> config_;
  std::shared_ptr<sys::System> system_;
  std::shared_ptr<stats::Stats> statistics_;
  SendFn send_;
  std::string tenantId_;
  // Last: stopped (and their threads joined) before the handlers above go.
  common::Lane quick_;
  common::Lane long_;
};

}  // namespace

std::shared_ptr<MessageHandler> newMessageHandler(std::shared_ptr<cfg::Config> config,
                                                  std::shared_ptr<sys::System> system,
                                                  std::shared_ptr<stats::Stats> statistics,
                                                  SendFn send, std::string tenantId,
                                                  LaneLimits quick, LaneLimits slow) {
  return std::make_shared<msgHandler>(std::move(config), std::move(system), std::move(statistics),
                                      std::move(send), std::move(tenantId), quick, slow);
}

}  // namespace agent
