// The connection, the dispatcher, registration and the statistics task together, against the
// cloud simulator (an independent WebSocket server) over real TLS on loopback.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/agent_info.hpp"
#include "cfg/handler.hpp"
#include "conn/cloudsim_testing.hpp"
#include "conn/connection.hpp"
#include "logging/log_capture_testing.hpp"
#include "logging/rate_limit.hpp"
#include "main/msg_handler.hpp"
#include "main/state_recorder.hpp"
#include "main/tls_config.hpp"
#include "stats/stats.hpp"
#include "sys/test_device_root.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;
using logging::testing::LogCapture;
using nlohmann::json;

// Registered during static initialisation, before any test runs. The pointer is kept only to make
// that call happen; GoogleTest owns the environment.
[[maybe_unused]] ::testing::Environment* const capture =
    ::testing::AddGlobalTestEnvironment(new LogCapture("cloud_session_test"));

// Settings with nothing configured: a read gives back the caller's default, and since nothing ever
// changes, the callback is dropped.
class statsIni final : public inifile::IniFile {
public:
  std::string ReadKey(const std::string& /*section*/, const std::string& /*key*/,
                      const std::string& defaultVal) override {
    return defaultVal;
  }
  void Register(std::function<void()> /*callback*/) override {}
};

// How long after "connect" the first notifications go out (10 s on the device).
constexpr auto kStatsDelay = 300ms;

// The agent's cloud side as the entry wires it, in this process.
class CloudSessionTest : public sys::testing::DeviceRootTest {
protected:
  // The base class goes first because Path is used from here on. The TLS context trusts the
  // simulator's own CA with verification left on, so the tests go through a real certificate
  // check.
  void SetUp() override {
    DeviceRootTest::SetUp();
    std::filesystem::copy(std::string(ZRM_SOURCE_DIR) + "/sim/device", Path("/"),
                          std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(Path("/velm/bin"));
    std::filesystem::create_directories(Path("/cloud"));
    sim = std::make_unique<conn::testing::CloudSimProcess>(Path("/cloud"));
    ASSERT_TRUE(sim->ok());
    auto tls = getTlsConfig(sim->ca(), false);
    ASSERT_TRUE(tls.ok());
    tls_ = std::move(*tls);
    // The limiter is shared by the whole process and holds a text back for an hour; without this,
    // a failure logged by one test would be missing from the next.
    logging::resetLogLimit();
    options.retryDelay = 300ms;
    options.clock.yearCommand = "echo 2026";
    // The same recorder as in the agent's entry; connectionState reads back what it writes.
    options.stateObserver = [recorder = std::make_shared<StateRecorder>()](
                                const std::vector<std::string>& states) { (*recorder)(states); };
  }

  // Stops things in order of dependence: Shutdown makes Start return so that the loop can be
  // joined, and only then are the handler and statistics it feeds stopped. The simulator and the
  // device tree go last. The null checks cover a test that ended before StartAgent.
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "--- agent log ---\n" << LogCapture::Text();
    }
    if (connection) {
      connection->Shutdown();
    }
    if (loop.joinable()) {
      loop.join();
    }
    if (handler) {
      handler->Stop();
    }
    if (statistics) {
      statistics->Stop();
    }
    sim.reset();
    DeviceRootTest::TearDown();
  }

  // Starts the agent's tasks and turns the connection on, against `url`.
  void StartAgent(const std::string& url) {
    // The options and the TLS context are taken here, so tests that change either do so before
    // calling StartAgent.
    connection = conn::NewConnection(url, tls_.get(), options);
    auto system = sys::NewSystem("ZRM58-TEST", "tenant-1", 0, 0);
    const SendFn send = [c = connection](msg::Record r) { return c->Send(std::move(r)); };
    statistics = stats::NewStats(
        system, [send](msg::Message m) { (void)send(std::move(m)); }, std::make_shared<statsIni>(),
        std::make_shared<common::Channel<bool>>(), 1s);
    handler = newMessageHandler(cfg::NewUnavailableConfig(), system, statistics, send, "tenant-1");
    // Start returns an error object, so false means success.
    ASSERT_FALSE(statistics->Start());
    // The thread holds its own shared pointers and does not touch the fixture's members.
    loop = std::thread([c = connection, h = handler] {
      c->Start([h] { return h->Register(); }, [h](msg::Message m) { h->Submit(std::move(m)); });
    });
    connection->Command("connect");
    statistics->SetConnected(true);
  }

  // Reads the recorded state afresh on each call. With no connection entry it returns a fallback
  // instead of failing, so awaitState can poll before the first state is written.
  static std::string connectionState() {
    api::AgentFileInfo info;
    (void)info.GetActivationStatus();
    return info.Connection ? info.Connection->at("state") : "";
  }

  // The state once it reads `want`, or what it reads after 5 s: it is recorded just after
  // the step the simulator sees.
  static std::string awaitState(const std::string& want) {
    std::string state = connectionState();
    // 250 rounds of 20 ms make up the 5 s. Returning the last state rather than a yes or no lets a
    // failed comparison show what was there.
    for (int i = 0; i < 250 && state != want; ++i) {
      std::this_thread::sleep_for(20ms);
      state = connectionState();
    }
    return state;
  }

  // The next registration, or null.
  json nextRegistration(double timeout = 15) {
    // The long default leaves room for a lost link to be noticed, the retry pause and a new
    // handshake.
    return sim->Wait({{"class", "com.quorbel.ws.common.ClientConnect"}}, timeout);
  }

  // Asserts only that the simulator accepted the command; what the agent makes of the request is
  // for the test to check.
  void sendRequest(const std::string& type, const std::string& id) {
    ASSERT_TRUE(sim->Command({{"cmd", "send"},
                              {"json",
                               {{"requestId", id},
                                {"deviceId", "ZRM58-TEST"},
                                {"type", type},
                                {"@class", "com.velmora.cloud.Request"},
                                {"state", "None"},
                                {"partial", false},
                                {"data", nullptr}}}})
                    .value("ok", false));
  }

  std::unique_ptr<conn::testing::CloudSimProcess> sim;
  TlsContext tls_;
  conn::Options options;
  std::shared_ptr<conn::Conn> connection;
  std::shared_ptr<stats::Stats> statistics;
  std::shared_ptr<MessageHandler> handler;
  // Runs connection->Start, so it ends only after Shutdown. It must be joined before the fixture
  // is destroyed, since destroying a joinable std::thread terminates the process.
  std::thread loop;
};

TEST_F(CloudSessionTest, RegistersFirstThenReportsAndAnswers) {
  StartAgent(sim->url());
  const json first = sim->Wait({{"event", "connect"}});
  ASSERT_FALSE(first.is_null());
  const json registration = nextRegistration();
  ASSERT_FALSE(registration.is_null());
  // Nothing of this connection came before the registration.
  EXPECT_EQ(registration["n"].get<int>(), first["n"].get<int>() + 1);
  const json& attributes = registration["json"]["clientAttributes"];
  EXPECT_EQ(registration["json"]["clientId"], "ZRM58-TEST");
  // Eleven is also the number of keys checked below, so together the two checks rule out any extra
  // attribute.
  EXPECT_EQ(attributes.size(), 11U) << attributes.dump();
  for (const char* key : {"serialNumber", "upTime", "time", "version", "major", "minor", "build",
                          "buildType", "versionId", "latitude", "longitude"}) {
    EXPECT_TRUE(attributes.contains(key)) << key;
  }
  // Every record is one text frame ending in a line feed.
  EXPECT_EQ(registration["text"].get<std::string>().back(), '\n');

  const json init = sim->Wait({{"type", "InitStatsNotify"}});
  const json stats = sim->Wait({{"type", "StatsNotify"}});
  ASSERT_FALSE(init.is_null());
  ASSERT_FALSE(stats.is_null());
  // n is the simulator's running number for what it saw, so a smaller one means an earlier
  // arrival.
  EXPECT_LT(init["n"].get<int>(), stats["n"].get<int>());
  EXPECT_GE(stats["ts"].get<double>() - registration["ts"].get<double>(), 0.25);
  EXPECT_EQ(stats["json"]["deviceId"], "ZRM58-TEST");
  EXPECT_EQ(stats["json"]["requestId"], "");
  EXPECT_EQ(stats["json"]["data"]["system"]["serialNumber"], "ZRM58-TEST");
  EXPECT_EQ(awaitState("connected"), "connected");

  sendRequest("GetStats", "req-42");
  const json reply = sim->Wait({{"type", "StatsNotify"}});
  ASSERT_FALSE(reply.is_null());
  // A reply carries the id of its request, which tells it apart from a periodic notification.
  EXPECT_EQ(reply["json"]["requestId"], "req-42");
  EXPECT_EQ(reply["json"]["state"], "Completed");

  // Types the agent does not handle are logged and get no answer.
  sendRequest("DeactivateAgent", "x-1");
  sendRequest("NoSuchType", "x-2");
  const json ping = sim->Command({{"cmd", "ping"}, {"data", "hello"}});
  EXPECT_TRUE(ping.value("pong", false)) << ping.dump();
  // Gives the agent time to write the log lines counted below.
  std::this_thread::sleep_for(300ms);
  const std::string log = LogCapture::Text();
  EXPECT_EQ(LogCapture::Count("Received unknown message type: DeactivateAgent"), 1U);
  // A type name the agent does not know at all is logged as blank, whereas DeactivateAgent, known
  // but not handled, is logged by name.
  EXPECT_EQ(LogCapture::Count("Received unknown message type: \n"), 1U);
  EXPECT_NE(log.find("Received Ping message: hello- Sending Pong"), std::string::npos);
  EXPECT_TRUE(sim->Wait({{"type", "StatsNotify"}}, 0.2).is_null());

  // "disconnect": the socket closes, the state says so, and nothing reconnects.
  connection->Command("disconnect");
  EXPECT_FALSE(sim->Wait({{"event", "disconnect"}}).is_null());
  // Well beyond the 300 ms retry delay, so a reconnection would have shown up by now.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(sim->Wait({{"event", "connect"}}, 0.1).is_null());
  EXPECT_EQ(awaitState("disconnected"), "disconnected");
}

TEST_F(CloudSessionTest, BadInputEndsTheConnectionAndTheDeviceRegistersAgain) {
  StartAgent(sim->url());
  ASSERT_FALSE(nextRegistration().is_null());

  // A frame of exactly the limit is read (and, having no known type, ignored).
  ASSERT_TRUE(sim->Command({{"cmd", "oversize"}, {"bytes", 4096}}).value("ok", false));
  EXPECT_TRUE(sim->Wait({{"event", "disconnect"}}, 1).is_null());

  // Each entry must end the connection: one byte over the limit, truncated JSON, a type and a
  // state of the wrong JSON kind, a dropped socket, and a normal close (1000), after which the
  // device must register again too.
  const json bad[] = {
      {{"cmd", "oversize"}, {"bytes", 4097}},
      {{"cmd", "send"}, {"text", "{\"type\": \"GetStats\", "}},
      {{"cmd", "send"}, {"text", "{\"type\": 9}"}},
      {{"cmd", "send"}, {"text", "{\"state\": true}"}},
      {{"cmd", "drop"}},
      {{"cmd", "close"}, {"code", 1000}},
  };
  for (const json& command : bad) {
    ASSERT_TRUE(sim->Command(command).value("ok", false)) << command.dump();
    EXPECT_FALSE(sim->Wait({{"event", "disconnect"}}).is_null()) << command.dump();
    // Besides being a check, this makes sure that the next command finds a live connection.
    EXPECT_FALSE(nextRegistration().is_null()) << command.dump();
  }
  const std::string log = LogCapture::Text();
  // 57 is the byte value of the character 9, the offending value in {"type": 9}.
  EXPECT_NE(log.find("Error during read: type should be a string; got [57]"), std::string::npos);
  EXPECT_EQ(awaitState("connected"), "connected");
}

// With a ping every 300 ms, about five fit into one 1500 ms read deadline, so a single late pong
// does not end the link. The 3 s watched first are twice the deadline: the link survives them only
// if something keeps extending it.
TEST_F(CloudSessionTest, PingsKeepTheLinkAliveAndSilenceDropsIt) {
  options.pingPeriod = 300ms;
  options.readDeadline = 1500ms;
  StartAgent(sim->url());
  ASSERT_FALSE(nextRegistration().is_null());
  // The service's pongs move the deadline on.
  EXPECT_TRUE(sim->Wait({{"event", "disconnect"}}, 3).is_null());
  EXPECT_FALSE(sim->Wait({{"event", "ping"}}, 1).is_null());

  ASSERT_TRUE(sim->Command({{"cmd", "pongs"}, {"on", false}}).value("ok", false));
  // Pings still go out but nothing comes back, so the deadline runs out about 1.5 s after the last
  // pong, well inside these 5 s.
  const json gone = sim->Wait({{"event", "disconnect"}}, 5);
  ASSERT_FALSE(gone.is_null());
  // Switched back on before the new registration is awaited, or the next link would run into the
  // same timeout.
  ASSERT_TRUE(sim->Command({{"cmd", "pongs"}, {"on", true}}).value("ok", false));
  EXPECT_FALSE(nextRegistration().is_null());
  EXPECT_NE(LogCapture::Text().find("Error during read: i/o timeout"), std::string::npos);
}

// Pings must get their turn although records are always waiting to be sent. The 2.5 s of flooding
// outlast the 1500 ms read deadline, so starved pings would also show as a disconnect at the end.
TEST_F(CloudSessionTest, PingsGoOutWhileSendAlwaysHasASender) {
  options.pingPeriod = 300ms;
  options.readDeadline = 1500ms;
  StartAgent(sim->url());
  ASSERT_FALSE(nextRegistration().is_null());
  // Senders that never let Send go empty.
  std::atomic<bool> flooding{true};
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&] {
      // Ends when flooding is cleared or when Send refuses a record, so a lost connection does not
      // leave the senders spinning.
      while (flooding && connection->Send(msg::NewNotify(msg::MessageType::StatsNotify,
                                                         "ZRM58-TEST", msg::Payload{}))) {
      }
    });
  }
  const int before = sim->Command({{"cmd", "status"}})["records"];
  std::this_thread::sleep_for(2500ms);
  flooding = false;
  for (auto& t : senders) {
    t.join();
  }
  const int after = sim->Command({{"cmd", "status"}})["records"];
  // Proves that the senders really kept the connection busy; otherwise the ping count would say
  // little.
  EXPECT_GT(after - before, 100);
  // Pings written while the senders were at it (entries before `after`).
  int pings = 0;
  // Pings go on after the flood, so the loop needs the bound on n as well as the timeout to stop
  // counting.
  for (json p = sim->Wait({{"event", "ping"}}, 1); !p.is_null() && p["n"].get<int>() < after;
       p = sim->Wait({{"event", "ping"}}, 1)) {
    ++pings;
  }
  // 2500 ms / 300 ms leaves room for about eight, so five tolerates a slow machine.
  EXPECT_GE(pings, 5);  // one every 300 ms
  EXPECT_TRUE(sim->Wait({{"event", "disconnect"}}, 0.2).is_null());
}

// Accepts TCP connections and closes them at once: a service that is there but never talks.
class ClosingListener {
public:
  // The port is left at zero, so the kernel picks a free one and getsockname tells which. The
  // thread starts last, once the descriptor and port it depends on are in place.
  ClosingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // Reached when the destructor shuts the listening socket down; this is how the thread
        // ends.
        if (c < 0) {
          return;
        }
        {
          // acceptTimes reads the list from the test's thread while this one is still adding to
          // it.
          std::lock_guard lock(mu_);
          times_.push_back(std::chrono::steady_clock::now());
        }
        ++accepted;
        ::close(c);
      }
    });
  }
  // Shutdown wakes the blocked accept, and the descriptor is closed only after the join, so the
  // thread cannot call accept on a number that has been closed or reused.
  ~ClosingListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  std::atomic<int> accepted{0};

  // When each connection was accepted.
  std::vector<std::chrono::steady_clock::time_point> acceptTimes() {
    // Returns a copy made under the lock, which the caller can walk while more connections arrive.
    std::lock_guard lock(mu_);
    return times_;
  }

private:
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(CloudSessionTest, UnreachableServiceIsRetriedAndLoggedOnce) {
  ClosingListener listener;
  StartAgent("wss://127.0.0.1:" + std::to_string(listener.port()) + "/ws");
  ASSERT_EQ(awaitState("failed"), "failed");
  // Remembers the inode of the state file; a file replaced by a later write would normally have
  // another one.
  struct stat first {};
  ASSERT_EQ(::stat(api::AgentInfoPath().c_str(), &first), 0);
  std::this_thread::sleep_for(1500ms);  // about five more attempts, 300 ms apart
  // 1500 ms / 300 ms gives about five attempts on top of those made before "failed" was seen. The
  // range allows for longer pauses and a slow machine.
  EXPECT_GE(listener.accepted.load(), 3);
  EXPECT_LE(listener.accepted.load(), 8);
  struct stat later {};
  ASSERT_EQ(::stat(api::AgentInfoPath().c_str(), &later), 0);
  EXPECT_EQ(first.st_ino, later.st_ino);  // "failed" was written once

  const std::string log = LogCapture::Text();
  // Several attempts have failed by now, yet each text appears once: the limiter cleared in SetUp
  // passes the first occurrence and holds back the repeats.
  EXPECT_EQ(LogCapture::Count("FAILED to Create Connection \n"), 1U);
  EXPECT_EQ(LogCapture::Count("FAILED to connect to server: "), 1U);
  EXPECT_EQ(
      LogCapture::Count("Intiating connection to 127.0.0.1:" + std::to_string(listener.port())),
      1U);
}

TEST_F(CloudSessionTest, PausesAfterFailedAttemptsAreSpreadOverTheirRange) {
  // Each attempt fails as soon as the listener closes it, so the time between two accepts is
  // the pause plus a dial on loopback (the slack, generous for a loaded machine).
  constexpr auto kBase = 500ms;
  constexpr auto kSlack = 200ms;
  constexpr std::size_t kPauses = 10;
  struct Case {
    double jitter;
    std::unique_ptr<ClosingListener> listener;
    std::shared_ptr<conn::Conn> conn;
    std::thread loop;
  };
  // With the 500 ms base and 200 ms slack, jitter 0 allows pauses of 500 to 700 ms, and jitter 0.5
  // allows 500 to 950 ms, as 500 * 1.5 = 750 before the slack.
  Case cases[] = {{0.0, {}, {}, {}}, {0.5, {}, {}, {}}};
  // Both connections run side by side, so the test lasts about as long as the slower one.
  for (Case& c : cases) {
    c.listener = std::make_unique<ClosingListener>();
    conn::Options o = options;
    // Neither connection should write the shared state file, which this test does not look at.
    o.stateObserver = nullptr;
    o.retryDelay = kBase;
    o.retryJitter = c.jitter;
    c.conn = conn::NewConnection(c.listener->url(), tls_.get(), o);
    // No callbacks are needed: the listener closes each connection before the dial can complete,
    // so there is never a session to register or to read from.
    c.loop = std::thread([conn = c.conn] { conn->Start(nullptr, nullptr); });
    c.conn->Command("connect");
  }
  // One deadline for both cases. If it passes, the wait ends and the size check below reports the
  // shortage.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (Case& c : cases) {
    // Ten pauses lie between eleven accepts, hence the extra one.
    while (c.listener->acceptTimes().size() < kPauses + 1 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    // Both loops are stopped and joined before anything is asserted: a failed ASSERT leaves the
    // test at once, and a thread still joinable would then terminate the process.
    c.conn->Shutdown();
    c.loop.join();
  }
  for (Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "jitter " << c.jitter);
    const auto times = c.listener->acceptTimes();
    ASSERT_GE(times.size(), kPauses + 1);
    std::vector<std::chrono::milliseconds> pauses;
    for (std::size_t i = 1; i < times.size(); ++i) {
      pauses.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]));
    }
    const auto [least, most] = std::minmax_element(pauses.begin(), pauses.end());
    // Jitter only lengthens a pause, so the base is a strict lower limit and needs no slack.
    EXPECT_GE(*least, kBase);
    EXPECT_LE(*most, std::chrono::duration_cast<std::chrono::milliseconds>(kBase * (1 + c.jitter)) +
                         kSlack);
    if (c.jitter > 0) {
      // Drawn anew for each pause: ten draws over 250 ms are not all within 60 ms of each
      // other (odds about 1 in 40000).
      EXPECT_GE(*most - *least, 60ms);
    }
  }
}

TEST_F(CloudSessionTest, DisconnectAbortsAStalledDialAtOnce) {
  // The simulator opens a further listener that accepts a dial and then leaves it hanging at the
  // given stage; its reply carries the URL to use.
  const json listener = sim->Command({{"cmd", "stall_listener"}, {"stage", "upgrade"}});
  ASSERT_TRUE(listener.value("ok", false)) << listener.dump();
  // Far longer than the 2 s allowed below, so only the disconnect, not the handshake limit, can
  // end the dial in time.
  options.handshakeTimeout = 30s;
  StartAgent(listener["url"]);
  // Makes sure that the dial is really hanging before it is interrupted.
  ASSERT_FALSE(sim->Wait({{"event", "stalled"}}).is_null());
  const std::string switchedOff = "Cloud connection switched off; no further attempts";
  const std::size_t before = LogCapture::Count(switchedOff);  // the log spans the whole binary
  const auto asked = std::chrono::steady_clock::now();
  connection->Command("disconnect");
  EXPECT_EQ(awaitState("disconnected"), "disconnected");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_EQ(LogCapture::Count(switchedOff), before + 1);
  // Nothing dials any more, and the loop still takes commands.
  EXPECT_TRUE(sim->Wait({{"event", "stalled"}}, 1).is_null());
  connection->Command("connect");
  EXPECT_FALSE(sim->Wait({{"event", "stalled"}}).is_null());
}

TEST_F(CloudSessionTest, DisconnectJustAfterALostLinkLeavesTheConnectionOff) {
  StartAgent(sim->url());
  // "disconnect" lands before, during or after the reconnection that the drop starts.
  for (const auto delay : {0ms, 30ms, 200ms}) {
    // The first pass uses the connection StartAgent turned on; each later one starts from the
    // disconnected state its predecessor left.
    if (delay != 0ms) {
      connection->Command("connect");
    }
    ASSERT_FALSE(nextRegistration().is_null()) << delay.count();
    ASSERT_TRUE(sim->Command({{"cmd", "drop"}}).value("ok", false));
    std::this_thread::sleep_for(delay);
    connection->Command("disconnect");
    // Longer than the 300 ms retry delay, so a reconnection that slipped past the disconnect would
    // be visible to the checks below.
    std::this_thread::sleep_for(1s);
    // Asks both sides: the simulator must hold no connection, and the agent must have recorded the
    // same.
    EXPECT_TRUE(sim->Command({{"cmd", "status"}})["connections"].empty()) << delay.count();
    EXPECT_EQ(awaitState("disconnected"), "disconnected") << delay.count();
  }
}

TEST_F(CloudSessionTest, UntrustedServiceIsAFailedAttempt) {
  // Trust a CA of another simulator: the handshake must fail on the certificate.
  std::filesystem::create_directories(Path("/other"));
  // A second simulator in its own directory, started only for its CA; the agent still dials the
  // first one.
  conn::testing::CloudSimProcess other(Path("/other"));
  auto tls = getTlsConfig(other.ca(), false);
  ASSERT_TRUE(tls.ok());
  // Replaces the context from SetUp before StartAgent hands it to the connection.
  tls_ = std::move(*tls);
  StartAgent(sim->url());
  EXPECT_EQ(awaitState("failed"), "failed");
  // No registration may reach the service, not even on a retry, since the handshake fails before
  // any record is sent.
  EXPECT_TRUE(nextRegistration(0.5).is_null());
  EXPECT_NE(LogCapture::Text().find("certificate verify failed"), std::string::npos);
}

}  // namespace
}  // namespace agent
