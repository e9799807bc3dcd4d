#include "main/msg_handler.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "logging/logger.hpp"

namespace agent {
namespace {

class msgHandler final : public MessageHandler {  // NOLINT(readability-identifier-naming)
public:
  msgHandler(std::shared_ptr<cfg::Config> config, std::shared_ptr<sys::System> system,
             std::shared_ptr<stats::Stats> statistics,
             std::shared_ptr<common::Channel<msg::Record>> send,
             std::shared_ptr<common::Channel<msg::Message>> receive, std::string tenantId)
      : config_(std::move(config)),
        system_(std::move(system)),
        statistics_(std::move(statistics)),
        send_(std::move(send)),
        receive_(std::move(receive)),
        tenantId_(std::move(tenantId)) {}

  msg::Record Register() override {
    const std::string serial = system_->GetSerialNumber();
    logging::Infof("Registering device %s", serial);
    msg::Payload attributes;
    for (const auto& [key, value] : system_->GetSystemInfoAsMap()) {
      std::visit([&, &k = key](const auto& v) { attributes[k] = v; }, value);
    }
    return msg::NewConnect(serial, std::move(attributes));
  }

  common::Error Start() override {
    logging::Info("Starting message handlers...");
    // A fixed set of tasks rather than one per message: a burst of requests then waits in the
    // incoming queue instead of costing a thread (and its stack) each. This task is one of them.
    std::vector<std::thread> workers;
    for (int i = 1; i < kMaxRunningRequests; ++i) {
      try {
        workers.emplace_back([this] { serve(); });
      } catch (const std::system_error& e) {
        logging::Errorf("Failed to start a message handler: %s; %d handle requests", e.what(), i);
        break;
      }
    }
    serve();
    for (auto& worker : workers) {
      worker.join();
    }
    const common::Error err("channel closed");
    logging::Errorf("Failed to read message: %v", err);
    return err;
  }

  void serve() {
    while (auto message = receive_->recv()) {
      try {
        handleMessage(*message);
      } catch (const std::exception& e) {
        // Out of memory or threads: this request is lost, the agent and its other requests
        // are not.
        logging::Errorf("Failed to handle request %s %s: %s", msg::String(message->Type),
                        message->RequestId, e.what());
        answerFailed(*message, e.what());
      }
    }
  }

  void handleMessage(const msg::Message& m) {
    using T = msg::MessageType;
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
    logging::Errorf("Received unknown message type: %s", msg::String(m.Type));
  }

private:
  void answerFailed(const msg::Message& request, const std::string& why) {
    using T = msg::MessageType;
    static constexpr std::pair<T, T> kReplyTypes[] = {
        {T::GetConfiguration, T::GetConfigurationResponse},
        {T::SetConfiguration, T::SetConfigurationResponse},
        {T::GetLogs, T::GetLogsResponse},
        {T::GetStats, T::StatsNotify},
        {T::OpenTunnel, T::OpenTunnelResponse},
        {T::CloseTunnel, T::CloseTunnelResponse},
        {T::SetActivation, T::SetActivationResponse},
        {T::UpdateFirmware, T::FirmwareUpdateProgress},
        {T::ExecuteRemoteCommand, T::ExecuteRemoteCommandResponse},
    };
    for (const auto& [type, reply] : kReplyTypes) {
      if (type == request.Type) {
        try {
          send_->send(msg::NewError(request, reply, msg::Payload{{"message", why}}));
        } catch (const std::exception&) {
          // Nothing more can be done for this request.
        }
        return;
      }
    }
  }

  std::shared_ptr<cfg::Config> config_;
  std::shared_ptr<sys::System> system_;
  std::shared_ptr<stats::Stats> statistics_;
  std::shared_ptr<common::Channel<msg::Record>> send_;
  std::shared_ptr<common::Channel<msg::Message>> receive_;
  std::string tenantId_;
};

}  // namespace

std::shared_ptr<MessageHandler> newMessageHandler(
    std::shared_ptr<cfg::Config> config, std::shared_ptr<sys::System> system,
    std::shared_ptr<stats::Stats> statistics, std::shared_ptr<common::Channel<msg::Record>> send,
    std::shared_ptr<common::Channel<msg::Message>> receive, std::string tenantId) {
  return std::make_shared<msgHandler>(std::move(config), std::move(system), std::move(statistics),
                                      std::move(send), std::move(receive), std::move(tenantId));
}

}  // namespace agent
