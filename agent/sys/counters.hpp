#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "sys/counters_parse.hpp"

namespace sys {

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

// Gives wwan0's counters from the interface listing; zeros when there is no wwan0.
using WanTrafficSource = std::function<WanTraffic()>;

// One snapshot of the shared block; all zeros on any failure.
ZrmSharedStat GetDeviceStats();

DebugInfo GetDebugInfo();
// The single integer of the crash counter file; 0 for anything else.
std::int64_t getRadioCrashCount(const std::string& file);

// The usage figures of usageModify keyed by their "cell" names; none when the tool fails.
// `now` is seconds since 1970-01-01 UTC.
std::optional<std::map<std::string, std::int64_t>> getLinkDetails(
    const WanTrafficSource& wwanTraffic, std::int64_t now);

// `wwanTraffic` may be empty: wwan0 then counts as absent.
CellData GetCellData(const WanTrafficSource& wwanTraffic);

}  // namespace sys
