#pragma once

#include <string>
#include <string_view>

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

  // Opens the temporary file, permission bits 0666 before the process's umask.
  common::Error Create(const std::string& path);
  // Writes `text`, flushes it to storage and puts it in place of the file.
  common::Error Commit(std::string_view text);

private:
  void discard();

  std::string path_;
  std::string tempPath_;
  int fd_ = -1;
};

}  // namespace common
