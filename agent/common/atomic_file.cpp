#include "common/atomic_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.hpp"

namespace common {
namespace {

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A name no other writer uses at the same time: the process id tells processes apart, the
// counter the writers within this process.
std::string temporaryName(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + base + ".tmp" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1));
}

}  // namespace

AtomicFile::~AtomicFile() {
  discard();
}

void AtomicFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!tempPath_.empty()) {
    ::unlink(tempPath_.c_str());
    tempPath_.clear();
  }
}

common::Error AtomicFile::Create(const std::string& path, mode_t mode) {
  discard();
  path_ = path;
  tempPath_ = temporaryName(path);
  // A file of that name can only be left over from a crashed process that had our pid.
  ::unlink(tempPath_.c_str());
  fd_ = ::open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd_ < 0) {
    const int err = errno;
    tempPath_.clear();
    return PathError("open", path_, err);
  }
  return {};
}

common::Error AtomicFile::Commit(std::string_view text) {
  if (auto err = writeAndClose(text)) {
    return err;
  }
  return replace();
}

common::Error AtomicFile::CommitKeepingBackup(std::string_view text,
                                              const std::string& backupPath) {
  if (auto err = writeAndClose(text)) {
    return err;
  }
  if (::unlink(backupPath.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    discard();
    return PathError("remove", backupPath, err);
  }
  if (::link(path_.c_str(), backupPath.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    discard();
    return PathError("link", backupPath, err);
  }
  return replace();
}

common::Error AtomicFile::writeAndClose(std::string_view text) {
  if (fd_ < 0) {
    return common::Error("write " + path_ + ": file not created");
  }
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      discard();
      return PathError("write", path_, err);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd_) != 0) {
    const int err = errno;
    discard();
    return PathError("write", path_, err);
  }
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) {
    const int err = errno;
    discard();
    return PathError("close", path_, err);
  }
  return {};
}

common::Error AtomicFile::replace() {
  if (::rename(tempPath_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    discard();
    return PathError("rename", path_, err);
  }
  tempPath_.clear();
  // The rename itself reaches storage only with the directory; where a file system cannot
  // sync a directory, the content is still whole either way.
  const int dirFd = ::open(directoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

}  // namespace common
