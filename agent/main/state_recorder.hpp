#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "api/agent_info.hpp"

namespace agent {

// Records the connection state (and, with a second text, the activation status) in the agent
// information file, writing only when the connection state changes. Safe to call from any
// task. The entry hands it to the connection as its state observer.
class StateRecorder {
public:
  void operator()(const std::vector<std::string>& states);

private:
  std::mutex mu_;
  api::TextMap connection_;  // "state"
  api::TextMap activation_;  // "status", "key"
};

}  // namespace agent
