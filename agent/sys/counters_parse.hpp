#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace sys {

// Serial encapsulation counters of the shared statistics block.
struct SerEncapStat {
  std::int32_t DroppedSerialMsgs = 0;
  std::int32_t DroppedSerialBytes = 0;
  std::int32_t IPmessagesTx = 0;
  std::int32_t IPBytesTx = 0;
  std::int32_t SPBytesRx = 0;
  std::int32_t ModbusCRCerr = 0;
  std::int32_t SPBytesTx = 0;
  std::int32_t IPMsgsRx = 0;
  std::int32_t DroppedIPMsgs = 0;

  bool operator==(const SerEncapStat&) const = default;
};

struct NetworkStat {
  std::int32_t WanStatus = 0;
  std::int32_t VpnStatus = 0;

  bool operator==(const NetworkStat&) const = default;
};

// Fixed-width, NUL-padded byte fields, kept whole.
struct DeviceStat {
  std::array<std::uint8_t, 24> RadioFwVer{};
  std::array<std::uint8_t, 18> PhoneNo{};
  std::array<std::uint8_t, 20> ImeiNo{};
  std::array<std::uint8_t, 20> CarrierName{};

  bool operator==(const DeviceStat&) const = default;
};

struct FWVesion {  // NOLINT(readability-identifier-naming): the writer's own record name
  std::int32_t Major = 0;
  std::int32_t Minor = 0;
  std::int32_t Build = 0;
  std::int32_t Type = 0;

  bool operator==(const FWVesion&) const = default;
};

struct NetworkInfo {
  std::int32_t SignalLevel = 0;
  std::array<std::uint8_t, 16> ConnType{};
  std::array<std::uint8_t, 32> NetworkName{};

  bool operator==(const NetworkInfo&) const = default;
};

struct RadioSystemInfo {
  std::uint8_t ServSts = 0;
  std::uint8_t DomainServ = 0;
  std::uint8_t RoamSts = 0;
  std::uint8_t ServMode = 0;
  std::uint8_t SimSts = 0;

  bool operator==(const RadioSystemInfo&) const = default;
};

// The block another device program keeps in /tmp/SerEncapStat.
struct ZrmSharedStat {
  SerEncapStat EncapStats;
  NetworkStat NetworkStats;
  DeviceStat DeviceStats;
  FWVesion FirmwareStats;
  NetworkInfo CellularStats;
  RadioSystemInfo SystemStats;

  bool operator==(const ZrmSharedStat&) const = default;
};

// Bytes of the block that are decoded; the writer's file is a little longer.
inline constexpr std::size_t kSharedStatSize = 201;

// Decodes the block little-endian; an error when `data` is shorter than the block.
common::Result<ZrmSharedStat> parseShmData(std::span<const std::uint8_t> data);

// Byte counters of the cellular interface wwan0.
struct WanTraffic {
  std::int64_t RxBytes = 0;
  std::int64_t TxBytes = 0;
};

// Splits the output of usageModify; lines that are missing leave their key out.
std::map<std::string, std::int64_t> parseLinkDetails(const std::string& output,
                                                     const WanTraffic& wwan, std::int64_t now);

// How a decimal integer with an optional sign reads.
enum class DecimalStatus { Ok, OutOfRange, Invalid };
// Reads all of `s` into `value`: the nearest 64-bit limit when out of range, 0 when invalid.
DecimalStatus readDecimal64(std::string_view s, std::int64_t& value);

}  // namespace sys
