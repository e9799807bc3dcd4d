#include "runtime/sockets.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "gateway/vuvivi.h"
#include "runtime/fatal.hpp"
#include "runtime/log.hpp"

char g_ENET_Name[16];
SocketEntry socketTable[kNumSockets];
fd_set m_rfds;
fd_set m_wfds;
fd_set m_efds;
int maxFd = -1;
int highestSocketIndex = 2;

namespace {

std::uint8_t recvBuffer[kMaxRecv];
// Connections to close once the pass has sent what its requests produced (by table index);
// the flag spares the scan in the passes (nearly all) that marked none.
std::uint8_t closeAfterPass[kNumSockets];
bool anyCloseAfterPass = false;

void freeEntry(SocketEntry& e) {
  std::memset(&e.address, 0, sizeof e.address);
  e.fd = -1;
  e.sendDone = 0;
  closeAfterPass[&e - socketTable] = 0;
}

int findEntry(std::int32_t fd, int first) {
  if (fd < 0) {
    return -1;
  }
  for (int i = first; i < kNumSockets; ++i) {
    if (socketTable[i].fd == fd) {
      return i;
    }
  }
  return -1;
}

void recomputeLimits() {
  highestSocketIndex = 2;
  for (int i = kNumSockets - 1; i >= kFirstTcpSocket; --i) {
    if (socketTable[i].fd >= 0) {
      highestSocketIndex = i;
      break;
    }
  }
  maxFd = -1;
  for (int i = 0; i <= highestSocketIndex; ++i) {
    if (socketTable[i].fd > maxFd) {
      maxFd = socketTable[i].fd;
    }
  }
}

void addToSets(int index) {
  const int fd = socketTable[index].fd;
  FD_SET(fd, &m_rfds);
  FD_SET(fd, &m_wfds);
  FD_SET(fd, &m_efds);
  if (index > highestSocketIndex) {
    highestSocketIndex = index;
  }
  if (fd > maxFd) {
    maxFd = fd;
  }
}

int tosOf(std::uint8_t dscp) {
  return (dscp & 0x3F) << 2;  // the ECN bits stay 0
}

// A socket not bound to the interface would serve every interface: the adapter ends instead.
void bindToDevice(int fd) {
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, g_ENET_Name,
                 static_cast<socklen_t>(std::strlen(g_ENET_Name))) < 0) {
    std::fprintf(stderr,
                 "zrm20eip: cannot bind to interface \"%s\": %s; set the served interface with "
                 "ZRM20EIP_INTERFACE (/etc/default/zrm20eip) or on the command line\n",
                 g_ENET_Name, std::strerror(errno));
    std::exit(1);
  }
}

sockaddr_in anyAddress(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  return a;
}

void openUdp(int index, std::uint16_t port, const char* routine) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    eips_fatal(routine, 0);
  }
  bindToDevice(fd);
  const sockaddr_in a = anyAddress(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) {
    eips_fatal(routine, 1);
  }
  socketTable[index].address = a;
  socketTable[index].fd = fd;
  addToSets(index);
}

int freeTcpEntry() {
  for (int i = kFirstTcpSocket; i < kNumSockets; ++i) {
    if (socketTable[i].fd < 0) {
      return i;
    }
  }
  return -1;
}

void acceptConnection(int listenFd) {
  const int index = freeTcpEntry();
  if (index < 0) {
    return;  // left in the backlog until a connection closes
  }
  SocketEntry& e = socketTable[index];
  socklen_t len = sizeof e.address;
  const int fd = accept(listenFd, reinterpret_cast<sockaddr*>(&e.address), &len);
  // Descriptor 0 is refused as the device always did; select cannot watch beyond its set.
  if (fd <= 0 || fd >= FD_SETSIZE) {
    if (fd >= 0) {
      close(fd);
    }
    freeEntry(e);
    return;
  }
  e.fd = fd;
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0) {
    eips_log(LOG_WARNING, "setsockopt SO_KEEPALIVE: %s", std::strerror(errno));
  }
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0) {
    eips_log(LOG_WARNING, "setsockopt TCP_NODELAY: %s", std::strerror(errno));
  }
  const int tos = tosOf(eips_dscpMarks.explicitMessaging);
  if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) < 0) {
    eips_log(LOG_WARNING, "setsockopt IP_TOS: %s", std::strerror(errno));
  }
  addToSets(index);
  eips_onAccept(fd);
}

// Reads what a readable UDP socket holds, up to a bound so that a flood on one socket cannot
// starve the others or the timers; every datagram counts as one event.
template <typename Deliver>
int drainUdp(int index, const fd_set& readable, Deliver deliver) {
  SocketEntry& e = socketTable[index];
  if (e.fd < 0 || !FD_ISSET(e.fd, &readable)) {
    return 0;
  }
  int events = 0;
  for (int i = 0; i < kMaxDatagramsPerPass; ++i) {
    socklen_t len = sizeof e.address;
    const ssize_t n = recvfrom(e.fd, recvBuffer, sizeof recvBuffer, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&e.address), &len);
    if (n < 0) {
      break;  // drained (or an error that the next pass sees again)
    }
    ++events;
    if (n > 0) {
      deliver(static_cast<std::uint32_t>(n));
    }
  }
  return events;
}

// Closes the connections whose last reference went during the pass, after their replies.
int closeMarked() {
  if (!anyCloseAfterPass) {
    return 0;
  }
  anyCloseAfterPass = false;
  int closed = 0;
  for (int i = kFirstTcpSocket; i < kNumSockets; ++i) {
    if (closeAfterPass[i] != 0) {
      closeAfterPass[i] = 0;
      if (socketTable[i].fd >= 0) {
        local_closeSocket(socketTable[i].fd);
        ++closed;
      }
    }
  }
  return closed;
}

// The DSCP goes with the datagram (IP_TOS ancillary data), so one socket can send each
// connection's datagrams with its own priority.
std::int16_t sendFrom(int index, std::uint32_t addrHost, std::uint16_t portNet,
                      const std::uint8_t* data, std::uint32_t len, std::uint8_t dscp) {
  SocketEntry& e = socketTable[index];
  if (e.fd < 0) {
    return -1;
  }
  e.address.sin_family = AF_INET;
  e.address.sin_port = portNet;
  e.address.sin_addr.s_addr = htonl(addrHost);
  iovec iov{const_cast<std::uint8_t*>(data), len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = &e.address;
  msg.msg_namelen = sizeof e.address;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_TOS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  const int tos = tosOf(dscp);
  std::memcpy(CMSG_DATA(c), &tos, sizeof tos);
  const ssize_t n = sendmsg(e.fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  return static_cast<std::int16_t>(n);
}

}  // namespace

void local_initSockets() {
  for (SocketEntry& e : socketTable) {
    freeEntry(e);
  }
  FD_ZERO(&m_rfds);
  FD_ZERO(&m_wfds);
  FD_ZERO(&m_efds);
  maxFd = -1;
  highestSocketIndex = 2;
  local_openUdpSocket();
  local_openUdpIOSocket();
  local_startTcpListen();
}

void local_openUdpSocket() {
  openUdp(kSocketUdpEncap, kEncapPort, "local_openUdpSocket");
}

void local_openUdpIOSocket() {
  openUdp(kSocketUdpIo, kIoPort, "local_openUdpIOSocket");
}

void local_startTcpListen() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    eips_fatal("local_startTcpListen", 0);
  }
  bindToDevice(fd);
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // A connection reset between select and accept must not stall the loop in accept.
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const sockaddr_in a = anyAddress(kEncapPort);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) {
    eips_fatal("local_startTcpListen", 1);
  }
  // Room for a whole table of simultaneous connects: when a line powers up every scanner and
  // HMI connects at once, and a SYN that finds the backlog full is dropped and retried by the
  // client only 1 s (then 3 s) later.
  if (listen(fd, kMaxTcpConnections) < 0) {
    eips_fatal("local_startTcpListen", 2);
  }
  socketTable[kSocketListener].address = a;
  socketTable[kSocketListener].fd = fd;
  addToSets(kSocketListener);
}

int local_pollSockets() {
  if (maxFd < 0) {
    return 0;
  }
  fd_set r = m_rfds;
  fd_set w = m_wfds;
  fd_set x = m_efds;
  timeval tv{0, 0};
  // Timer callbacks of this pass may have marked connections for closing.
  if (select(maxFd + 1, &r, &w, &x, &tv) <= 0) {
    return closeMarked();
  }
  int events = 0;

  const int listenFd = socketTable[kSocketListener].fd;
  // With every entry taken nothing can be handled: not an event, or the idle loop would spin.
  if (listenFd >= 0 && FD_ISSET(listenFd, &r) && freeTcpEntry() >= 0) {
    ++events;
    acceptConnection(listenFd);
  }

  events += drainUdp(kSocketUdpEncap, r, [](std::uint32_t n) {
    const sockaddr_in& from = socketTable[kSocketUdpEncap].address;
    eips_onUdpData(ntohl(from.sin_addr.s_addr), from.sin_port, recvBuffer, n);
  });
  events += drainUdp(kSocketUdpIo, r, [](std::uint32_t n) {
    eips_onIoData(ntohl(socketTable[kSocketUdpIo].address.sin_addr.s_addr), recvBuffer, n);
  });

  for (int i = kFirstTcpSocket; i <= highestSocketIndex && i < kNumSockets; ++i) {
    const int fd = socketTable[i].fd;
    if (fd < 0) {
      continue;
    }
    if (FD_ISSET(fd, &r)) {
      ++events;
      const ssize_t n = recv(fd, recvBuffer, sizeof recvBuffer, 0);
      if (n < 1) {
        local_closeSocket(fd);
      } else {
        eips_onTcpData(fd, recvBuffer, static_cast<std::uint32_t>(n));
      }
    }
    // Handling the data may have closed the connection.
    if (socketTable[i].fd == fd && FD_ISSET(fd, &w) && socketTable[i].sendDone == 1) {
      ++events;
      eips_onSendDone(fd);
      socketTable[i].sendDone = 0;
    }
  }
  return events + closeMarked();
}

int local_waitReadable(std::uint32_t timeoutUs) {
  if (maxFd < 0) {
    return 0;
  }
  fd_set r = m_rfds;
  const int listenFd = socketTable[kSocketListener].fd;
  if (listenFd >= 0 && freeTcpEntry() < 0) {
    FD_CLR(listenFd, &r);
  }
  timeval tv{static_cast<time_t>(timeoutUs / 1000000),
             static_cast<suseconds_t>(timeoutUs % 1000000)};
  return select(maxFd + 1, &r, nullptr, nullptr, &tv);
}

int local_sendTcp(std::int32_t fd, const std::uint8_t* data, std::uint32_t len) {
  const int index = findEntry(fd, kFirstTcpSocket);
  if (index < 0) {
    return -1;
  }
  // Never blocks: a peer that stops reading its replies loses the connection instead of
  // stalling the adapter. No SIGPIPE for a peer that has gone. A short send would leave half a
  // message in the stream, which the peer could only misread: the connection ends instead.
  const ssize_t n = send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0 || static_cast<std::uint32_t>(n) != len) {
    local_closeSocket(fd);
    return -1;
  }
  socketTable[index].sendDone = 1;
  return static_cast<int>(n);
}

std::int16_t local_sendUdp(std::uint32_t addrHost, std::uint16_t portNet, const std::uint8_t* data,
                           std::uint32_t len) {
  return sendFrom(kSocketUdpEncap, addrHost, portNet, data, len, eips_dscpMarks.explicitMessaging);
}

std::int16_t local_sendIoUdp(std::uint32_t addrHost, const std::uint8_t* data, std::uint32_t len,
                             std::uint8_t dscp) {
  return sendFrom(kSocketUdpIo, addrHost, htons(kIoPort), data, len, dscp);
}

void local_closeSocket(std::int32_t fd) {
  if (fd < 0) {
    return;
  }
  if (close(fd) == 0) {
    eips_onClose(fd);
  }
  if (fd < FD_SETSIZE) {
    FD_CLR(fd, &m_rfds);
    FD_CLR(fd, &m_wfds);
    FD_CLR(fd, &m_efds);
  }
  const int index = findEntry(fd, 0);
  if (index >= 0) {
    freeEntry(socketTable[index]);
  }
  recomputeLimits();
}

void local_closeAfterPass(std::int32_t fd) {
  const int index = findEntry(fd, kFirstTcpSocket);
  if (index >= 0) {
    closeAfterPass[index] = 1;
    anyCloseAfterPass = true;
  }
}

std::uint32_t local_peerAddress(std::int32_t fd) {
  const int index = findEntry(fd, 0);
  return index < 0 ? 0 : ntohl(socketTable[index].address.sin_addr.s_addr);
}

std::uint32_t local_localAddress() {
  unsigned char a[4] = {};
  if (getIPAddress(g_ENET_Name, a) != 0) {
    return 0;
  }
  return (static_cast<std::uint32_t>(a[0]) << 24) | (static_cast<std::uint32_t>(a[1]) << 16) |
         (static_cast<std::uint32_t>(a[2]) << 8) | a[3];
}

bool local_isOpen(std::int32_t fd) {
  return findEntry(fd, kFirstTcpSocket) >= 0;
}

void local_closeAllSockets() {
  eips_closeAllStreams();
  for (int i = kNumSockets - 1; i >= 0; --i) {
    if (socketTable[i].fd >= 0) {
      local_closeSocket(socketTable[i].fd);
    }
  }
}
