/*
 * Keeps a configuration in a main file and a private one, and reports changes to either through
 * callbacks. Reading lays the private values over the main ones; writing replaces the main file
 * first and puts it back if the private one fails. A watch thread gathers file events by name and
 * hands their types to the handlers once the files have been quiet. Separate locks guard the
 * pending events, the handler list and the starting and stopping, so that a handler may register
 * another one or stop the watch from within its own call.
 */
#include "cfg/config_file.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.hpp"
#include "common/files.hpp"
#include "common/thread.hpp"
#include "logging/logger.hpp"

namespace cfg {
namespace {

// Events are handled once the files have been left alone this long, so that a writer's
// burst of changes is reported once, after its last one.
constexpr std::chrono::seconds kQuietPeriod{1};

// Replace and Restore are tied by the backup's name, the path plus ".bak": what one leaves there
// the other reads.
class systemFileOps final : public FileOps {
public:
  common::Error Replace(const std::string& path, std::string_view text) override {
    common::AtomicFile file;
    if (auto err = file.Create(path, modeOf(path))) {
      return err;
    }
    return file.CommitKeepingBackup(text, path + ".bak");
  }

  common::Error Restore(const std::string& path) override {
    const std::string backup = path + ".bak";
    auto text = common::ReadFile(backup);
    if (!text) {
      return text.error();
    }
    common::AtomicFile file;
    // The mode is taken from the backup, since the file at path may be the replacement that is
    // being undone.
    if (auto err = file.Create(path, modeOf(backup))) {
      return err;
    }
    return file.Commit(*text);
  }

private:
  // A new file keeps the permission bits of the one it replaces: "private.cfg" must not
  // become readable to more users than before.
  static mode_t modeOf(const std::string& path) {
    // The mask drops the file type: a regular file's 0100600 becomes 0600. If stat fails, as for a
    // file not there yet, 0666 is used.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0666;
  }
};

bool isReadable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    logging::Errorf("Unable to stat file %s: %v", path, common::PathError("stat", path, errno));
    return false;
  }
  // stat succeeds without read permission on the file itself, so only opening it shows that this
  // process may read it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    logging::Errorf("Unable to open file %s: %v", path, common::PathError("open", path, errno));
    return false;
  }
  ::close(fd);
  return true;
}

class configFile final : public ConfigFile {
public:
  // pathPrivate_ is computed from the member path_, so path_ has to stay declared before it.
  configFile(std::string path, std::shared_ptr<FileOps> ops)
      : path_(std::move(path)), pathPrivate_(getPathPrivate(path_)), ops_(std::move(ops)) {}

  // The watch threads use this object through a plain pointer, so the current one and the retired
  // ones must all have ended before the members go.
  ~configFile() override {
    StopWatch();
    const std::lock_guard lock(watchLock_);
    for (auto& t : retired_) {
      t.join();
    }
  }

  void AddEventHandler(FileEventCallback callback) override {
    const std::lock_guard lock(handlersLock_);
    eventHandlers_.push_back(std::move(callback));
  }

  bool IsCloudConnectEnabled() const override { return cloudEnabled_.load(); }
  void SetCloudConnectStatus(bool enabled) override { cloudEnabled_.store(enabled); }

  common::Result<Configuration> Read() override {
    auto config = parseFile(path_);
    if (!config) {
      return config;
    }
    auto privateConfig = parseFile(pathPrivate_);
    if (!privateConfig) {
      return privateConfig;
    }
    // Both files must parse; there is no result from the main file alone.
    overlay(*config, *privateConfig);
    return config;
  }

  common::Error Write(const Configuration& config) override {
    // Both texts are generated before a file is touched, so a configuration that cannot be written
    // out changes nothing on disk.
    auto text = generate(config);
    if (!text) {
      return text.error();
    }
    if (auto err = ops_->Replace(path_, text->cfg)) {
      return err;
    }
    if (auto err = ops_->Replace(pathPrivate_, text->privateCfg)) {
      // The pair must match: the main file goes back to what it was.
      if (auto restoreErr = ops_->Restore(path_)) {
        logging::Errorf("Failed to restore %s from its backup: %v", path_, restoreErr);
      } else {
        logging::Noticef("Restored %s from its backup", path_);
      }
      return err;
    }
    return {};
  }

  void StartWatch() override {
    const std::lock_guard lock(watchLock_);
    // watcher_ and thread_ are set and cleared together under the lock. An empty watcher_ thus
    // means that thread_ holds no running thread, which assigning to it below requires.
    if (watcher_) {
      return;
    }
    auto watcher = fileWatcher::open();
    if (!watcher) {
      logging::Error(watcher.error());
      return;
    }
    logging::Infof("Watching files: %s, %s", path_, pathPrivate_);
    std::shared_ptr<fileWatcher> w = std::move(*watcher);
    // Both files lie in one directory, so the private file fails only when the main does.
    if (auto err = w->add(path_)) {
      logging::Error(err);
    } else if (auto err2 = w->add(pathPrivate_)) {
      logging::Error(err2);
    }
    // The thread holds its own share of the watcher, which therefore outlives a StopWatch that
    // clears the member. A failed add is only logged and does not keep the thread from starting.
    auto started = common::StartThread("cfg-watch", [this, w] { watchLoop(*w); });
    if (!started) {
      logging::Errorf("Failed to start the file watch: %v", started.error());
      return;
    }
    thread_ = std::move(*started);
    watcher_ = w;
  }

  void StopWatch() override {
    std::shared_ptr<fileWatcher> watcher;
    std::thread thread;
    {
      const std::lock_guard lock(watchLock_);
      watcher = std::move(watcher_);
      thread = std::move(thread_);
      if (watcher && thread.get_id() == std::this_thread::get_id()) {
        // A callback stops its own watch: the thread ends after the callback returns.
        watcher->stop();
        retired_.push_back(std::move(thread));
        return;
      }
    }
    // Joined without watchLock_: a callback running on that thread may itself call StopWatch or
    // StartWatch, and would wait forever for a lock held by the joining thread.
    if (watcher) {
      watcher->stop();
      thread.join();
    }
  }

private:
  void watchLoop(fileWatcher& watcher) {
    for (;;) {
      // The deadline is set anew on each pass, so every event postpones the processing. With
      // events at 0 s and 0.6 s, the handlers run at about 1.6 s.
      auto wake = watcher.wait(std::chrono::steady_clock::now() + kQuietPeriod);
      switch (wake.kind) {
      case fileWatcher::Wakeup::Kind::Stopped: logging::Info("Stopping file watch"); return;
      case fileWatcher::Wakeup::Kind::Timeout: processEvents(); break;
      case fileWatcher::Wakeup::Kind::Events:
      // An error may come along with events, so both are dealt with, and the loop goes on; only
      // Stopped ends it.
      case fileWatcher::Wakeup::Kind::Error:
        for (auto& event : wake.events) {
          logging::Info("Received file watch event: ", event.String());
          storeEvent(std::move(event));
        }
        if (wake.error) {
          logging::Infof("error: %v from file watcher: %s, %s", wake.error, path_, pathPrivate_);
        }
        break;
      }
    }
  }

  void storeEvent(FileEvent event) {
    const std::lock_guard lock(eventsLock_);
    // The key is copied because the event is moved in the next statement. A later event for the
    // same file replaces the earlier one, so three changes to one file leave one entry.
    std::string name = event.name;
    eventsMap_.insert_or_assign(std::move(name), std::move(event));
    logging::Infof("%d pending events", eventsMap_.size());
  }

  void processEvents() {
    const std::lock_guard lock(eventsLock_);
    // The wait also times out when nothing has happened, so an empty map is the usual case.
    if (eventsMap_.empty()) {
      return;
    }
    logging::Infof("Processing %d events", eventsMap_.size());
    std::vector<FileEventCallback> handlers;
    {
      const std::lock_guard handlersLock(handlersLock_);
      // Works on a copy, so the list is unlocked while handlers run; one registered by a callback
      // is first called in the next round.
      handlers = eventHandlers_;
    }
    // Emptied before the first callback, so no event is handed out twice.
    const auto events = std::exchange(eventsMap_, {});
    for (const auto& [name, event] : events) {
      const auto type = eventType(event.ops);
      // An event whose operations map to no type is dropped without a call.
      if (!type) {
        continue;
      }
      switch (*type) {
      case FileEventType::Modified: logging::Notice("Modified file: ", name); break;
      case FileEventType::Created: logging::Info("Created file ", name); break;
      case FileEventType::Deleted: logging::Info("Deleted file: ", name); break;
      case FileEventType::Renamed: logging::Info("Renamed file:  ", name); break;
      }
      // Handlers learn the type but not the file: if both files changed, each handler is called
      // twice.
      dispatchEvent(handlers, *type);
    }
  }

  static void dispatchEvent(const std::vector<FileEventCallback>& handlers, FileEventType type) {
    for (const auto& handler : handlers) {
      handler(type);
    }
  }

  const std::string path_;
  const std::string pathPrivate_;
  const std::shared_ptr<FileOps> ops_;

  std::mutex eventsLock_;  // held while the callbacks run
  std::map<std::string, FileEvent> eventsMap_;

  // Apart from eventsLock_, so that a callback may register another one.
  std::mutex handlersLock_;
  std::vector<FileEventCallback> eventHandlers_;

  std::mutex watchLock_;
  std::shared_ptr<fileWatcher> watcher_;
  std::thread thread_;
  std::vector<std::thread> retired_;  // stopped by their own callbacks, joined at the end

  // Atomic, so that it can be read and set from any thread without one of the locks.
  std::atomic<bool> cloudEnabled_{false};
};

}  // namespace

std::shared_ptr<FileOps> SystemFileOps() {
  return std::make_shared<systemFileOps>();
}

// Checks both files up front, so a missing private file is an error too. Their contents are not
// parsed until Read.
common::Result<std::shared_ptr<ConfigFile>> NewConfigFile(const std::string& path,
                                                          std::shared_ptr<FileOps> ops) {
  const std::string pathPrivate = getPathPrivate(path);
  for (const auto& p : {path, pathPrivate}) {
    if (!isReadable(p)) {
      return common::Error("Failed to read file " + p);
    }
  }
  return std::shared_ptr<ConfigFile>(std::make_shared<configFile>(path, std::move(ops)));
}

}  // namespace cfg
