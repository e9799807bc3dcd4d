#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cfg/config_text.hpp"
#include "cfg/config_watch.hpp"
#include "common/result.hpp"

namespace cfg {

// The device configuration files: the main file and "private.cfg" beside it, read and
// written as a pair, watched for changes by other programs, and the cloud-connect flag.
class ConfigFile {
public:
  virtual ~ConfigFile() = default;

  // Callbacks run one after the other on the watch thread, with the event lock held, once
  // a change has been followed by a quiet second. They may call Read.
  virtual void AddEventHandler(FileEventCallback callback) = 0;
  virtual bool IsCloudConnectEnabled() const = 0;
  // Both files, the private settings laid over the main ones; read anew on every call.
  virtual common::Result<Configuration> Read() = 0;
  virtual void SetCloudConnectStatus(bool enabled) = 0;
  // Watches both files until StopWatch; does nothing while a watch runs.
  virtual void StartWatch() = 0;
  // Ends the watch and waits for its thread (unless called from a callback). Pending events
  // stay for the next watch.
  virtual void StopWatch() = 0;
  // Replaces both files, each previous one kept with ".bak" after its name. On failure the
  // files keep their previous content and the error is given back.
  virtual common::Error Write(const Configuration& config) = 0;
};

// How Write puts a file's content in place; tests put failures in.
class FileOps {
public:
  virtual ~FileOps() = default;
  // Replaces `path` with `text` whole, the previous file kept as `path` + ".bak".
  virtual common::Error Replace(const std::string& path, std::string_view text) = 0;
  // Puts the content of `path` + ".bak" back in place of `path`, keeping the backup.
  virtual common::Error Restore(const std::string& path) = 0;
};

// The file system itself.
std::shared_ptr<FileOps> SystemFileOps();

// The store of the main file `path` (the `db` option, used as given). Both files must be
// readable: the first that is not gives "Failed to read file <path>".
common::Result<std::shared_ptr<ConfigFile>> NewConfigFile(
    const std::string& path, std::shared_ptr<FileOps> ops = SystemFileOps());

}  // namespace cfg
