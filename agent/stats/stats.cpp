#include "stats/stats.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "logging/logger.hpp"
#include "tunnel/tunnel.hpp"

namespace stats {
namespace {

// Far beyond any sensible setting, and small enough that the deadline cannot overflow.
constexpr double kMaxPeriodSeconds = 365.0 * 24 * 3600;

// The records' own writers hold the wire keys, field order and number forms.
nlohmann::json recordValue(const std::string& text) {
  return msg::RawJson(text);
}

template <std::size_t N>
nlohmann::json byteArray(const std::array<std::uint8_t, N>& field) {
  nlohmann::json out = nlohmann::json::array();
  for (const std::uint8_t b : field) {
    out.push_back(b);
  }
  return out;
}

sys::InterfaceData wanInterface(const std::map<std::string, sys::InterfaceData>& interfaces) {
  if (auto it = interfaces.find("wwan0"); it != interfaces.end()) {
    logging::Debugf("WAN wwan0: %v", it->second);
    return it->second;
  }
  if (auto it = interfaces.find("wwan1"); it != interfaces.end()) {
    logging::Debugf("WAN wwan1: %v", it->second);
    return it->second;
  }
  sys::InterfaceData none;
  none.Name = "wan";
  return none;
}

std::string defaultGateway(const std::map<std::string, sys::RouteEntryData>& routes) {
  for (const auto& [destination, route] : routes) {
    if (route.Flags.find('G') != std::string::npos) {
      logging::Debugf("Default gateway: %v", route.Gateway);
      return route.Gateway;
    }
  }
  return "";
}

std::optional<api::TextMap> readDeviceStates() {
  api::AgentFileInfo info;
  if (info.GetActivationStatus()) {
    return std::nullopt;  // already logged by the reader
  }
  return info.RemoteCommands;
}

class stats final : public Stats, public std::enable_shared_from_this<stats> {
public:
  stats(std::shared_ptr<sys::System> system, SendFn send, std::shared_ptr<inifile::IniFile> iniFile,
        std::shared_ptr<common::Channel<bool>> agentActivated,
        std::chrono::milliseconds initialDelay)
      : system_(std::move(system)),
        send_(std::move(send)),
        iniFile_(std::move(iniFile)),
        interfaceStateChange_(system_->InterfaceState()),
        agentActivated_(std::move(agentActivated)),
        initialDelay_(initialDelay) {}

  void Send(const msg::Message& request) override {
    logging::Info("Sending New response stats notification");
    send_(msg::NewResponse(request, msg::MessageType::StatsNotify, getStatsData()));
  }

  void StartNotifications(common::Channel<std::string>& commands) override {
    bool connected = false;
    while (auto command = commands.recv()) {
      if (*command == "connect") {
        connected = startTask("the statistics notifications",
                              [self = shared_from_this()] { self->startNotifications(); }) ||
                    connected;
      } else if (*command == "disconnect" && connected) {
        // The stop queue could be full; the reader itself must never wait on it.
        if (!startTask("the stop of the statistics notifications",
                       [self = shared_from_this()] { self->StopNotifications(); })) {
          (void)stop_.trySend(true);
        }
        connected = false;
      }
    }
  }

  void StopNotifications() override { stop_.send(true); }

  void startNotifications() override {
    // Not cancelled by a stop: the service expects the identity once per connection.
    startTask("the first statistics notifications", [self = shared_from_this()] {
      std::this_thread::sleep_for(self->initialDelay_);
      self->sendNotification([&self] { return self->getInitStatsData(); },
                             msg::MessageType::InitStatsNotify);
      self->sendNotification([&self] { return self->getStatsData(); },
                             msg::MessageType::StatsNotify);
    });

    auto statsNotify = [this] {
      sendNotification([this] { return getStatsData(); }, msg::MessageType::StatsNotify);
    };
    for (;;) {
      const std::chrono::seconds period =
          StatsPeriod(iniFile_->ReadKey("Stats", "StatsFrequency", "300"));
      const auto deadline = std::chrono::steady_clock::now() + period;
      bool stopped = false;
      const int fired = common::select(
          deadline, common::recvCase(*agentActivated_, [&](std::optional<bool>) { statsNotify(); }),
          common::recvCase(*interfaceStateChange_,
                           [&](std::optional<bool>) {
                             logging::Info("Interface change detected sending stats");
                             statsNotify();
                           }),
          common::recvCase(stop_, [&](std::optional<bool>) {
            logging::Notice("Stopping stats notifier");
            stopped = true;
          }));
      if (fired < 0) {
        statsNotify();
      }
      if (stopped) {
        return;
      }
    }
  }

private:
  using statsCallback = std::function<msg::Payload()>;

  // Runs `task` in a thread of its own; false (logged) when no thread can be made.
  template <typename F>
  static bool startTask(const char* what, F task) {
    try {
      std::thread(std::move(task)).detach();
      return true;
    } catch (const std::system_error& e) {
      logging::Errorf("Failed to start %s: %s", what, e.what());
      return false;
    }
  }

  msg::Payload getStatsData() const { return StatsPayload(CollectStatsSources(*system_)); }

  static msg::Payload getInitStatsData() {
    return InitStatsPayload(sys::GetDeviceStats().DeviceStats);
  }

  void sendNotification(const statsCallback& callback, msg::MessageType type) const {
    logging::Notice("Sending periodic stats notification");
    send_(msg::NewNotify(type, system_->GetSerialNumber(), callback()));
  }

  std::shared_ptr<sys::System> system_;
  SendFn send_;
  common::Channel<bool> stop_{10};
  std::shared_ptr<inifile::IniFile> iniFile_;
  std::shared_ptr<common::Channel<bool>> interfaceStateChange_;
  std::shared_ptr<common::Channel<bool>> agentActivated_;
  std::chrono::milliseconds initialDelay_;
};

}  // namespace

nlohmann::json ToJson(const sys::SystemInfo& info) {
  return recordValue(info.Json());
}

nlohmann::json ToJson(const sys::InterfaceData& data) {
  std::string text;
  sys::AppendJson(text, data);
  return recordValue(text);
}

nlohmann::json ToJson(const sys::CellData& cell) {
  return recordValue(cell.Json());
}

nlohmann::json ToJson(const sys::DebugInfo& debug) {
  return recordValue(debug.Json());
}

msg::Payload StatsPayload(const StatsSources& sources) {
  msg::Payload p;
  p["system"] = ToJson(sources.System);
  const auto lan = sources.Interfaces.find("eth0");
  p["lan"] = ToJson(lan != sources.Interfaces.end() ? lan->second : sys::InterfaceData{});
  p["wan"] = ToJson(wanInterface(sources.Interfaces));
  p["gateway"] = defaultGateway(sources.Routes);
  p["cell"] = ToJson(sources.Cell);
  p["allowTunnel"] = sources.AllowTunnel;
  p["deviceStates"] = sources.DeviceStates ? nlohmann::json(*sources.DeviceStates) : nullptr;
  p["debugInfo"] = ToJson(sources.Debug);
  return p;
}

msg::Payload InitStatsPayload(const sys::DeviceStat& device) {
  msg::Payload p;
  p["imei"] = byteArray(device.ImeiNo);
  p["phone"] = byteArray(device.PhoneNo);
  p["radio"] = byteArray(device.RadioFwVer);
  p["carrier"] = byteArray(device.CarrierName);
  return p;
}

StatsSources CollectStatsSources(const sys::System& system) {
  StatsSources s;
  s.System = system.GetSystemInfo();
  s.Interfaces = sys::GetInterfaces();
  s.Routes = sys::GetRoutes();
  // The snapshot above serves the cell traffic too: running ifconfig again would cost a
  // second process for figures a few milliseconds apart.
  s.Cell = sys::GetCellData([&interfaces = s.Interfaces] {
    const auto it = interfaces.find("wwan0");
    return it == interfaces.end() ? sys::WanTraffic{}
                                  : sys::WanTraffic{it->second.RxBytes, it->second.TxBytes};
  });
  s.AllowTunnel = tunnel::CanSetupTunnel();
  s.DeviceStates = readDeviceStates();
  s.Debug = sys::GetDebugInfo();
  return s;
}

std::chrono::seconds StatsPeriod(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || std::isnan(value) ||
      value < 1) {
    logging::Warningf("Invalid StatsFrequency %q, using %d seconds", text,
                      kDefaultStatsPeriod.count());
    return kDefaultStatsPeriod;
  }
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(value, kMaxPeriodSeconds)));
}

std::shared_ptr<Stats> NewStats(std::shared_ptr<sys::System> system, SendFn send,
                                std::shared_ptr<inifile::IniFile> iniFile,
                                std::shared_ptr<common::Channel<bool>> agentActivated,
                                std::chrono::milliseconds initialDelay) {
  return std::make_shared<stats>(std::move(system), std::move(send), std::move(iniFile),
                                 std::move(agentActivated), initialDelay);
}

}  // namespace stats
