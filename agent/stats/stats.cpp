/*
 * Gathers device statistics and sends them as messages, either on request or from a background
 * thread. CollectStatsSources takes a snapshot, StatsPayload turns it into a payload, and the send
 * function passes the message on. SetConnected and Stop only change flags under mu_ and post a
 * wake-up; the loop in run() reads those flags at the top of each pass and decides there what is
 * due. Send bypasses the loop and does its work on the caller's thread.
 */
#include "stats/stats.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/thread.hpp"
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

// The whole field goes out, trailing zero bytes included, so the array always has N entries
// whatever the text length.
template <std::size_t N>
nlohmann::json byteArray(const std::array<std::uint8_t, N>& field) {
  nlohmann::json out = nlohmann::json::array();
  for (const std::uint8_t b : field) {
    out.push_back(b);
  }
  return out;
}

// Being listed is enough to be chosen; the Up flag is not looked at. With neither modem interface
// present, the result is a blank record named "wan".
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

// nullopt means the read failed and becomes null in the payload, which keeps it apart from a map
// that was read but is empty.
std::optional<api::TextMap> readDeviceStates() {
  api::AgentFileInfo info;
  if (info.GetActivationStatus()) {
    return std::nullopt;  // already logged by the reader
  }
  return info.RemoteCommands;
}

class stats final : public Stats {
public:
  // The interface channel is taken from the member system_, because the parameter has already been
  // moved from. This relies on system_ being declared before interfaceStateChange_.
  stats(std::shared_ptr<sys::System> system, SendFn send, std::shared_ptr<inifile::IniFile> iniFile,
        std::shared_ptr<common::Channel<bool>> agentActivated,
        std::chrono::milliseconds initialDelay)
      : system_(std::move(system)),
        send_(std::move(send)),
        iniFile_(std::move(iniFile)),
        interfaceStateChange_(system_->InterfaceState()),
        agentActivated_(std::move(agentActivated)),
        initialDelay_(initialDelay) {}

  // The thread uses this object's members, so it must be joined before they are destroyed.
  ~stats() override { Stop(); }
  stats(const stats&) = delete;
  stats& operator=(const stats&) = delete;

  // Collects on the calling thread and leaves the loop's deadlines alone, so a request does not
  // postpone the next periodic notification.
  void Send(const msg::Message& request) override {
    logging::Info("Sending New response stats notification");
    send_(msg::NewResponse(request, msg::MessageType::StatsNotify, getStatsData()));
  }

  common::Error Start() override {
    const std::lock_guard lock(threadMu_);
    if (thread_.joinable()) {
      return {};
    }
    {
      const std::lock_guard stateLock(mu_);
      // Cleared before the thread exists; otherwise a start after Stop would see the old flag and
      // return at once.
      stopping_ = false;
    }
    auto started = common::StartThread("stats", [this] { run(); });
    if (!started) {
      logging::Errorf("Failed to start the statistics notifications: %v", started.error());
      return started.error();
    }
    thread_ = std::move(*started);
    return {};
  }

  void SetConnected(bool on) override {
    {
      const std::lock_guard lock(mu_);
      // Only a change from off to on counts; repeating "on" does not bring the first notifications
      // again.
      if (on && !connected_) {
        ++connects_;
      }
      connected_ = on;
    }
    (void)wake_.trySend(true);  // one waiting wake-up is enough
  }

  // Holds threadMu_ while joining, which cannot block the loop because run() takes only mu_. The
  // join lasts as long as the notification under way, including a send that waits. Never call it
  // from the "stats" thread, for instance inside the send function, as a thread cannot join
  // itself.
  void Stop() override {
    const std::lock_guard lock(threadMu_);
    if (!thread_.joinable()) {
      return;
    }
    {
      const std::lock_guard stateLock(mu_);
      stopping_ = true;
    }
    (void)wake_.trySend(true);
    thread_.join();
  }

private:
  using Clock = std::chrono::steady_clock;
  using statsCallback = std::function<msg::Payload()>;

  // The "stats" thread: sleeps until the next notification is due or a signal comes.
  void run() {
    bool connected = false;
    // Starts at zero for each new thread, so a restart after an earlier connect is treated as a
    // connect and sends the first notifications again.
    std::uint64_t seenConnects = 0;
    std::optional<Clock::time_point> firstDue;  // the first notifications of a connect
    Clock::time_point periodicDue;
    for (;;) {
      bool restartPeriod = false;
      {
        const std::lock_guard lock(mu_);
        if (stopping_) {
          return;
        }
        // Comparing counts catches what the flag alone would miss: off and on again between two
        // passes leaves connected_ true but moves the count from 1 to 2. Several unseen connects
        // merge into one, and a connect before firstDue has passed pushes it back.
        const bool reconnected = connects_ != seenConnects;
        seenConnects = connects_;
        if (reconnected) {
          // Not cancelled by a disconnect: the service expects the identity once per connection.
          firstDue = Clock::now() + initialDelay_;
        }
        if (connected && !connected_) {
          logging::Notice("Stopping stats notifier");
        }
        restartPeriod = connected_ && (!connected || reconnected);
        connected = connected_;
      }
      if (restartPeriod) {
        // Done after mu_ is released, so reading the setting never holds up SetConnected.
        periodicDue = nextPeriod();
      }

      const auto now = Clock::now();
      // Runs even while disconnected and leaves periodicDue alone: with a 10 s delay and a 300 s
      // period, statistics go out about 10 s and 300 s after the connect. The continue rereads the
      // flags, which may have changed during the sends.
      if (firstDue && now >= *firstDue) {
        firstDue.reset();
        sendNotification([] { return getInitStatsData(); }, msg::MessageType::InitStatsNotify);
        statsNotify();
        continue;
      }
      if (connected && now >= periodicDue) {
        statsNotify();
        // Counted from the end of the send, so a slow collection shifts the schedule rather than
        // causing a burst.
        periodicDue = nextPeriod();
        continue;
      }

      // The earlier of the two due times; it stays empty when disconnected with no first
      // notification pending.
      std::optional<Clock::time_point> deadline = firstDue;
      if (connected && (!deadline || periodicDue < *deadline)) {
        deadline = periodicDue;
      }
      // The value is ignored: a wake-up only brings the loop back to the top, where the flags are
      // read.
      auto onWake = common::recvCase(wake_, [](std::optional<bool>) {});
      if (!connected) {
        // The activation and interface signals only count while connected; they wait meanwhile.
        (void)common::select(deadline, onWake);
        continue;
      }
      // Either signal sends at once; the period (read anew) then starts over.
      (void)common::select(deadline, onWake,
                           common::recvCase(*agentActivated_,
                                            [&](std::optional<bool>) {
                                              statsNotify();
                                              periodicDue = nextPeriod();
                                            }),
                           common::recvCase(*interfaceStateChange_, [&](std::optional<bool>) {
                             logging::Info("Interface change detected sending stats");
                             statsNotify();
                             periodicDue = nextPeriod();
                           }));
    }
  }

  // When the next periodic notification is due; the setting is read anew each time.
  Clock::time_point nextPeriod() const {
    // A changed setting does not shorten or extend a wait already running; it counts from the next
    // time a deadline is set.
    return Clock::now() + StatsPeriod(iniFile_->ReadKey("Stats", "StatsFrequency", "300"));
  }

  msg::Payload getStatsData() const { return StatsPayload(CollectStatsSources(*system_)); }

  static msg::Payload getInitStatsData() {
    return InitStatsPayload(sys::GetDeviceStats().DeviceStats);
  }

  void statsNotify() const {
    sendNotification([this] { return getStatsData(); }, msg::MessageType::StatsNotify);
  }

  // The callback collects the payload here, on the "stats" thread, so slow collection or a waiting
  // send delays the loop and also Stop.
  void sendNotification(const statsCallback& callback, msg::MessageType type) const {
    logging::Notice("Sending periodic stats notification");
    send_(msg::NewNotify(type, system_->GetSerialNumber(), callback()));
  }

  std::shared_ptr<sys::System> system_;
  SendFn send_;
  std::shared_ptr<inifile::IniFile> iniFile_;
  std::shared_ptr<common::Channel<bool>> interfaceStateChange_;
  std::shared_ptr<common::Channel<bool>> agentActivated_;
  std::chrono::milliseconds initialDelay_;

  // Room for one is enough: flags are set before the wake-up is posted, so if one is already
  // waiting, the pass it triggers will see them.
  common::Channel<bool> wake_{1};
  std::mutex mu_;
  bool connected_ = false;      // guarded by mu_: the latest SetConnected
  std::uint64_t connects_ = 0;  // guarded by mu_: switches from off to on
  bool stopping_ = false;       // guarded by mu_
  std::mutex threadMu_;         // Start and Stop
  // Being joinable is what marks the loop as started; guarded by threadMu_.
  std::thread thread_;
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

// Every key is present whatever is missing, so receivers see a fixed set. A missing "eth0" gives a
// default record, without the substitute name that "wan" gets.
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
  // Must be filled before the GetCellData call, whose callback looks up "wwan0" here.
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
  // from_chars does not accept a leading plus sign, so "+5" is parsed as "5".
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be used up, which rejects "60s". NaN needs its own test because NaN < 1 is
  // false. A number too large for a double, such as "1e400", sets ec and gives the default.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || std::isnan(value) ||
      value < 1) {
    logging::Warningf("Invalid StatsFrequency %q, using %d seconds", text,
                      kDefaultStatsPeriod.count());
    return kDefaultStatsPeriod;
  }
  // Capping comes before the cast, since converting a double beyond the int64 range is undefined:
  // "1e300" gives 31536000, and "60.9" gives 60.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(value, kMaxPeriodSeconds)));
}

// `system` must not be null, as the constructor calls it. No notification thread runs until Start.
std::shared_ptr<Stats> NewStats(std::shared_ptr<sys::System> system, SendFn send,
                                std::shared_ptr<inifile::IniFile> iniFile,
                                std::shared_ptr<common::Channel<bool>> agentActivated,
                                std::chrono::milliseconds initialDelay) {
  return std::make_shared<stats>(std::move(system), std::move(send), std::move(iniFile),
                                 std::move(agentActivated), initialDelay);
}

}  // namespace stats
