#pragma once

#include <memory>
#include <string>

#include "common/result.hpp"

namespace inifile {

// Follows one file by its name with inotify.
//
// A file rewritten in place is reported once its writer closes it (or, for a writer that
// keeps it open, once it has been quiet for a moment), so a reload does not catch it
// truncated and half written. A file replaced by rename, as editors and atomic writers do,
// is followed to the new file. A file deleted and not replaced by the time its removal is
// seen ends the watch.
class FileWatch {
public:
  static common::Result<std::unique_ptr<FileWatch>> Open(const std::string& fileName);

  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Blocks until the file has been written or replaced. An error means the watch has ended
  // (the file was removed, inotify failed, or Stop was called) and will report nothing more.
  common::Error Wait();

  // Makes the current or next Wait return an error; callable from any thread.
  void Stop();

private:
  FileWatch(std::string fileName, int fd, int wd, int stopFd);

  // Points the watch at whatever the name now refers to; true when that is another file.
  bool follow();

  std::string fileName_;
  int fd_;
  int wd_;
  int stopFd_;
};

}  // namespace inifile
