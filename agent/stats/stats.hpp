#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/agent_info.hpp"
#include "common/channel.hpp"
#include "inifile/parse_ini.hpp"
#include "msg/message.hpp"
#include "sys/counters.hpp"
#include "sys/ifconfig.hpp"
#include "sys/route.hpp"
#include "sys/system.hpp"

namespace stats {

// Everything one "StatsNotify" payload is built from, captured once per payload.
struct StatsSources {
  sys::SystemInfo System;
  std::map<std::string, sys::InterfaceData> Interfaces;
  std::map<std::string, sys::RouteEntryData> Routes;
  sys::CellData Cell;
  bool AllowTunnel = false;
  std::optional<api::TextMap> DeviceStates;  // null on the wire when absent
  sys::DebugInfo Debug;
};

// The records as raw JSON values (msg::RawJson): wire keys in field order.
nlohmann::json ToJson(const sys::SystemInfo& info);
nlohmann::json ToJson(const sys::InterfaceData& data);
nlohmann::json ToJson(const sys::CellData& cell);
nlohmann::json ToJson(const sys::DebugInfo& debug);

// The "StatsNotify" payload (also the answer to "GetStats").
msg::Payload StatsPayload(const StatsSources& sources);
// The "InitStatsNotify" payload: the block's raw identity fields as arrays of byte values.
msg::Payload InitStatsPayload(const sys::DeviceStat& device);

// The live sources: the device's own programs and files, each degrading to empty values.
StatsSources CollectStatsSources(const sys::System& system);

inline constexpr std::chrono::seconds kDefaultStatsPeriod{300};

// The period for a StatsFrequency value: a decimal number of seconds, truncated toward zero.
// A value that is not a number or gives less than one second would make the loop send without
// pause, so it falls back to the default (with a warning).
std::chrono::seconds StatsPeriod(const std::string& text);

// Puts one message on the connection's outgoing queue, waiting while it is full.
using SendFn = std::function<void(msg::Message)>;

// Periodic statistics while the cloud connection is on, and the answer to "GetStats".
class Stats {
public:
  virtual ~Stats() = default;

  // Answers a "GetStats" request with the current statistics.
  virtual void Send(const msg::Message& request) = 0;
  // Reads "connect" and "disconnect" for the life of the process; each "connect" starts a
  // notification loop, each "disconnect" stops it.
  virtual void StartNotifications(common::Channel<std::string>& commands) = 0;
  // Asks the running (or the next) notification loop to end.
  virtual void StopNotifications() = 0;
  // One notification loop; returns after a stop request.
  virtual void startNotifications() = 0;  // NOLINT(readability-identifier-naming)
};

// Starts the interface-state monitor of `system`. `initialDelay` is how long after each
// "connect" the first "InitStatsNotify" and "StatsNotify" go out.
std::shared_ptr<Stats> NewStats(std::shared_ptr<sys::System> system, SendFn send,
                                std::shared_ptr<inifile::IniFile> iniFile,
                                std::shared_ptr<common::Channel<bool>> agentActivated,
                                std::chrono::milliseconds initialDelay = std::chrono::seconds(10));

}  // namespace stats
