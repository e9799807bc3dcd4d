#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/result.hpp"

namespace common {

// Replaces a file as a whole through a temporary file in the same directory and a rename, so
// a crash or power loss leaves either the old content or the new, never a truncated file.
// Create() and Commit() fail separately because their callers report them differently; an
// uncommitted temporary file is removed.
class AtomicFile {
public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Opens the temporary file with permission bits `mode` before the process's umask.
  common::Error Create(const std::string& path, mode_t mode = 0666);
  // Writes `text`, flushes it to storage and puts it in place of the file.
  common::Error Commit(std::string_view text);
  // Like Commit, and the file replaced stays as `backupPath`: an earlier backup is removed and
  // the current file linked under that name just before the rename, so that at every moment
  // the file holds its old or its new content and the backup the old one. With no current
  // file there is no backup afterwards.
  common::Error CommitKeepingBackup(std::string_view text, const std::string& backupPath);

private:
  void discard();
  common::Error writeAndClose(std::string_view text);
  common::Error replace();

  std::string path_;
  std::string tempPath_;
  int fd_ = -1;
};

}  // namespace common
