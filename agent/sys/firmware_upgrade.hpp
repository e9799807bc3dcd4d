#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "msg/message.hpp"
#include "sys/system.hpp"

namespace fw {

// How long a download may take. A peer (or a middlebox) that stops sending would otherwise
// hold the one upgrade slot for hours.
struct DownloadLimits {
  std::chrono::seconds readTimeout{60};  // no data for this long ends the download
  std::chrono::seconds timeLimit{1800};  // the whole download, however slow
};

// Runs one "UpdateFirmware" request to its end in the calling task: downloads the image named
// by "downloadUrl" into the agent's working directory, moves it to where the device installs
// firmware from, checks its digest and size, reports each step as "FirmwareUpdateProgress"
// through `send` and, once the image is in place, reboots the device through `system`.
// While one upgrade runs (and after one has started the reboot) further requests are refused.
// The download lands in a directory of its own inside the working directory, removed
// afterwards, so that files which are no image never pile up there.
void HandleFirmwareUpgradeRequest(const std::function<void(msg::Record)>& send,
                                  std::shared_ptr<sys::System> system, const msg::Message& request,
                                  const DownloadLimits& limits = {});

}  // namespace fw
