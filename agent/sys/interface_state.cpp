/*
 * Watches the kernel's routing notifications on a thread of its own and offers `true` to a channel
 * for each link change. Start opens the socket and an eventfd, gives both to the monitor and
 * starts run, which loops through waitReadable, receive and signalChanges. Stop makes the eventfd
 * readable to wake the thread and then joins it. The destructor stops the thread before closing
 * the descriptors, so the loop never polls a closed one.
 */
#include "sys/interface_state.hpp"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/files.hpp"
#include "common/thread.hpp"
#include "logging/logger.hpp"

namespace sys {
namespace {

constexpr std::uint32_t kGroups = 13;  // link (1), neighbour (4) and traffic control (8)

common::Error sysError(const char* op, int err) {
  std::string text = common::ErrnoText(err);
  if (!text.empty()) {
    // Gives texts such as "bind: address already in use". The cast matters because tolower is
    // undefined for negative char values.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return common::Error(std::string(op) + ": " + text);
}

}  // namespace

// On success the descriptor belongs to the caller, who has to close it; on failure it is already
// closed.
common::Result<netlinkSocket> getNetlinkSocket() {
  netlinkSocket s;
  s.fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s.fd < 0) {
    return sysError("socket", errno);
  }
  s.lsa.nl_family = AF_NETLINK;
  s.lsa.nl_pid = 0;  // the kernel picks the port
  s.lsa.nl_groups = kGroups;
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&s.lsa), sizeof s.lsa) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(s.fd);
    return sysError("bind", err);
  }
  return s;
}

common::Result<std::vector<NetlinkMessage>> receive(const netlinkSocket& s) {
  static const std::size_t pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<std::uint8_t> buf(pageSize);
  ssize_t n;
  // A signal can interrupt the call before any data arrives, which is no error, so it is simply
  // repeated.
  do {
    n = ::recv(s.fd, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return sysError("recvfrom", errno);
  }
  return parseNetlinkDatagram(buf.data(), static_cast<std::size_t>(n));
}

// The result says whether the message should be passed on as a change; logging happens on the way.
bool checkMessage(const NetlinkMessage& m) {
  // Any new-link message counts as a change; the running bit only picks the log line.
  switch (classifyMessage(m)) {
  case LinkEvent::Running: logging::Notice("Interface state changed to running"); return true;
  case LinkEvent::NotRunning:
    logging::Warning("Interface state changed to NOT running");
    return true;
  case LinkEvent::Done: logging::Debug("done Message received"); return false;
  case LinkEvent::Ignored: return false;
  case LinkEvent::Unknown: logging::Error("unknown header type"); return false;
  }
  return false;
}

// The result of trySend is ignored, so a change the channel does not take is not offered again.
void signalChanges(const std::vector<NetlinkMessage>& messages, common::Channel<bool>& changes) {
  for (const NetlinkMessage& m : messages) {
    if (checkMessage(m)) {
      (void)changes.trySend(true);
    }
  }
}

common::Result<std::unique_ptr<InterfaceMonitor>> InterfaceMonitor::Start(
    std::shared_ptr<common::Channel<bool>> changes) {
  auto s = getNetlinkSocket();
  if (!s) {
    return s.error();
  }
  const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    const int err = errno;
    ::close(s->fd);
    return sysError("eventfd", err);
  }
  // From here on the monitor owns both descriptors, and the error path below must not close them
  // itself.
  std::unique_ptr<InterfaceMonitor> monitor(new InterfaceMonitor(*s, stopFd, std::move(changes)));
  // The raw pointer stays valid because returning the unique_ptr does not move the monitor itself,
  // and its destructor joins the thread first.
  auto started = common::StartThread("netlink", [m = monitor.get()] { m->run(); });
  if (!started) {
    return started.error();  // the monitor closes its descriptors
  }
  // The thread may already be running at this point, so run must not touch `thread_`.
  monitor->thread_ = std::move(*started);
  return monitor;
}

InterfaceMonitor::InterfaceMonitor(netlinkSocket s, int stopFd,
                                   std::shared_ptr<common::Channel<bool>> changes)
    : socket_(s), stopFd_(stopFd), changes_(std::move(changes)) {}

InterfaceMonitor::~InterfaceMonitor() {
  Stop();
  ::close(socket_.fd);
  ::close(stopFd_);
}

void InterfaceMonitor::Stop() {
  // Held during the join, so a second caller waits until the thread has ended and then finds
  // nothing to join. The thread itself never takes this lock.
  const std::lock_guard lock(mu_);
  if (!thread_.joinable()) {
    return;
  }
  // An eventfd takes an 8-byte value. Nobody reads it back, so the descriptor stays readable and
  // each later poll sees the stop request.
  const std::uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  thread_.join();
}

bool InterfaceMonitor::waitReadable() const {
  for (;;) {
    pollfd fds[2] = {{socket_.fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n > 0) {
      // A stop request wins over waiting messages, which are then left unread.
      return fds[1].revents == 0;
    }
    // An interrupted poll is repeated at once. After another error the wait for a stop request
    // also serves as a pause of up to 100 ms.
    if (errno != EINTR && stopAskedWithin(100)) {
      return false;
    }
  }
}

bool InterfaceMonitor::stopAskedWithin(int ms) const {
  pollfd fd{stopFd_, POLLIN, 0};
  // A failing poll returns -1 and counts as "not asked", so the caller goes on.
  return ::poll(&fd, 1, ms) > 0;
}

void InterfaceMonitor::run() {
  // The first failure after a success is retried without delay; further ones in a row are spaced
  // by up to 100 ms.
  bool failedBefore = false;
  while (waitReadable()) {
    auto messages = receive(socket_);
    if (!messages) {
      logging::Error("Received netlink notification error: ", messages.error());
      // Retry at once, but do not spin on an error that will not go away.
      if (failedBefore && stopAskedWithin(100)) {
        return;
      }
      failedBefore = true;
      continue;
    }
    failedBefore = false;
    signalChanges(*messages, *changes_);
  }
}

}  // namespace sys
