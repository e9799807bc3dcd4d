#pragma once

#include <cstdint>

// Who sent a message and how to answer it.
struct PeerContext {
  std::uint8_t transport;  // kTransportTcp or kTransportUdp
  std::int32_t fd;         // the TCP connection; -1 for UDP
  std::uint32_t peerAddr;  // UDP source address, host order; 0 for TCP
  std::uint16_t peerPort;  // UDP source port as received (network order); 0 for TCP
};
inline constexpr std::uint8_t kTransportTcp = 0;
inline constexpr std::uint8_t kTransportUdp = 1;

// Sends one whole message on a TCP connection in a single send.
int local_sendTcp(std::int32_t fd, const std::uint8_t* data, std::uint32_t len);
// One datagram from the UDP encapsulation socket; the sendto result truncated to 16 bits.
std::int16_t local_sendUdp(std::uint32_t addrHost, std::uint16_t portNet, const std::uint8_t* data,
                           std::uint32_t len);
void local_closeSocket(std::int32_t fd);
std::uint32_t local_peerAddress(std::int32_t fd);
// The served interface's IPv4 address, host order.
std::uint32_t local_localAddress();
