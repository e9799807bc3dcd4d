#pragma once

#include <cstdint>

// Read-only queries of a real network interface. Nothing here changes the host.
namespace vuvivi {

enum class AddressKind { kAddress, kNetmask };

// Four bytes in network byte order.
bool readIpv4(const char* ifname, AddressKind kind, unsigned char out[4]);
// Six bytes in wire order.
bool readMac(const char* ifname, unsigned char out[6]);
// The gateway of the interface's default route in /proc/net/route, network byte order.
bool readDefaultGateway(const char* ifname, unsigned char out[4]);

struct LinkInfo {
  uint32_t speedMbps = 0;
  bool fullDuplex = false;
  bool autoNegDone = false;
};
// False when the interface does not exist; unknown values stay 0.
bool readLink(const char* ifname, LinkInfo& info);

struct Counters {
  uint64_t rxBytes = 0;
  uint64_t rxPackets = 0;
  uint64_t rxDropped = 0;
  uint64_t rxErrors = 0;
  uint64_t txBytes = 0;
  uint64_t txPackets = 0;
  uint64_t txDropped = 0;
  uint64_t txErrors = 0;
  uint64_t multicast = 0;
  uint64_t collisions = 0;
  uint64_t rxCrcErrors = 0;
  uint64_t rxFrameErrors = 0;
};
bool readCounters(const char* ifname, Counters& counters);

}  // namespace vuvivi
