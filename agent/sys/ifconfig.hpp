#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace sys {

// One interface of the ifconfig listing; sent inside the statistics.
struct InterfaceData {
  std::string Name;
  bool Up = false;  // RUNNING, not merely UP
  std::string MacAddress;
  std::string IpAddress;
  std::string Netmask;
  std::int64_t RxPackets = 0;
  std::int64_t RxErrors = 0;
  std::int64_t TxPackets = 0;
  std::int64_t TxErrors = 0;
  std::int64_t RxBytes = 0;
  std::int64_t TxBytes = 0;

  bool operator==(const InterfaceData&) const = default;
};

// The record's fields in order, braced and space-separated, as log lines show it.
std::ostream& operator<<(std::ostream& os, const InterfaceData& d);

// Appends the record as a JSON object with its wire keys ("name", "up", "macAddress", ...).
void AppendJson(std::string& out, const InterfaceData& d);

// Interfaces by name, captured anew on every call; empty when ifconfig cannot be run.
std::map<std::string, InterfaceData> GetInterfaces();

// A decimal 64-bit integer, or 0 when `s` is not one (including overflow).
std::int64_t atoi64(std::string_view s);

// The standard output of the device's ifconfig, run in the C locale.
common::Result<std::string> captureIfConfig();

// Interface blocks of an ifconfig listing; loopback, address-less and unreadable blocks are
// left out.
std::map<std::string, InterfaceData> parseIfconfig(const std::string& text);

}  // namespace sys
