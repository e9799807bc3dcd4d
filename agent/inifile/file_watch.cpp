#include "inifile/file_watch.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "common/files.hpp"

namespace inifile {
namespace {

constexpr std::uint32_t kWritten = IN_MODIFY | IN_CLOSE_WRITE;
// The name may no longer refer to the watched file: its links changed, it moved or it is gone.
constexpr std::uint32_t kRelinked = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED;
constexpr std::uint32_t kMask = kWritten | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

// How long a writer that keeps the file open must stay quiet before its writes count.
constexpr int kSettleMs = 500;

common::Error systemError(const std::string& what, int err) {
  return common::Error(what + ": " + common::ErrnoText(err));
}

}  // namespace

common::Result<std::unique_ptr<FileWatch>> FileWatch::Open(const std::string& fileName) {
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    return systemError("inotify_init1", errno);
  }
  const int wd = inotify_add_watch(fd, fileName.c_str(), kMask);
  if (wd < 0) {
    const int err = errno;
    close(fd);
    return systemError("inotify_add_watch " + fileName, err);
  }
  const int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    const int err = errno;
    close(fd);
    return systemError("eventfd", err);
  }
  return std::unique_ptr<FileWatch>(new FileWatch(fileName, fd, wd, stopFd));
}

FileWatch::FileWatch(std::string fileName, int fd, int wd, int stopFd)
    : fileName_(std::move(fileName)), fd_(fd), wd_(wd), stopFd_(stopFd) {}

FileWatch::~FileWatch() {
  close(fd_);
  close(stopFd_);
}

void FileWatch::Stop() {
  const std::uint64_t one = 1;
  (void)!write(stopFd_, &one, sizeof one);
}

common::Error FileWatch::Wait() {
  bool modified = false;  // written, but the writer has not closed the file yet
  for (;;) {
    pollfd ready[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const int n = poll(ready, 2, modified ? kSettleMs : -1);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return systemError("poll inotify", errno);
    }
    if (ready[1].revents != 0) {
      return common::Error("watch of " + fileName_ + " stopped");
    }
    if (n == 0) {
      return {};
    }
    // Large enough for several events; a watch on a file gets no names with its events.
    alignas(inotify_event) char buf[4096];
    const ssize_t got = read(fd_, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      return systemError("read inotify", errno);
    }
    bool closed = false;
    bool relinked = false;
    bool removed = false;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      at += static_cast<ssize_t>(sizeof ev + ev.len);
      if ((ev.mask & IN_Q_OVERFLOW) != 0) {
        // Events were lost: assume the worst.
        closed = relinked = true;
      } else if (ev.wd == wd_) {  // events of a watch already left behind do not count
        modified = modified || (ev.mask & IN_MODIFY) != 0;
        closed = closed || (ev.mask & IN_CLOSE_WRITE) != 0;
        relinked = relinked || (ev.mask & kRelinked) != 0;
        removed = removed || (ev.mask & IN_IGNORED) != 0;
      }
    }
    const bool replaced = relinked && follow();
    if (removed && !replaced) {
      // Nothing is left to watch; ending frees the inotify instance, of which there are few.
      return common::Error(fileName_ + " was removed");
    }
    if (closed || replaced) {
      return {};
    }
  }
}

bool FileWatch::follow() {
  // Adding a watch on the file already watched gives its descriptor back.
  const int wd = inotify_add_watch(fd_, fileName_.c_str(), kMask);
  if (wd < 0 || wd == wd_) {
    return false;
  }
  inotify_rm_watch(fd_, wd_);  // fails harmlessly when the old file is already gone
  wd_ = wd;
  return true;
}

}  // namespace inifile
