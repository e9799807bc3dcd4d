/*
 * Supplies a Config that carries out nothing: every request, whatever its kind, ends in one logged
 * error with its type and id, and no reply is sent, so the requester learns nothing from the
 * agent. It keeps no state.
 */
#include <string_view>

#include "cfg/handler.hpp"
#include "logging/logger.hpp"

namespace cfg {
namespace {

class UnavailableConfig final : public Config {
public:
  void Get(const msg::Message& request) override { refuse(request); }
  void Set(const msg::Message& request) override { refuse(request); }
  void HandleGetLogs(const msg::Message& request) override { refuse(request); }
  // The separate type is ignored; the log names the one inside the request.
  void HandleTunnelOperation(const msg::Message& request, msg::MessageType /*type*/) override {
    refuse(request);
  }
  void HandleKeyMessage(const msg::Message& request) override { refuse(request); }
  void HandleFirmwareUpgradeRequest(const msg::Message& request) override { refuse(request); }
  void HandleExecuteCommand(const msg::Message& request) override { refuse(request); }

private:
  static void refuse(const msg::Message& request) {
    logging::Errorf("%s %s is not available in this build", msg::String(request.Type),
                    request.RequestId);
  }
};

}  // namespace

std::shared_ptr<Config> NewUnavailableConfig() {
  return std::make_shared<UnavailableConfig>();
}

}  // namespace cfg
