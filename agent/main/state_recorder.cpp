#include "main/state_recorder.hpp"

#include "logging/logger.hpp"

namespace agent {
namespace {

std::string listText(const std::vector<std::string>& states) {
  std::string out = "[";
  for (std::size_t i = 0; i < states.size(); ++i) {
    out += (i > 0 ? " " : "") + states[i];
  }
  return out + "]";
}

}  // namespace

void StateRecorder::operator()(const std::vector<std::string>& states) {
  logging::Debug("Got the state as: ", listText(states));
  if (states.empty()) {
    return;
  }
  std::lock_guard lock(mu_);
  if (connection_["state"] != states[0]) {
    connection_["state"] = states[0];
    if (auto err = api::UpdateConnectionInfo(connection_)) {
      logging::Error("Failed to record the connection state: ", err);
    }
  }
  if (states.size() == 2) {
    activation_["status"] = states[1];
    activation_["key"] = "";
    if (auto err = api::UpdateActivationInfo(activation_)) {
      logging::Error("Failed to record the activation state: ", err);
    }
  }
}

}  // namespace agent
