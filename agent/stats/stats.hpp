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
#include "common/result.hpp"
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

// Periodic statistics while cloud management is on, and the answer to "GetStats". One thread,
// "stats", sends every notification: the first ones after each connect, the periodic ones and
// those the activation and interface changes ask for.
class Stats {
public:
  virtual ~Stats() = default;

  // Answers a "GetStats" request with the current statistics.
  virtual void Send(const msg::Message& request) = 0;
  // Starts the "stats" thread; an error (logged) when no thread can be had.
  virtual common::Error Start() = 0;
  // Switches the notifications on ("connect") or off ("disconnect"). Never waits, and may be
  // called from any thread; the latest value wins, but a switch off and on again that the
  // thread has not seen yet still counts as a connect.
  virtual void SetConnected(bool on) = 0;
  // Ends the thread once the notification it is sending (if any) has gone, and joins it.
  virtual void Stop() = 0;
};

// Starts the interface-state monitor of `system`. `initialDelay` is how long after each
// connect the first "InitStatsNotify" and "StatsNotify" go out; they go out even when the
// notifications are switched off meanwhile. Destruction stops the thread.
std::shared_ptr<Stats> NewStats(std::shared_ptr<sys::System> system, SendFn send,
                                std::shared_ptr<inifile::IniFile> iniFile,
                                std::shared_ptr<common::Channel<bool>> agentActivated,
                                std::chrono::milliseconds initialDelay = std::chrono::seconds(10));

}  // namespace stats
