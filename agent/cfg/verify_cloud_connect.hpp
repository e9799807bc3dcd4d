#pragma once

#include <functional>

#include "common/result.hpp"

namespace cfg {

// The reaction to a change of the cloud-connect switch. The entry sets it once it has the
// connection; the activation handler runs it after a deactivation has switched the cloud
// connection off in the configuration files. Safe from any thread.
class VerifyCloudConnect {
public:
  static void Set(std::function<common::Error()> reaction);
  // Runs the reaction (its own failures are its to log); false when none has been set.
  static bool Run();
};

}  // namespace cfg
