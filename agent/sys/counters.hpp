#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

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
};

struct NetworkStat {
  std::int32_t WanStatus = 0;
  std::int32_t VpnStatus = 0;
};

// Fixed-width, NUL-padded byte fields, kept whole.
struct DeviceStat {
  std::array<std::uint8_t, 24> RadioFwVer{};
  std::array<std::uint8_t, 18> PhoneNo{};
  std::array<std::uint8_t, 20> ImeiNo{};
  std::array<std::uint8_t, 20> CarrierName{};
};

struct FWVesion {  // NOLINT(readability-identifier-naming): the writer's own record name
  std::int32_t Major = 0;
  std::int32_t Minor = 0;
  std::int32_t Build = 0;
  std::int32_t Type = 0;
};

struct NetworkInfo {
  std::int32_t SignalLevel = 0;
  std::array<std::uint8_t, 16> ConnType{};
  std::array<std::uint8_t, 32> NetworkName{};
};

struct RadioSystemInfo {
  std::uint8_t ServSts = 0;
  std::uint8_t DomainServ = 0;
  std::uint8_t RoamSts = 0;
  std::uint8_t ServMode = 0;
  std::uint8_t SimSts = 0;
};

// The block another device program keeps in /tmp/SerEncapStat.
struct ZrmSharedStat {
  SerEncapStat EncapStats;
  NetworkStat NetworkStats;
  DeviceStat DeviceStats;
  FWVesion FirmwareStats;
  NetworkInfo CellularStats;
  RadioSystemInfo SystemStats;
};

// Bytes of the block that are decoded; the writer's file is a little longer.
inline constexpr std::size_t kSharedStatSize = 201;

struct DebugInfo {
  std::int64_t RadioCrashCount = 0;

  std::string Json() const;
};

// The "cell" record of the statistics.
struct CellData {
  std::int32_t SignalLevel = 0;
  std::string NetworkName;  // all 32 bytes, NUL padding included
  std::string NetworkType;  // all 16 bytes, NUL padding included
  std::int64_t LinkTime = 0;
  std::int64_t CurrentUsage = 0;
  std::int64_t PreviousUsage = 0;
  std::int64_t DisconnectCount = 0;
  std::int64_t LastUpdate = 0;
  std::int64_t TodayUsage = 0;
  std::int64_t YesterdayUsage = 0;
  std::int64_t SinceConnectedRX = 0;
  std::int64_t SinceConnectedTX = 0;

  std::string Json() const;
};

// Byte counters of the cellular interface wwan0.
struct WanTraffic {
  std::int64_t RxBytes = 0;
  std::int64_t TxBytes = 0;
};
// Gives wwan0's counters from the interface listing; zeros when there is no wwan0.
using WanTrafficSource = std::function<WanTraffic()>;

// One snapshot of the shared block; all zeros on any failure.
ZrmSharedStat GetDeviceStats();
// Decodes the block little-endian; an error when `data` is shorter than the block.
common::Result<ZrmSharedStat> parseShmData(std::span<const std::uint8_t> data);

DebugInfo GetDebugInfo();
// The single integer of the crash counter file; 0 for anything else.
std::int64_t getRadioCrashCount(const std::string& file);

// The usage figures of usageModify keyed by their "cell" names; none when the tool fails.
// `now` is seconds since 1970-01-01 UTC.
std::optional<std::map<std::string, std::int64_t>> getLinkDetails(
    const WanTrafficSource& wwanTraffic, std::int64_t now);
// Splits the tool's output; lines that are missing leave their key out.
std::map<std::string, std::int64_t> parseLinkDetails(const std::string& output,
                                                     const WanTraffic& wwan, std::int64_t now);

// `wwanTraffic` may be empty: wwan0 then counts as absent.
CellData GetCellData(const WanTrafficSource& wwanTraffic);

}  // namespace sys
