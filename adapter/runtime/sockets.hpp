#pragma once

#include <cstdint>
#include <cstdio>

#include <netinet/in.h>
#include <sys/select.h>

// Who sent a message and how to answer it.
struct PeerContext {
  std::uint8_t transport;  // kTransportTcp or kTransportUdp
  std::int32_t fd;         // the TCP connection; -1 for UDP
  std::uint32_t peerAddr;  // UDP source address, host order; 0 for TCP
  std::uint16_t peerPort;  // UDP source port as received (network order); 0 for TCP
};
inline constexpr std::uint8_t kTransportTcp = 0;
inline constexpr std::uint8_t kTransportUdp = 1;

// The DSCP (0-63) that the adapter's traffic carries in its IP header: class 0/1 datagrams by
// their connection's priority, explicit messaging (TCP and UDP) its own. All 0 (unmarked) until a
// start-up step sets them; TCP connections take the explicit value when they are accepted.
struct DscpMarks {
  std::uint8_t urgent;
  std::uint8_t scheduled;
  std::uint8_t high;
  std::uint8_t low;
  std::uint8_t explicitMessaging;
};
extern DscpMarks eips_dscpMarks;

// The DSCP of a class 0/1 connection from its network connection parameters (priority bits
// 10-11: low, high, scheduled, urgent).
inline std::uint8_t eips_dscpOfParams(std::uint16_t networkParams) {
  switch ((networkParams >> 10) & 3) {
  case 0: return eips_dscpMarks.low;
  case 1: return eips_dscpMarks.high;
  case 2: return eips_dscpMarks.scheduled;
  default: return eips_dscpMarks.urgent;
  }
}

// Sends one whole message on a TCP connection in a single send.
int local_sendTcp(std::int32_t fd, const std::uint8_t* data, std::uint32_t len);
// One datagram from the UDP encapsulation socket; the sendto result truncated to 16 bits.
std::int16_t local_sendUdp(std::uint32_t addrHost, std::uint16_t portNet, const std::uint8_t* data,
                           std::uint32_t len);
void local_closeSocket(std::int32_t fd);
// Closes a TCP connection at the end of the current pass, after every reply that the pass
// produced for it has been sent.
void local_closeAfterPass(std::int32_t fd);
std::uint32_t local_peerAddress(std::int32_t fd);

// "a.b.c.d" of a host-order address, into `out` (16 bytes).
inline void eips_formatAddress(std::uint32_t addrHost, char out[16]) {
  std::snprintf(out, 16, "%u.%u.%u.%u", (addrHost >> 24) & 0xFF, (addrHost >> 16) & 0xFF,
                (addrHost >> 8) & 0xFF, addrHost & 0xFF);
}
// The same of a TCP connection's peer, for log lines: one buffer, overwritten by the next call.
inline const char* eips_peerText(std::int32_t fd) {
  static char text[16];
  eips_formatAddress(local_peerAddress(fd), text);
  return text;
}
// The served interface's IPv4 address, host order.
std::uint32_t local_localAddress();

// ---- Socket table and poll pass ----

// The interface every socket is bound to (at most 15 characters).
extern "C" char g_ENET_Name[16];

struct SocketEntry {
  sockaddr_in address;  // bind address, last UDP source / next UDP destination, or TCP peer
  std::int32_t fd;      // -1 when free
  std::uint8_t sendDone;
};

inline constexpr int kSocketListener = 0;
inline constexpr int kSocketUdpEncap = 1;
inline constexpr int kSocketUdpIo = 2;
inline constexpr int kFirstTcpSocket = 3;
inline constexpr int kMaxTcpConnections = 74;
inline constexpr int kNumSockets = kFirstTcpSocket + kMaxTcpConnections;
inline constexpr std::uint16_t kEncapPort = 44818;
inline constexpr std::uint16_t kIoPort = 2222;
inline constexpr std::uint32_t kMaxRecv = 550;
// Datagrams read from each UDP socket in one pass at most.
inline constexpr int kMaxDatagramsPerPass = 32;

extern "C" SocketEntry socketTable[kNumSockets];
extern "C" fd_set m_rfds;
extern "C" fd_set m_wfds;
extern "C" fd_set m_efds;
extern "C" int maxFd;
extern "C" int highestSocketIndex;

// Start-up: clears the table, then the sockets on ports 44818 and 2222. Failures are fatal.
void local_initSockets();
void local_openUdpSocket();
void local_openUdpIOSocket();
void local_startTcpListen();
// One zero-timeout pass over every socket; returns the number of events handled.
int local_pollSockets();
// Idle wait: until a socket has something to read or `timeoutUs` has passed. The listener
// is left out while every connection entry is taken (its backlog waits for a free one).
int local_waitReadable(std::uint32_t timeoutUs);
// One datagram from the I/O socket to port 2222, marked with `dscp`.
std::int16_t local_sendIoUdp(std::uint32_t addrHost, const std::uint8_t* data, std::uint32_t len,
                             std::uint8_t dscp);
// Whether `fd` is an open TCP connection of the table.
bool local_isOpen(std::int32_t fd);
// Shutdown: closes every socket, connections first.
void local_closeAllSockets();

// ---- Events of the poll pass, handled by the stream layer (streams.cpp) ----

void eips_onAccept(std::int32_t fd);
void eips_onTcpData(std::int32_t fd, const std::uint8_t* data, std::uint32_t len);
void eips_onUdpData(std::uint32_t addrHost, std::uint16_t portNet, std::uint8_t* data,
                    std::uint32_t len);
void eips_onIoData(std::uint32_t addrHost, const std::uint8_t* data, std::uint32_t len);
void eips_onSendDone(std::int32_t fd);
void eips_onClose(std::int32_t fd);
// Closes every TCP connection that has a stream (after an accepted Identity Reset).
void eips_closeAllStreams();
