/*
 * Looks up one interface in the list from getifaddrs, which can hold several entries for the same
 * name, one for each address. The entries with the wanted name are merged into a single record:
 * the packet entry gives the hardware address and each IPv4 entry adds an address. Other address
 * families contribute only the name and flags.
 */
#include "sys/interface.hpp"

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include "common/files.hpp"

namespace sys {
namespace {

// An all-zero address (loopback, tunnels) counts as none.
std::string formatMac(const unsigned char* addr, std::size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool nonzero = false;
  // Checked ahead of formatting, so an address of length 0 gives an empty text as well.
  for (std::size_t i = 0; i < len; ++i) {
    nonzero = nonzero || addr[i] != 0;
  }
  if (!nonzero) {
    return out;
  }
  for (std::size_t i = 0; i < len; ++i) {
    if (i > 0) {
      out += ':';
    }
    // High half first, so the byte 0x0a becomes "0a" and each byte takes two digits.
    out += kHex[addr[i] >> 4];
    out += kHex[addr[i] & 0xF];
  }
  return out;
}

std::string formatIpv4(const sockaddr* addr, const sockaddr* mask) {
  const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  int prefix = 0;
  if (mask != nullptr) {
    const auto* m = reinterpret_cast<const sockaddr_in*>(mask);
    prefix = std::popcount(static_cast<std::uint32_t>(m->sin_addr.s_addr));
  }
  return std::string(text) + "/" + std::to_string(prefix);
}

}  // namespace

common::Result<NetworkInterface> GetNetworkInterfaceByName(const std::string& name) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return common::Error("route ip+net: " + common::ErrnoText(errno));
  }
  // Frees the list on every return below. The record keeps copies of the strings, so nothing in it
  // points into the list.
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, freeifaddrs);

  NetworkInterface iface;
  bool found = false;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || name != a->ifa_name) {
      continue;
    }
    // Set before the address is looked at, so an interface whose entry has no address is still
    // found.
    found = true;
    iface.Name = a->ifa_name;
    iface.Up = (a->ifa_flags & IFF_UP) != 0;
    iface.Broadcast = (a->ifa_flags & IFF_BROADCAST) != 0;
    iface.Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    iface.Pointtopoint = (a->ifa_flags & IFF_POINTOPOINT) != 0;
    iface.Multicast = (a->ifa_flags & IFF_MULTICAST) != 0;
    if (a->ifa_addr == nullptr) {
      continue;
    }
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // The length comes from the entry, 6 bytes for Ethernet, because hardware addresses differ
      // in size by link type.
      iface.MacAddress = formatMac(ll->sll_addr, ll->sll_halen);
    } else if (a->ifa_addr->sa_family == AF_INET && name.rfind("lo", 0) != 0) {
      iface.IpAddresses.push_back(formatIpv4(a->ifa_addr, a->ifa_netmask));
    }
  }
  if (!found) {
    return common::Error("route ip+net: no such network interface");
  }
  return iface;
}

}  // namespace sys
