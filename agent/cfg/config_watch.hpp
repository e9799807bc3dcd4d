#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace cfg {

// What happened to a configuration file, as the change callbacks see it.
enum class FileEventType : int {
  Modified = 0,
  Created = 1,
  Deleted = 2,
  Renamed = 3,
};

using FileEventCallback = std::function<void(FileEventType)>;

// Operation flags of a change event.
enum FileOp : unsigned {
  kOpCreate = 1,
  kOpWrite = 2,
  kOpRemove = 4,
  kOpRename = 8,
  kOpAttrib = 16,
};

// A change of one watched file.
struct FileEvent {
  std::string name;  // the file's path, as it was added to the watcher
  unsigned ops = 0;  // FileOp flags

  // The quoted name, a colon and the operations: "/c/db.cfg": WRITE|ATTRIB
  std::string String() const;
};

// The type an event is reported as; none for an event without any of the flags.
std::optional<FileEventType> eventType(unsigned ops);

// Change events of a few files, read from inotify. The watch is on the files' directories
// and filtered by name, so that a file replaced by another one (renamed over it, as atomic
// writers do) stays watched: the replacement is reported as a create and a write.
class fileWatcher {
public:
  static common::Result<std::unique_ptr<fileWatcher>> open();
  ~fileWatcher();
  fileWatcher(const fileWatcher&) = delete;
  fileWatcher& operator=(const fileWatcher&) = delete;

  // Adds a file; its directory must exist. Not while another thread waits.
  common::Error add(const std::string& path);

  // Makes the current or next wait() return kStopped; callable from any thread.
  void stop();

  struct Wakeup {
    enum class Kind { Events, Timeout, Stopped, Error };
    Kind kind = Kind::Timeout;
    std::vector<FileEvent> events;  // Events, and Error when events came with the error
    common::Error error;            // Error
  };

  // Blocks until events come, the deadline passes, stop() is called or the watch fails.
  Wakeup wait(std::chrono::steady_clock::time_point deadline);

private:
  fileWatcher(int inotifyFd, int stopFd);

  int fd_;
  int stopFd_;
  bool failed_ = false;              // a read failed; the descriptor is no longer polled
  std::map<int, std::string> dirs_;  // watch descriptor → directory with a slash
  std::set<std::string> names_;      // full paths of the files watched
};

}  // namespace cfg
