/*
 * Reports changes of single files by watching their directories through inotify. add() registers a
 * directory and the full path of a file in it; wait() then polls the inotify descriptor along with
 * an eventfd that stop() writes to. Raw events are turned back into full paths, filtered against
 * the added names and translated into operation flags, which eventType() reduces to one type.
 * Files are to be added before a thread waits, because the maps have no lock.
 */
#include "cfg/config_watch.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "common/files.hpp"
#include "logging/format.hpp"

namespace cfg {
namespace {

// IN_ONLYDIR makes adding the watch fail if the path isn't a directory.
constexpr std::uint32_t kDirMask =
    IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

common::Error systemError(const std::string& what, int err) {
  return common::Error(what + ": " + common::ErrnoText(err));
}

unsigned opsOf(std::uint32_t mask) {
  unsigned ops = 0;
  if ((mask & IN_CREATE) != 0) {
    ops |= kOpCreate;
  }
  if ((mask & IN_MODIFY) != 0) {
    ops |= kOpWrite;
  }
  if ((mask & IN_ATTRIB) != 0) {
    ops |= kOpAttrib;
  }
  if ((mask & IN_DELETE) != 0) {
    ops |= kOpRemove;
  }
  if ((mask & IN_MOVED_FROM) != 0) {
    ops |= kOpRename;
  }
  // Another file now carries the name: for its readers the content was written anew.
  if ((mask & IN_MOVED_TO) != 0) {
    ops |= kOpCreate | kOpWrite;
  }
  return ops;
}

}  // namespace

std::string FileEvent::String() const {
  static constexpr std::pair<unsigned, const char*> kNames[] = {
      {kOpCreate, "CREATE"}, {kOpWrite, "WRITE"},   {kOpRemove, "REMOVE"},
      {kOpRename, "RENAME"}, {kOpAttrib, "ATTRIB"},
  };
  std::string opText;
  for (const auto& [op, opName] : kNames) {
    if ((ops & op) != 0) {
      opText += opText.empty() ? "" : "|";
      opText += opName;
    }
  }
  return logging::Sprintf("%q: %s", name, opText);
}

// An event may carry several flags but gets one type, so the order decides: a file moved into
// place has create and write set and counts as Modified, while a bare create is Created.
std::optional<FileEventType> eventType(unsigned ops) {
  if ((ops & (kOpWrite | kOpAttrib)) != 0) {
    return FileEventType::Modified;
  }
  if ((ops & kOpCreate) != 0) {
    return FileEventType::Created;
  }
  if ((ops & kOpRemove) != 0) {
    return FileEventType::Deleted;
  }
  if ((ops & kOpRename) != 0) {
    return FileEventType::Renamed;
  }
  return std::nullopt;
}

common::Result<std::unique_ptr<fileWatcher>> fileWatcher::open() {
  // Non-blocking, so that a read with nothing to fetch returns EAGAIN and wait() goes back to
  // poll(), where it also sees a stop.
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    return systemError("inotify_init1", errno);
  }
  const int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    const int err = errno;
    ::close(fd);
    return systemError("eventfd", err);
  }
  return std::unique_ptr<fileWatcher>(new fileWatcher(fd, stopFd));
}

fileWatcher::fileWatcher(int inotifyFd, int stopFd) : fd_(inotifyFd), stopFd_(stopFd) {}

fileWatcher::~fileWatcher() {
  ::close(fd_);
  ::close(stopFd_);
}

common::Error fileWatcher::add(const std::string& path) {
  const auto slash = path.rfind('/');
  // Keeps the slash, so that prefix plus event name gives the path exactly as added: "/c/db.cfg"
  // gives "/c/", and "db.cfg" gives an empty prefix with "." as the watched directory.
  const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string dir = prefix.empty() ? "." : prefix;
  const int wd = inotify_add_watch(fd_, dir.c_str(), kDirMask);
  if (wd < 0) {
    return systemError("inotify_add_watch " + dir, errno);
  }
  dirs_[wd] = prefix;
  names_.insert(path);
  return {};
}

// The eventfd keeps its count until wait() reads it, so a stop sent before wait() begins isn't
// lost. Several stops before that read end just one wait().
void fileWatcher::stop() {
  const std::uint64_t one = 1;
  // Fails only when the counter would overflow, and then a stop is pending anyway.
  [[maybe_unused]] const ssize_t n = ::write(stopFd_, &one, sizeof one);
}

fileWatcher::Wakeup fileWatcher::wait(std::chrono::steady_clock::time_point deadline) {
  using std::chrono::milliseconds;
  for (;;) {
    // Worked out anew in each round, so interruptions and events of other files don't push the
    // deadline back.
    const auto left = deadline - std::chrono::steady_clock::now();
    // Rounded up, so that the wait never ends just before the deadline.
    const auto ms = std::max<milliseconds::rep>(0, std::chrono::ceil<milliseconds>(left).count());
    // poll() skips a negative descriptor, so after a failed read wait() still answers to stop()
    // and the deadline.
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {failed_ ? -1 : fd_, POLLIN, 0}};
    // The cap keeps the value within an int. A wait of 90 seconds polls for up to 60 and then goes
    // round again for the rest.
    const int n = ::poll(fds, 2, static_cast<int>(std::min<milliseconds::rep>(ms, 60'000)));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return {Wakeup::Kind::Error, {}, systemError("poll", errno)};
    }
    // Looked at before the events, so a stop wins when both are ready; unread events stay queued
    // in inotify. The read sets the counter back to zero, without which the next wait() would stop
    // at once.
    if ((fds[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = ::read(stopFd_, &count, sizeof count);
      return {Wakeup::Kind::Stopped, {}, {}};
    }
    if (fds[1].revents == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return {Wakeup::Kind::Timeout, {}, {}};
      }
      continue;
    }

    alignas(inotify_event) char buf[4096];
    const ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      // Polling a broken descriptor again would only spin.
      failed_ = true;
      return {Wakeup::Kind::Error, {}, systemError("read inotify", errno)};
    }
    Wakeup out{Wakeup::Kind::Events, {}, {}};
    // Events vary in size: a 16-byte header is followed by `len` bytes of name with its padding,
    // so with a `len` of 16 the next one starts 32 bytes on.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      const char* evName = buf + at + sizeof ev;
      at += static_cast<ssize_t>(sizeof ev + ev.len);
      // Has to come before the lookup, because an overflow event belongs to no watch and carries
      // -1 as its descriptor.
      if ((ev.mask & IN_Q_OVERFLOW) != 0) {
        out.error = common::Error("inotify event queue overflowed");
        continue;
      }
      const auto dir = dirs_.find(ev.wd);
      if (dir == dirs_.end()) {
        continue;
      }
      // The kernel has dropped the watch, for instance because the directory was deleted. This
      // event has no name, so it must be handled before nameless events are skipped.
      if ((ev.mask & IN_IGNORED) != 0) {
        out.error = common::Error("directory " + (dir->second.empty() ? "." : dir->second) +
                                  " is no longer watched");
        dirs_.erase(dir);
        continue;
      }
      // Without a name the event concerns the directory itself.
      if (ev.len == 0) {
        continue;
      }
      // The name is padded with null bytes, which must not get into the string compared with
      // `names_`.
      std::string name = dir->second + std::string(evName, strnlen(evName, ev.len));
      if (names_.count(name) == 0) {
        continue;  // another file of the directory
      }
      if (const unsigned ops = opsOf(ev.mask); ops != 0) {
        out.events.push_back({std::move(name), ops});
      }
    }
    // Events gathered in the same read go out with the error.
    if (out.error) {
      out.kind = Wakeup::Kind::Error;
    } else if (out.events.empty()) {
      continue;  // only events of other files
    }
    return out;
  }
}

}  // namespace cfg
