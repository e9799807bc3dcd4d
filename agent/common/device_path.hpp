#pragma once

#include <string>
#include <string_view>

namespace common {

// Every absolute device path built into the agent goes through here, so that a sandbox can
// stand in for the device: with DEVICE_ROOT set, the path is placed under it. Paths given
// explicitly by the user are not passed through this.
std::string DevicePath(std::string_view path);

}  // namespace common
