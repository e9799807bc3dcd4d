// Figures for the statistics answer: how long one "StatsNotify" payload takes to build (from
// fixed sources, and from the sandbox device's own tools), and how many "GetStats" requests
// the agent answers per second over TLS on loopback, against the cloud simulator.
//
// Run through bench/agent_stats.sh, which builds the Release tree and sets DEVICE_ROOT.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include "cfg/handler.hpp"
#include "conn/cloudsim_testing.hpp"
#include "conn/connection.hpp"
#include "logging/logger.hpp"
#include "main/msg_handler.hpp"
#include "main/tls_config.hpp"
#include "msg/wire.hpp"
#include "stats/stats.hpp"

namespace {

using namespace std::chrono_literals;

stats::StatsSources fixedSources() {
  stats::StatsSources s;
  s.System.SerialNumber = "ZRM58-BENCH";
  s.System.Time = "Tue, 15 Dec 2026 12:00:00 UTC";
  for (const char* name : {"eth0", "wwan0"}) {
    sys::InterfaceData d;
    d.Name = name;
    d.Up = true;
    d.MacAddress = "00:11:22:33:44:55";
    d.IpAddress = "192.168.1.1";
    d.Netmask = "255.255.255.0";
    d.RxBytes = 123456789;
    s.Interfaces[name] = d;
  }
  s.Routes["0.0.0.0"] = {"0.0.0.0", "10.0.0.1", "0.0.0.0", "UG", "0", "0", "0", "wwan0"};
  s.Cell.NetworkName = "Operator";
  s.DeviceStates = api::TextMap{{"ssh", "enabled"}};
  return s;
}

void BM_PayloadFromFixedSources(benchmark::State& state) {
  const auto sources = fixedSources();
  for (auto _ : state) {
    auto frame = msg::WriteFrame(
        msg::NewNotify(msg::MessageType::StatsNotify, "ZRM58-BENCH", stats::StatsPayload(sources)));
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_PayloadFromFixedSources);

// What a "GetStats" costs on the device: the tools run, their output is parsed, the frame is
// written.
void BM_PayloadFromDeviceTools(benchmark::State& state) {
  auto system = sys::NewSystem("ZRM58-BENCH", "tenant", 0, 0);
  for (auto _ : state) {
    auto frame =
        msg::WriteFrame(msg::NewNotify(msg::MessageType::StatsNotify, "ZRM58-BENCH",
                                       stats::StatsPayload(stats::CollectStatsSources(*system))));
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_PayloadFromDeviceTools)->Unit(benchmark::kMillisecond);

class nullIni final : public inifile::IniFile {
public:
  std::string ReadKey(const std::string&, const std::string&, const std::string& d) override {
    return d;
  }
  void Register(std::function<void()>) override {}
};

// Sends `requests` "GetStats" requests as fast as the simulator's control connection takes
// them and times until the last answer has been recorded.
void getStatsOverTls(int requests) {
  const std::string dir = std::filesystem::temp_directory_path() / "zrm-stats-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  conn::testing::CloudSimProcess sim(dir);
  auto tls = agent::getTlsConfig(sim.ca(), false);
  if (!sim.ok() || !tls) {
    std::fprintf(stderr, "cannot start the cloud simulator\n");
    return;
  }
  auto connection = conn::NewConnection(sim.url(), tls->get());
  auto system = sys::NewSystem("ZRM58-BENCH", "tenant", 0, 0);
  const agent::SendFn send = [connection](msg::Record r) { return connection->Send(std::move(r)); };
  auto statistics = stats::NewStats(
      system, [send](msg::Message m) { (void)send(std::move(m)); }, std::make_shared<nullIni>(),
      std::make_shared<common::Channel<bool>>());
  auto handler =
      agent::newMessageHandler(cfg::NewUnavailableConfig(), system, statistics, send, "tenant");
  std::thread loop([connection, handler] {
    connection->Start([handler] { return handler->Register(); },
                      [handler](msg::Message m) { handler->Submit(std::move(m)); });
  });
  connection->Command("connect");
  sim.Wait({{"class", "com.quorbel.ws.common.ClientConnect"}});

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < requests; ++i) {
    sim.Command({{"cmd", "send"},
                 {"json",
                  {{"requestId", "b" + std::to_string(i)},
                   {"type", "GetStats"},
                   {"state", "None"},
                   {"data", nullptr}}}});
  }
  int answered = 0;
  int busy = 0;  // refused at once because the quick lane was full
  for (; answered < requests; ++answered) {
    const auto reply = sim.Wait({{"type", "StatsNotify"}}, 60);
    if (reply.is_null()) {
      break;
    }
    busy += reply["json"].value("state", "") == "Failed" ? 1 : 0;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "GetStats over TLS on loopback: %d of %d answered (%d of them busy) in %.2f s: "
      "%.1f requests/s\n",
      answered, requests, busy, seconds, answered / seconds);

  connection->Shutdown();
  loop.join();
  handler->Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  // Quiet: the agent's notices would dominate the output and the time.
  logging::InitLogger("stats_bench",
                      std::make_shared<logging::LineLogger>(::open("/dev/null", O_WRONLY), "", 0),
                      false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  getStatsOverTls(argc > 1 ? std::atoi(argv[1]) : 200);
  return 0;
}
