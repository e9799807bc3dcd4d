#include "sys/interface_state.hpp"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "common/files.hpp"
#include "logging/logger.hpp"

namespace sys {
namespace {

constexpr std::uint32_t kGroups = 13;  // link (1), neighbour (4) and traffic control (8)

common::Error sysError(const char* op, int err) {
  std::string text = common::ErrnoText(err);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return common::Error(std::string(op) + ": " + text);
}

[[noreturn]] void getNotification(netlinkSocket s,
                                  std::shared_ptr<common::Channel<NetlinkMessage>> queue) {
  bool failedBefore = false;
  while (true) {
    auto messages = receive(s);
    if (!messages) {
      logging::Error("Received netlink notification error: ", messages.error());
      // Retry at once, but do not spin on an error that will not go away.
      if (failedBefore) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      failedBefore = true;
      continue;
    }
    failedBefore = false;
    for (NetlinkMessage& m : *messages) {
      queue->send(std::move(m));
    }
  }
}

}  // namespace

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
  do {
    n = ::recv(s.fd, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return sysError("recvfrom", errno);
  }
  return parseNetlinkDatagram(buf.data(), static_cast<std::size_t>(n));
}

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

void monitorMessages(common::Channel<NetlinkMessage>& queue,
                     common::Channel<bool>& stateChangeChannel) {
  while (auto m = queue.recv()) {
    // Past half of notifyChannel nobody is keeping up; one waiting value already says enough.
    if (checkMessage(*m) && stateChangeChannel.size() < notifyChannel / 2) {
      stateChangeChannel.send(true);
    }
  }
  logging::Warning("Closed interface state monitor channel");
}

void monitorInterfaceState(common::Channel<bool>& stateChangeChannel) {
  auto s = getNetlinkSocket();
  if (!s) {
    logging::Error("Failed to get net link, err: ", s.error());
    return;
  }
  auto queue = std::make_shared<common::Channel<NetlinkMessage>>(receiveChannel);
  // The reader lives as long as the process, like the socket it owns.
  std::thread(getNotification, *s, queue).detach();
  monitorMessages(*queue, stateChangeChannel);
}

}  // namespace sys
