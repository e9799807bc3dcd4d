#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"

namespace sys {

// One interface from the operating system's interface list.
struct NetworkInterface {
  std::string Name;
  std::string MacAddress;                // colon-separated lower-case hex pairs; empty if none
  std::vector<std::string> IpAddresses;  // IPv4 "address/prefix"; none for loopback names
  bool Up = false;
  bool Broadcast = false;
  bool Loopback = false;
  bool Pointtopoint = false;
  bool Multicast = false;
};

// The named interface, or the lookup's error when the system has no such interface.
common::Result<NetworkInterface> GetNetworkInterfaceByName(const std::string& name);

}  // namespace sys
