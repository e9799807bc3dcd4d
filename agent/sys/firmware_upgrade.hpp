#pragma once

#include <functional>
#include <memory>

#include "msg/message.hpp"
#include "sys/system.hpp"

namespace fw {

// Runs one "UpdateFirmware" request to its end in the calling task: downloads the image named
// by "downloadUrl" into the agent's working directory, moves it to where the device installs
// firmware from, checks its digest and size, reports each step as "FirmwareUpdateProgress"
// through `send` and, once the image is in place, reboots the device through `system`.
// While one upgrade runs (and after one has started the reboot) further requests are refused.
void HandleFirmwareUpgradeRequest(const std::function<void(msg::Record)>& send,
                                  std::shared_ptr<sys::System> system, const msg::Message& request);

}  // namespace fw
