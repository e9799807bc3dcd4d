/*
 * Checks how requests travel from Submit through the two lanes to their handlers, and what comes
 * back when one is refused. The fixture wires the real message handler to recording doubles:
 * configuration and statistics calls land in one channel, replies in another. Since lanes run
 * requests away from the test thread, the tests wait on those channels with timeouts instead of
 * looking at once. The reboot test instead polls for a file written by a script under the device
 * root.
 */
#include "main/msg_handler.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "logging/log_capture_testing.hpp"
#include "sys/test_device_root.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;
using T = msg::MessageType;

// GoogleTest takes ownership of the environment, so nothing here deletes it. Initializing this
// constant registers it before the tests run.
[[maybe_unused]] ::testing::Environment* const capture =
    ::testing::AddGlobalTestEnvironment(new logging::testing::LogCapture("msg_handler_test"));

// Records which handler got which request.
class recordingConfig final : public cfg::Config {
public:
  void Get(const msg::Message& m) override { add("Get", m); }
  void Set(const msg::Message& m) override { add("Set", m); }
  void HandleGetLogs(const msg::Message& m) override { add("HandleGetLogs", m); }
  void HandleTunnelOperation(const msg::Message& m, msg::MessageType type) override {
    // The type is part of the recorded text, so a test also checks the separate type argument: an
    // open request gives "HandleTunnelOperation/OpenTunnel" and its id.
    add("HandleTunnelOperation/" + std::string(msg::String(type)), m);
  }
  void HandleKeyMessage(const msg::Message& m) override { add("HandleKeyMessage", m); }
  void HandleFirmwareUpgradeRequest(const msg::Message& m) override {
    add("HandleFirmwareUpgradeRequest", m);
  }
  // A gated command counts itself in, blocks until the gate closes and is recorded only
  // afterwards. A recorded call therefore means a finished one.
  void HandleExecuteCommand(const msg::Message& m) override {
    if (gate != nullptr) {
      const int now = ++running;
      int seen = maxRunning.load();
      // Raises the maximum without losing a concurrent update: a failed exchange reloads seen, and
      // the loop ends once the stored value is at least now.
      while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
      }
      (void)gate->recv();
      --running;
    }
    add("HandleExecuteCommand", m);
  }

  void add(const std::string& what, const msg::Message& m) { calls.send(what + " " + m.RequestId); }
  common::Channel<std::string> calls{100};
  // When set, a remote command holds its task until the gate is closed.
  common::Channel<bool>* gate = nullptr;
  // Atomic because lane tasks change the counters while the test thread reads them.
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};
};

class recordingStats final : public stats::Stats {
public:
  // Shares the configuration double's channel by reference, so that channel must outlive this
  // object. One receive then covers both kinds of handler.
  explicit recordingStats(common::Channel<std::string>& calls) : calls_(calls) {}
  void Send(const msg::Message& m) override { calls_.send("Stats.Send " + m.RequestId); }
  common::Error Start() override { return {}; }
  void SetConnected(bool /*on*/) override {}
  void Stop() override {}

private:
  common::Channel<std::string>& calls_;
};

class fixedSystem final : public sys::System {
public:
  std::string GetSerialNumber() const override { return "ZRM58-0042"; }
  sys::SystemInfo GetSystemInfo() const override { return {}; }
  sys::SystemInfoMap GetSystemInfoAsMap() const override {
    // Three value types, text, unsigned integer and floating point, so that Register has to
    // convert each of them into the payload.
    return {{"serialNumber", std::string("ZRM58-0042")},
            {"upTime", std::uint64_t{5}},
            {"latitude", 1.5}};
  }
  std::shared_ptr<common::Channel<bool>> InterfaceState() override { return nullptr; }
  // A reboot request builds its own system object, so this one must stay unused. If it were called
  // instead, the script would not run and the reboot test would fail.
  common::Error Reboot() override { return common::Error("not this one"); }
};

class MessageHandlerTest : public sys::testing::DeviceRootTest {
protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    handler = newMessageHandler(
        config, std::make_shared<fixedSystem>(), std::make_shared<recordingStats>(config->calls),
        [this](msg::Record r) { return sent.send(std::move(r)); }, "tenant-7", kLimits, kLimits);
  }
  void TearDown() override {
    // Stopping waits for the requests in hand, so none is still using the device root when the
    // base class tears it down.
    handler->Stop();
    DeviceRootTest::TearDown();
  }

  static msg::Message request(T type, std::string id) {
    msg::Message m;
    m.Type = type;
    m.RequestId = std::move(id);
    return m;
  }

  std::shared_ptr<recordingConfig> config = std::make_shared<recordingConfig>();
  // Two running and two waiting in each lane.
  static constexpr LaneLimits kLimits{2, 2};
  common::Channel<msg::Record> sent{10};
  std::shared_ptr<MessageHandler> handler;
};

// Each call is awaited before the next request is sent, so a wrong route shows up against its own
// type. Reboot is left out because it reaches neither recorder.
TEST_F(MessageHandlerTest, EachTypeReachesItsHandler) {
  const std::vector<std::pair<T, std::string>> cases = {
      {T::GetConfiguration, "Get"},
      {T::SetConfiguration, "Set"},
      {T::GetLogs, "HandleGetLogs"},
      {T::GetStats, "Stats.Send"},
      {T::OpenTunnel, "HandleTunnelOperation/OpenTunnel"},
      {T::CloseTunnel, "HandleTunnelOperation/CloseTunnel"},
      {T::SetActivation, "HandleKeyMessage"},
      {T::UpdateFirmware, "HandleFirmwareUpgradeRequest"},
      {T::ExecuteRemoteCommand, "HandleExecuteCommand"},
  };
  for (const auto& [type, want] : cases) {
    const std::string id = "id-" + std::string(msg::String(type));
    handler->Submit(request(type, id));
    EXPECT_EQ(config->calls.recvFor(5s), want + " " + id);
  }
}

TEST_F(MessageHandlerTest, AFullLongLaneRefusesAtOnceAndQuickRequestsStillRun) {
  common::Channel<bool> gate;
  config->gate = &gate;
  // Two run, two wait, the fifth is refused.
  for (int i = 0; i < 4; ++i) {
    handler->Submit(request(T::ExecuteRemoteCommand, "c" + std::to_string(i)));
  }
  // Waits up to 5 s (250 times 20 ms) for two commands to be inside the handler, because the log
  // line checked below must say "2 running".
  for (int i = 0; i < 250 && config->running < 2; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  handler->Submit(request(T::ExecuteRemoteCommand, "c4"));
  const auto refused = sent.recvFor(5s);
  // Stops the test here on a timeout, since the next line dereferences the result.
  ASSERT_TRUE(refused);
  const auto& reply = std::get<msg::Message>(*refused);
  EXPECT_EQ(reply.Type, T::ExecuteRemoteCommandResponse);
  EXPECT_EQ(reply.RequestId, "c4");
  EXPECT_EQ(reply.State, msg::MessageState::Failed);
  EXPECT_EQ(reply.Data, (msg::Payload{{"message", "agent busy"}}));
  EXPECT_EQ(logging::testing::LogCapture::Count("Too busy for request ExecuteRemoteCommand c4: 2 "
                                                "running, 2 waiting; answered Failed"),
            1U);

  // The quick lane does not wait for the long one.
  handler->Submit(request(T::GetConfiguration, "q1"));
  // The gate is still closed, so no command has been recorded yet and the first call in the
  // channel must be the quick one.
  EXPECT_EQ(config->calls.recvFor(5s), "Get q1");

  // Closing releases the two blocked commands and also lets the two waiting ones pass when their
  // turn comes.
  gate.close();
  std::vector<std::string> done;
  while (done.size() < 4) {
    auto call = config->calls.recvFor(5s);
    ASSERT_TRUE(call);
    done.push_back(*call);
  }
  // Commands running side by side may finish in either order, so the names are sorted before they
  // are compared.
  std::ranges::sort(done);
  EXPECT_EQ(done, (std::vector<std::string>{"HandleExecuteCommand c0", "HandleExecuteCommand c1",
                                            "HandleExecuteCommand c2", "HandleExecuteCommand c3"}));
  // Exactly 2 shows that the limit was both reached and kept.
  EXPECT_EQ(config->maxRunning, 2);
  EXPECT_FALSE(sent.tryRecv());
}

// These types have no row in the route table, so Submit logs and drops them before choosing a
// lane.
TEST_F(MessageHandlerTest, OwnAndUnnamedTypesAreLoggedAndIgnored) {
  for (T type : {T::StatsNotify, T::DeactivateAgent, T::RebootResponse, static_cast<T>(0)}) {
    handler->Submit(request(type, "u"));
  }
  // The last entry needs its newline: without it the text would be a prefix of the other three and
  // would match their lines.
  const std::vector<std::string> lines = {"Received unknown message type: StatsNotify",
                                          "Received unknown message type: DeactivateAgent",
                                          "Received unknown message type: RebootResponse",
                                          "Received unknown message type: \n"};
  // Wait for every line: on a loaded machine the last message may still be on its way when
  // the earlier ones are logged.
  const auto allLogged = [&lines](const std::string& log) {
    return std::ranges::all_of(
        lines, [&log](const std::string& line) { return log.find(line) != std::string::npos; });
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string log = logging::testing::LogCapture::Text();
  while (std::chrono::steady_clock::now() < deadline && !allLogged(log)) {
    std::this_thread::sleep_for(20ms);
    log = logging::testing::LogCapture::Text();
  }
  // Checked one by one after the wait, so a failure names the line that is missing.
  for (const std::string& line : lines) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_FALSE(config->calls.tryRecv());
  EXPECT_FALSE(sent.tryRecv());
}

TEST_F(MessageHandlerTest, RebootRunsTheDeviceScriptWithoutReply) {
  // The script writes its own path to a file under the device root, which proves both that it ran
  // and which script it was. The owner permissions make it executable.
  Write("/velm/scripts/reboot.sh", "#!/bin/sh\necho \"$0\" > \"$DEVICE_ROOT/reboot.calls\"\n",
        std::filesystem::perms::owner_all);
  handler->Submit(request(T::Reboot, "r1"));
  std::string calls;
  for (int i = 0; i < 250 && calls.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    auto text = common::ReadFile(Path("/reboot.calls"));
    // Until the file exists and has content, the text stays empty and polling goes on, for about 5
    // s at most.
    calls = text ? *text : "";
  }
  EXPECT_EQ(calls, Path("/velm/scripts/reboot.sh") + "\n");
  EXPECT_FALSE(sent.tryRecv());
}

// Register only returns the record; the empty channel shows that it does not send it too.
TEST_F(MessageHandlerTest, RegisterBuildsClientConnectWithTheSystemMap) {
  const msg::Record record = handler->Register();
  EXPECT_FALSE(sent.tryRecv());  // the connection writes it itself
  const auto* connect = std::get_if<msg::ClientConnect>(&record);
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(*connect, msg::NewConnect("ZRM58-0042", msg::Payload{{"latitude", 1.5},
                                                                 {"serialNumber", "ZRM58-0042"},
                                                                 {"upTime", 5U}}));
}

}  // namespace
}  // namespace agent
