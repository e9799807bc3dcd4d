#include "sys/interface_state.hpp"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "common/files.hpp"
#include "logging/logger.hpp"

namespace sys {
namespace {

constexpr std::size_t kHeaderLen = 16;     // struct nlmsghdr, the same on every target
constexpr std::size_t kIfInfoLen = 16;     // struct ifinfomsg
constexpr std::size_t kIfInfoFlagsAt = 8;  // its flags word
constexpr std::uint32_t kGroups = 13;      // link (1), neighbour (4) and traffic control (8)
constexpr std::uint32_t kRunning = 0x40;

enum : std::uint16_t { kDone = 3, kNewLink = 16, kNewNeigh = 28, kDelNeigh = 29 };

// Netlink fields are in host byte order; memcpy reads them at any alignment.
template <typename T>
T readHost(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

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

common::Result<std::vector<NetlinkMessage>> parseNetlinkDatagram(const std::uint8_t* data,
                                                                 std::size_t size) {
  if (size < kHeaderLen) {
    return common::Error("Got short response from netlink");
  }
  std::vector<NetlinkMessage> messages;
  while (size >= kHeaderLen) {
    const std::uint32_t len = readHost<std::uint32_t>(data);
    if (len < kHeaderLen || len > size) {
      return common::Error("invalid argument");
    }
    NetlinkMessage m;
    m.Type = readHost<std::uint16_t>(data + 4);
    m.Flags = readHost<std::uint16_t>(data + 6);
    m.Seq = readHost<std::uint32_t>(data + 8);
    m.Pid = readHost<std::uint32_t>(data + 12);
    m.Data.assign(data + kHeaderLen, data + len);
    messages.push_back(std::move(m));
    const std::size_t aligned = (static_cast<std::size_t>(len) + 3) & ~std::size_t{3};
    const std::size_t step = aligned < size ? aligned : size;
    data += step;
    size -= step;
  }
  return messages;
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
  switch (m.Type) {
  case kNewLink: {
    if (m.Data.size() < kIfInfoLen) {
      return false;
    }
    // Any new-link message counts as a change; the running bit only picks the log line.
    if ((readHost<std::uint32_t>(m.Data.data() + kIfInfoFlagsAt) & kRunning) != 0) {
      logging::Notice("Interface state changed to running");
    } else {
      logging::Warning("Interface state changed to NOT running");
    }
    return true;
  }
  case kDone: logging::Debug("done Message received"); return false;
  case kNewNeigh:
  case kDelNeigh: return false;
  default: logging::Error("unknown header type"); return false;
  }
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
