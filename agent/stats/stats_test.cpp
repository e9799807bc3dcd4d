#include "stats/stats.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "msg/wire.hpp"
#include "sys/test_device_root.hpp"

namespace stats {
namespace {

using namespace std::chrono_literals;

sys::SystemInfo fixtureSystemInfo() {
  sys::SystemInfo info;
  info.SerialNumber = "ZRM58-0001";
  info.UpTime = 123456;
  info.Time = "Tue, 03 Dec 2024 14:05:09 UTC";
  info.Version = "2.1.0";
  info.Major = "2";
  info.Minor = "1";
  info.Build = "7";
  info.BuildType = "release";
  info.Version_Id = "2.1.0-7";
  info.Latitude = 45.5;
  info.Longitude = -73.25;
  return info;
}

sys::InterfaceData iface(std::string name, std::string ip) {
  sys::InterfaceData d;
  d.Name = std::move(name);
  d.Up = true;
  d.MacAddress = "00:11:22:33:44:55";
  d.IpAddress = std::move(ip);
  d.Netmask = "255.255.255.0";
  d.RxPackets = 10;
  d.TxPackets = 20;
  d.TxErrors = 1;
  d.RxBytes = 1000;
  d.TxBytes = 2000;
  return d;
}

StatsSources fixtureSources() {
  StatsSources s;
  s.System = fixtureSystemInfo();
  s.Interfaces = {{"eth0", iface("eth0", "192.168.1.1")}, {"wwan0", iface("wwan0", "10.0.0.2")}};
  s.Routes = {
      {"0.0.0.0", {"0.0.0.0", "10.0.0.1", "0.0.0.0", "UG", "0", "0", "0", "wwan0"}},
      {"192.168.1.0", {"192.168.1.0", "0.0.0.0", "255.255.255.0", "U", "0", "0", "0", "eth0"}}};
  s.Cell.SignalLevel = -71;
  s.Cell.NetworkName = std::string("Acme\0\0", 6);
  s.Cell.NetworkType = "LTE";
  s.Cell.LinkTime = 3600;
  s.Cell.CurrentUsage = 5;
  s.Cell.TodayUsage = 7;
  s.Cell.SinceConnectedRX = 100;
  s.Cell.SinceConnectedTX = 200;
  s.DeviceStates = api::TextMap{{"ssh", "enabled"}};
  s.Debug.RadioCrashCount = 2;
  return s;
}

std::string frame(const msg::Message& m) {
  auto text = msg::WriteFrame(m);
  EXPECT_TRUE(text.ok()) << text.error();
  return text.ok() ? *text : "";
}

TEST(StatsPayloadTest, StatsNotifyFrameIsExact) {
  const auto m =
      msg::NewNotify(msg::MessageType::StatsNotify, "ZRM58-0001", StatsPayload(fixtureSources()));
  auto ifaceJson = [](const std::string& name, const std::string& ip) {
    return R"({"name":")" + name + R"(","up":true,"macAddress":"00:11:22:33:44:55","ipAddress":")" +
           ip +
           R"(","netmask":"255.255.255.0","rxPackets":10,"rxErrors":0,"txPackets":20,)"
           R"("txErrors":1,"rxBytes":1000,"txBytes":2000})";
  };
  // Payload keys sorted; the records inside keep their field order.
  const std::string want =
      R"({"requestId":"","deviceId":"ZRM58-0001","type":"StatsNotify",)"
      R"("@class":"com.velmora.device.messages.DeviceMessage","state":"Completed","partial":false,)"
      R"("data":{"allowTunnel":false,)"
      R"("cell":{"signalLevel":-71,"networkName":"Acme\u0000\u0000","networkType":"LTE",)"
      R"("linkTime":3600,"currentUsage":5,"previousUsage":0,"disconnectCount":0,"lastUpdate":0,)"
      R"("todayUsage":7,"yesterdayUsage":0,"sinceConnectedRX":100,"sinceConnectedTX":200},)"
      R"("debugInfo":{"radioCrashCount":2},"deviceStates":{"ssh":"enabled"},)"
      R"("gateway":"10.0.0.1","lan":)" +
      ifaceJson("eth0", "192.168.1.1") +
      R"(,"system":{"serialNumber":"ZRM58-0001","upTime":123456,)"
      R"("time":"Tue, 03 Dec 2024 14:05:09 UTC","version":"2.1.0","major":"2","minor":"1",)"
      R"("build":"7","buildType":"release","Version_Id":"2.1.0-7","latitude":45.5,)"
      R"("longitude":-73.25},)"
      R"("wan":)" +
      ifaceJson("wwan0", "10.0.0.2") + "}}\n";
  EXPECT_EQ(frame(m), want);
}

TEST(StatsPayloadTest, MissingSourcesDegradeToEmptyValues) {
  const msg::Payload p = StatsPayload(StatsSources{});
  ASSERT_EQ(p.size(), 8U);
  EXPECT_EQ(p.at("lan"), ToJson(sys::InterfaceData{}));
  const auto wan = nlohmann::json::parse(msg::RawJsonText(p.at("wan")));
  EXPECT_EQ(wan.at("name"), "wan");
  EXPECT_EQ(wan.at("up"), false);
  EXPECT_EQ(p.at("gateway"), "");
  EXPECT_TRUE(p.at("deviceStates").is_null());
}

TEST(StatsPayloadTest, WanAndGatewayChoice) {
  struct Case {
    std::vector<std::string> interfaces;
    std::vector<std::string> routeFlags;  // one route per entry, gateway "gw<index>"
    std::string wantWan;
    std::string wantGateway;
  };
  const std::vector<Case> cases = {
      {{"eth0", "wwan0", "wwan1"}, {"U", "UG"}, "wwan0", "gw1"},
      {{"eth0", "wwan1"}, {"UGH"}, "wwan1", "gw0"},
      {{"eth0"}, {"U", "UH"}, "wan", ""},
      {{}, {}, "wan", ""},
  };
  for (const Case& c : cases) {
    StatsSources s;
    for (const auto& name : c.interfaces) {
      s.Interfaces[name] = iface(name, "10.1.1.1");
    }
    for (std::size_t i = 0; i < c.routeFlags.size(); ++i) {
      sys::RouteEntryData r;
      r.Destination = "10." + std::to_string(i) + ".0.0";
      r.Gateway = "gw" + std::to_string(i);
      r.Flags = c.routeFlags[i];
      s.Routes[r.Destination] = r;
    }
    const msg::Payload p = StatsPayload(s);
    EXPECT_EQ(nlohmann::json::parse(msg::RawJsonText(p.at("wan"))).at("name"), c.wantWan)
        << c.wantWan;
    EXPECT_EQ(p.at("gateway"), c.wantGateway) << c.wantWan;
  }
}

void fill(auto& field, std::string_view text) {
  std::copy(text.begin(), text.end(), field.begin());
}

TEST(StatsPayloadTest, InitStatsNotifyFrameIsExact) {
  sys::DeviceStat d;
  fill(d.ImeiNo, "356938035643809");  // 15 digits: five trailing zero bytes stay
  fill(d.PhoneNo, "+15551234567");
  fill(d.RadioFwVer, "SWI9X30C_02.33.03.00");
  fill(d.CarrierName, "Acme Wireless");
  const auto m =
      msg::NewNotify(msg::MessageType::InitStatsNotify, "ZRM58-0001", InitStatsPayload(d));
  EXPECT_EQ(frame(m),
            R"({"requestId":"","deviceId":"ZRM58-0001","type":"InitStatsNotify",)"
            R"("@class":"com.velmora.device.messages.DeviceMessage","state":"Completed",)"
            R"("partial":false,"data":{)"
            R"("carrier":[65,99,109,101,32,87,105,114,101,108,101,115,115,0,0,0,0,0,0,0],)"
            R"("imei":[51,53,54,57,51,56,48,51,53,54,52,51,56,48,57,0,0,0,0,0],)"
            R"("phone":[43,49,53,53,53,49,50,51,52,53,54,55,0,0,0,0,0,0],)"
            R"("radio":[83,87,73,57,88,51,48,67,95,48,50,46,51,51,46,48,51,46,48,48,0,0,0,0]}})"
            "\n");
}

TEST(StatsPeriodTest, ParsesSecondsAndRejectsUnusableValues) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"300", 300}, {"60.9", 60},
      {"1", 1},     {"+5", 5},
      {"1e2", 100}, {"", 300},
      {"abc", 300}, {"60s", 300},
      {"0", 300},   {"0.5", 300},
      {"-5", 300},  {"nan", 300},
      {" 60", 300}, {"1e300", 365 * 24 * 3600},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(StatsPeriod(text).count(), want) << '"' << text << '"';
  }
}

class fakeSystem final : public sys::System {
public:
  std::string GetSerialNumber() const override { return "SN1"; }
  sys::SystemInfo GetSystemInfo() const override { return fixtureSystemInfo(); }
  sys::SystemInfoMap GetSystemInfoAsMap() const override { return {}; }
  std::shared_ptr<common::Channel<bool>> InterfaceState() override { return interfaces; }
  common::Error Reboot() override { return {}; }

  // One waiting signal, as the interface-state monitor keeps it.
  std::shared_ptr<common::Channel<bool>> interfaces = std::make_shared<common::Channel<bool>>(1);
};

class fakeIni final : public inifile::IniFile {
public:
  std::string ReadKey(const std::string& section, const std::string& key,
                      const std::string& defaultVal) override {
    std::lock_guard lock(mu);
    return section == "Stats" && key == "StatsFrequency" && !frequency.empty() ? frequency
                                                                               : defaultVal;
  }
  void Register(std::function<void()> /*callback*/) override {}
  void set(std::string value) {
    std::lock_guard lock(mu);
    frequency = std::move(value);
  }

  std::mutex mu;
  std::string frequency;
};

// Live sources read from an empty sandbox device, so payloads build quickly and degrade.
class StatsLoopTest : public sys::testing::DeviceRootTest {
protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    ini->set("1");
    sent = std::make_shared<common::Channel<msg::Message>>(100);
    stats = NewStats(
        system, [out = sent](msg::Message m) { out->send(std::move(m)); }, ini, activated, 100ms);
  }

  // The types sent within `window`, or the first `atMost` of them as soon as they are there
  // (building a payload can take a while on a loaded machine).
  std::vector<msg::MessageType> sentWithin(std::chrono::milliseconds window,
                                           std::size_t atMost = SIZE_MAX) {
    std::vector<msg::MessageType> types;
    const auto deadline = std::chrono::steady_clock::now() + window;
    while (types.size() < atMost) {
      auto m = sent->recvUntil(deadline);
      if (!m) {
        break;
      }
      types.push_back(m->Type);
    }
    return types;
  }

  std::shared_ptr<fakeSystem> system = std::make_shared<fakeSystem>();
  std::shared_ptr<fakeIni> ini = std::make_shared<fakeIni>();
  std::shared_ptr<common::Channel<bool>> activated = std::make_shared<common::Channel<bool>>();
  std::shared_ptr<common::Channel<msg::Message>> sent;
  std::shared_ptr<Stats> stats;
};

TEST_F(StatsLoopTest, GetStatsIsAnsweredAsStatsNotify) {
  msg::Message request;
  request.RequestId = "r1";
  request.DeviceId = "d1";
  request.Type = msg::MessageType::GetStats;
  stats->Send(request);
  const auto reply = sent->tryRecv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Type, msg::MessageType::StatsNotify);
  EXPECT_EQ(reply->State, msg::MessageState::Completed);
  EXPECT_EQ(reply->RequestId, "r1");
  EXPECT_EQ(reply->DeviceId, "d1");
  EXPECT_EQ(reply->Data.size(), 8U);
  EXPECT_TRUE(reply->Data.at("deviceStates").is_null());  // no agent information file
}

TEST_F(StatsLoopTest, ConnectNotifiesUntilDisconnect) {
  using T = msg::MessageType;
  ASSERT_FALSE(stats->Start());

  stats->SetConnected(false);  // without a connect: nothing starts and nothing stops
  ini->set("5");
  stats->SetConnected(true);
  EXPECT_EQ(sentWithin(5s, 2), (std::vector<T>{T::InitStatsNotify, T::StatsNotify}));

  // Events send at once; the period (read before the wait) then starts over.
  system->interfaces->send(true);
  activated->send(true);
  EXPECT_EQ(sentWithin(5s, 2), (std::vector<T>{T::StatsNotify, T::StatsNotify}));
  // Let the loop read the period and start its wait before the period changes.
  EXPECT_EQ(sentWithin(300ms), (std::vector<T>{}));
  ini->set("1");
  // The current 5 s wait still runs; after it, passes of 1 s (one send, not two, at 5 s).
  EXPECT_EQ(sentWithin(2700ms), (std::vector<T>{}));
  // Sends at 5 s and 6 s. The window ends at 8 s, time for a slow payload build, and still
  // before a 5 s period would send a second time (at 10 s).
  EXPECT_EQ(sentWithin(5s, 2).size(), 2U);

  stats->SetConnected(false);
  sentWithin(1s);
  EXPECT_EQ(sentWithin(2500ms), (std::vector<T>{}));
  // Signals while switched off wait for the next connect instead of sending.
  system->interfaces->send(true);
  EXPECT_EQ(sentWithin(300ms), (std::vector<T>{}));

  // Every connect has its own first notifications; the waiting signal goes out at once.
  ini->set("60");
  stats->SetConnected(true);
  EXPECT_EQ(sentWithin(5s, 3),
            (std::vector<T>{T::StatsNotify, T::InitStatsNotify, T::StatsNotify}));
  stats->Stop();
}

// A switch off and on again before the thread looks is still a connect, and a disconnect does
// not cancel the first notifications of the connect before it.
TEST_F(StatsLoopTest, SwitchesSeenLateStillCountAsConnects) {
  using T = msg::MessageType;
  for (int i = 0; i < 100; ++i) {
    stats->SetConnected(true);  // never waits, even with no thread to take it
    stats->SetConnected(false);
  }
  ASSERT_FALSE(stats->Start());
  EXPECT_EQ(sentWithin(5s, 2), (std::vector<T>{T::InitStatsNotify, T::StatsNotify}));
  // Off: no periodic notifications (the period is 1 s).
  EXPECT_EQ(sentWithin(1500ms), (std::vector<T>{}));
}

TEST_F(StatsLoopTest, StopEndsTheThreadWhileItWaits) {
  ini->set("3600");
  stats->Stop();  // not started: nothing to end
  ASSERT_FALSE(stats->Start());
  ASSERT_FALSE(stats->Start());  // already running: no second thread
  stats->SetConnected(true);
  EXPECT_EQ(sentWithin(5s, 2).size(), 2U);
  const auto before = std::chrono::steady_clock::now();
  stats->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(sentWithin(300ms), (std::vector<msg::MessageType>{}));
  // Started again after a stop, and ended by destruction.
  ASSERT_FALSE(stats->Start());
  stats->SetConnected(false);
  stats.reset();
}

}  // namespace
}  // namespace stats
