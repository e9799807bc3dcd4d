#include "sys/firmware_upgrade.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "common/device_path.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "common/thread.hpp"
#include "logging/logger.hpp"
#include "sys/fw_upgrade_utils.hpp"

namespace fw {
namespace {

namespace fs = std::filesystem;
using msg::MessageType;

// How a step is reported to the service.
enum currentState : int { kInProgress = 0, kFailed = 1, kRebooting = 2 };

struct responseState {
  int actionState;
  std::string_view actionStatus;
};

enum currentTask : int {
  kDownloading = 0,
  kDownloaded = 1,
  kDownloadError = 2,
  kDownloadFailed = 3,
  kMoving = 4,
  kMoved = 5,
  kMoveFailed = 6,
  kRebootingDevice = 7,
};

constexpr std::array<responseState, 8> kCurrentTasks = {{
    {kInProgress, "Downloading the new firmware file"},
    {kInProgress, "Successfully downloaded the firmware file "},
    {kFailed, "Error while downloading the firmware file"},
    {kFailed, "Unable to Download the file"},
    {kInProgress, "Moving the firmware file to correct location"},
    {kInProgress, "Firmware file moved Successfully"},
    {kFailed, "Failed to move the firmware file"},
    {kRebooting, "Rebooting the device"},
}};

// Removes the download's own directory with everything in it, whichever way the upgrade ends.
struct scratchDir {
  fs::path path;
  explicit scratchDir(fs::path p) : path(std::move(p)) {}
  scratchDir(const scratchDir&) = delete;
  scratchDir& operator=(const scratchDir&) = delete;
  ~scratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) {
      logging::Error("Failed to remove the download directory ", path.string(), ": ", ec.message());
    }
  }
};

// The longest pause between two tries of the download.
constexpr std::chrono::seconds kRetryPause{10};

// Whether the download stopped because a file reached `bound` bytes.
bool reachedBound(const fs::path& dir, std::int64_t bound) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sizeEc;
    const auto size = fs::file_size(it->path(), sizeEc);
    if (!sizeEc && size >= static_cast<std::uintmax_t>(bound)) {
      return true;
    }
  }
  return false;
}

// One upgrade at a time: two would delete and rename each other's files in the same working
// directory. Held from the start of an upgrade until it fails, or for good once the reboot
// that installs the image has started.
std::atomic<bool> upgradeRunning{false};

// The reboot after an upgrade, on a thread ("firmware") apart from the request. The thread of
// an earlier reboot is joined before the next one starts, and the last one at exit.
class rebootThread {
public:
  rebootThread() = default;
  ~rebootThread() { join(); }
  rebootThread(const rebootThread&) = delete;
  rebootThread& operator=(const rebootThread&) = delete;

  common::Error start(std::function<void()> fn) {
    const std::lock_guard lock(mu_);
    if (thread_.joinable()) {
      thread_.join();
    }
    auto started = common::StartThread("firmware", std::move(fn));
    if (!started) {
      return started.error();
    }
    thread_ = std::move(*started);
    return {};
  }

private:
  void join() {
    const std::lock_guard lock(mu_);
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  std::mutex mu_;
  std::thread thread_;
};

rebootThread& reboots() {
  static rebootThread r;
  return r;
}

class firmwareDetails {
public:
  firmwareDetails(const msg::Message& m, std::shared_ptr<sys::System> system, std::string url,
                  std::string fwVersion, std::string expectedMD5, std::int64_t fileSize,
                  const std::function<void(msg::Record)>& send, const DownloadLimits& limits)
      : m_(m),
        system_(std::move(system)),
        url_(std::move(url)),
        fwVersion_(std::move(fwVersion)),
        expectedMD5_(std::move(expectedMD5)),
        fileSize_(fileSize),
        send_(send),
        limits_(limits) {}

  void sendUpdate(const responseState& step) const {
    static constexpr std::array<std::string_view, 3> kStateText = {"IN_PROGRESS", "FAILED",
                                                                   "REBOOTING"};
    if (step.actionState < kInProgress || step.actionState > kRebooting) {
      logging::Error("Unknown action State");
      return;
    }
    msg::Payload data{{"actionState", kStateText[static_cast<std::size_t>(step.actionState)]},
                      {"actionStatus", step.actionStatus}};
    logging::Info("Sending response: ", nlohmann::json(data).dump());
    switch (step.actionState) {
    case kInProgress:
      send_(msg::NewPartial(m_, MessageType::FirmwareUpdateProgress, std::move(data)));
      break;
    case kFailed:
      send_(msg::NewError(m_, MessageType::FirmwareUpdateProgress, std::move(data)));
      break;
    default:
      send_(msg::NewResponse(m_, MessageType::FirmwareUpdateProgress, std::move(data)));
      break;
    }
  }
  void sendUpdate(currentTask task) const {
    sendUpdate(kCurrentTasks[static_cast<std::size_t>(task)]);
  }

  // The FAILED step of a download that failed, if any. It goes out last, once the download's
  // directory is gone and the upgrade slot is free again: a service that sends the next
  // request on seeing it must find the agent ready.
  void reportFailure() const {
    if (failedStep_) {
      sendUpdate(*failedStep_);
    }
  }

  common::Error downloadUrl() const {
    logging::Info("Downloading from url:", loggableUrl(url_));
    sendUpdate(kDownloading);

    std::error_code ec;
    const fs::path dir = fs::current_path(ec);
    if (ec) {
      common::Error err("Failed to get the working directory: " + ec.message());
      logging::Error(err);
      return failWith(kDownloadFailed, err);
    }
    // Refused before anything in the working directory is touched (an empty URL fails below,
    // when the file name is taken from it).
    if (auto problem = urlProblem(url_); !url_.empty() && !problem.empty()) {
      common::Error err("Refusing to download the firmware: " + problem);
      logging::Error(err);
      return failWith(kDownloadError, err);
    }
    // No file can have a negative size: the size check afterwards could only fail, and no
    // bound could be put on the download meanwhile.
    if (fileSize_ < -1) {
      common::Error err("Refusing to download the firmware: the declared size " +
                        std::to_string(fileSize_) + " is not a size");
      logging::Error(err);
      return failWith(kDownloadError, err);
    }
    // The early failures end with a FAILED step too, so that the service never waits for
    // an upgrade that has stopped.
    if (auto err = removeOldFirmwareImage(dir.string())) {
      return failWith(kDownloadFailed, err);
    }
    auto fileName = getFileName(url_);
    if (!fileName) {
      common::Error err("Failed to get the fileName err: " + fileName.error().text());
      logging::Error(err);
      return failWith(kDownloadFailed, err);
    }

    // Checked once the old images are gone: the space they held counts.
    auto bound = downloadBound(dir);
    if (!bound) {
      logging::Error(bound.error());
      return failWith(kDownloadFailed, bound.error());
    }

    // wget names the file itself (after the URL, or "index.html", or with ".1" appended when
    // the name is taken), so it downloads into a directory of its own: whatever it leaves
    // there, an image or not, whole or cut short, goes with the directory.
    std::string scratchPattern = (dir / ".fwdownload.XXXXXX").string();
    if (::mkdtemp(scratchPattern.data()) == nullptr) {
      const common::Error err = common::PathError("mkdtemp", scratchPattern, errno);
      logging::Error("Error while downloading the file -", err);
      return failWith(kDownloadError, err);
    }
    const fs::path scratch = scratchPattern;
    const scratchDir cleanup(scratch);

    // On a cellular link the server is out of reach now and then: refused connections, failed
    // name lookups and broken transfers are all tried again, after pauses growing by a second
    // up to kRetryPause, with no count of tries (the time limit ends it). A broken transfer
    // resumes with a range request; a server that ignores the range sends the whole file,
    // which wget then writes from its start. Not found and the like still end it at once.
    // Without -c: the directory is new, so a partial file is only ever this run's own.
    // --no-hsts: the image is the only file wget writes, and so the only one the bound hits.
    // "--": the URL is the service's text and must never be read as an option.
    common::CommandOptions options{.workingDir = scratch.string()};
    options.timeout = limits_.timeLimit;
    options.fileSizeLimit = *bound;
    const common::CommandResult run = common::RunCommand(
        {common::DevicePath(kWgetPath), "-T", std::to_string(limits_.readTimeout.count()),
         "--tries=0", "--retry-connrefused", "--retry-on-host-error",
         "--waitretry=" + std::to_string(kRetryPause.count()), "--no-hsts", "--", url_},
        options);
    if (run.error) {
      logging::Error("Error while downloading the file -", run.error);
      // wget ends with status 3, a write error, when the file reaches its bound.
      if (run.exitStatus == 3 && reachedBound(scratch, *bound)) {
        const common::Error err(
            fileSize_ >= 0 ? "Stopped the firmware download at its declared size of " +
                                 std::to_string(*bound) + " bytes: the server sent more"
                           : "Stopped the firmware download at " + std::to_string(*bound) +
                                 " bytes: the working directory has no more room to spare");
        logging::Error(err);
        return failWith(kDownloadError, err);
      }
      return failWith(kDownloadError, run.error);
    }
    logging::Notice("Finished downloading ");

    auto found = getExistingFwFiles(scratch.string());
    if (!found || found->empty()) {
      const common::Error err = found ? common::Error("File not Downloaded") : found.error();
      logging::Error("File failed to download -", err);
      return failWith(kDownloadFailed, err);
    }
    sendUpdate(kMoving);

    const std::string target = common::DevicePath(kFirmwareImagePath);
    bool moved = false;
    for (const auto& name : *found) {
      if (name != *fileName) {
        continue;
      }
      logging::Notice("Upgrading Firmware to image: ", name);
      logging::Infof("Moving the file (%s) to right location", name);
      const std::string from = (scratch / name).string();
      if (std::rename(from.c_str(), target.c_str()) != 0) {
        const common::Error err = common::PathError("rename", from, errno);
        logging::Error("Failed to move the file to right location:", err);
        return failWith(kMoveFailed, err);
      }
      // A name can match twice ("fw.img" and "fw.img.bak"); the file is gone after the first.
      moved = true;
      break;
    }
    if (!moved) {
      common::Error err("Right file not found on the device after download: ");
      logging::Error(err);
      return failWith(kMoveFailed, err);
    }
    sendUpdate(kMoved);

    if (auto err = verifyMd5AndSize(target)) {
      logging::Error("Error: ", err);
      // The device installs whatever lies there at its next restart, whoever restarts it.
      if (::unlink(target.c_str()) == 0) {
        logging::Notice("Removed the image that failed its check: ", target);
      } else {
        logging::Error("Failed to remove the image that failed its check: ",
                       common::PathError("remove", target, errno));
      }
      return failWith(kDownloadError, err);
    }
    sendUpdate(kDownloaded);
    return {};
  }

  common::Error verifyMd5AndSize(const std::string& filePath) const {
    return fw::verifyMd5AndSize(filePath, expectedMD5_, fileSize_);
  }

  const std::shared_ptr<sys::System>& system() const { return system_; }

private:
  // The most the download may write: its declared size, or without one what the working
  // directory's file system can spare; an error when that is less than the declared size.
  common::Result<std::int64_t> downloadBound(const fs::path& dir) const {
    auto free = freeSpace(dir.string());
    if (!free) {
      return common::Error("Failed to get the free space for the download: " + free.error().text());
    }
    const std::int64_t room = downloadRoom(*free);
    if (fileSize_ > room) {
      return common::Error(
          "Not enough free space for the firmware download: " + std::to_string(fileSize_) +
          " bytes declared, " + std::to_string(room) + " of the " + std::to_string(*free) +
          " bytes free in " + dir.string() + " may be used");
    }
    if (fileSize_ == -1 && room == 0) {
      return common::Error("No free space for the firmware download: " + std::to_string(*free) +
                           " bytes free in " + dir.string() + ", all of them to be kept free");
    }
    return fileSize_ >= 0 ? fileSize_ : room;
  }

  const msg::Message& m_;
  std::shared_ptr<sys::System> system_;
  std::string url_;
  std::string fwVersion_;
  std::string expectedMD5_;
  std::int64_t fileSize_;
  common::Error failWith(currentTask step, common::Error err) const {
    failedStep_ = step;
    return err;
  }

  const std::function<void(msg::Record)>& send_;
  DownloadLimits limits_;
  mutable std::optional<currentTask> failedStep_;
};

}  // namespace

void HandleFirmwareUpgradeRequest(const std::function<void(msg::Record)>& send,
                                  std::shared_ptr<sys::System> system, const msg::Message& request,
                                  const DownloadLimits& limits) {
  const auto url = msg::TextOf(request.Data, "downloadUrl");
  if (!url) {
    logging::Error("Failed to retreive url");
    return;
  }
  auto version = msg::TextOf(request.Data, "desiredFirmwareVersion");
  if (!version) {
    logging::Info("firmwareVersion is not available in message");
  }
  auto md5 = msg::TextOf(request.Data, "downloadMD5");
  if (!md5) {
    logging::Info("md5 is not available in message");
  }
  const auto sizeText = msg::TextOf(request.Data, "downloadSize");
  if (!sizeText) {
    logging::Info("fileSize is not available in message");
  }
  logging::Infof("Received firmware update request, url: %s,newVersion: %s md5: %v, fileSize: %v",
                 loggableUrl(*url), version.value_or(""), md5.value_or(""), sizeText.value_or(""));

  const firmwareDetails details(request, std::move(system), *url, version.value_or(""),
                                md5.value_or(""), sizeText ? parseDownloadSize(*sizeText) : -1,
                                send, limits);
  bool idle = false;
  if (!upgradeRunning.compare_exchange_strong(idle, true)) {
    logging::Errorf("A firmware upgrade is already running, request %s refused", request.RequestId);
    details.sendUpdate(kDownloadError);
    return;
  }
  if (auto err = details.downloadUrl()) {
    logging::Error("Fail to download ", err);
    upgradeRunning = false;
    details.reportFailure();
    return;
  }

  details.sendUpdate(kRebootingDevice);
  const common::Error started = reboots().start([system = details.system()] {
    // With no reboot the image waits for the next restart; another request may replace it.
    if (system->Reboot()) {
      upgradeRunning = false;
    }
  });
  if (started) {
    logging::Errorf("Failed to start the reboot: %v", started);
    upgradeRunning = false;
  }
}

}  // namespace fw
