#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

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

// A decimal 64-bit integer, or 0 when `s` is not one (including overflow).
std::int64_t atoi64(std::string_view s);

// What became of one block of the listing. The parser stays silent so that it links without
// the logger; its caller reports.
struct IfconfigBlock {
  enum class Outcome { Skipped, Unreadable, Parsed };
  Outcome outcome = Outcome::Skipped;
  std::string_view text;                // the block as split from the listing
  std::string_view firstWord;           // of the trimmed block: the name, when there is one
  const InterfaceData* data = nullptr;  // Parsed only
};
using IfconfigNote = std::function<void(const IfconfigBlock&)>;

// Interface blocks of an ifconfig listing; loopback, address-less and unreadable blocks are
// left out. `note`, when set, hears of every block in order.
std::map<std::string, InterfaceData> parseIfconfig(const std::string& text,
                                                   const IfconfigNote& note);

}  // namespace sys
