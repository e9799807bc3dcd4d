/*
 * Feeds request messages to the remote command functions and checks the replies field by field.
 * Allowed commands really run: the fixture puts a script named ping into a sandbox directory that
 * goes first on PATH, and the script's first argument picks quick success, exit status 1 or a
 * 30-second sleep. PATH belongs to the whole process, so the fixture puts it back after each test.
 */
#include "cfg/remote_commands.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "api/agent_info.hpp"
#include "logging/log_capture_testing.hpp"
#include "sys/test_device_root.hpp"

namespace cfg {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// GoogleTest owns the environment once it is added. The variable is there so that the registration
// runs during static initialisation, before main.
[[maybe_unused]] ::testing::Environment* const capture =
    ::testing::AddGlobalTestEnvironment(new logging::testing::LogCapture("cfg_test"));

// A sandbox device, and stand-ins for ping and a read-only tool first on PATH.
class RemoteCommandTest : public sys::testing::DeviceRootTest {
protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    // Copied before setenv, which may invalidate the pointer from getenv. PATH must be set,
    // because a std::string cannot be built from null.
    oldPath_ = std::getenv("PATH");
    Write("/bin/ping",
          "#!/bin/sh\necho \"PING $*\"\n[ \"$1\" = slow ] && sleep 30\n"
          "[ \"$1\" = down ] && exit 1\nexit 0\n",
          std::filesystem::perms::owner_all);
    ::setenv("PATH", (Path("/bin") + ":" + oldPath_).c_str(), 1);
    std::filesystem::create_directories(Path("/velm/bin"));
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    DeviceRootTest::TearDown();
  }

  static msg::Message request(json cmd) {
    msg::Message m;
    m.RequestId = "rc-1";
    m.DeviceId = "ZRM58-1";
    m.Type = msg::MessageType::ExecuteRemoteCommand;
    // A discarded value makes a request with no "cmd" at all, which a JSON null would not do.
    if (!cmd.is_discarded()) {
      m.Data["cmd"] = std::move(cmd);
    }
    return m;
  }

  std::string oldPath_;
};

TEST_F(RemoteCommandTest, RepliesByCommandAndOutcome) {
  struct Case {
    json cmd;
    msg::MessageState state;
    std::string out;
    std::string err;
  };
  // A command that ran is Completed whatever its exit status: "ping down" exits with 1 and is
  // still Completed. Failed marks the requests that were refused before anything ran, and their
  // reason takes the place of the error text.
  const Case cases[] = {
      {json::array({"ping", "-c", "1", "10.0.0.1"}), msg::MessageState::Completed,
       "PING -c 1 10.0.0.1\n", ""},
      {json::array({"ping", "down"}), msg::MessageState::Completed, "PING down\n", "exit status 1"},
      {json::array({"ls", "/"}), msg::MessageState::Failed, "",
       "Remote command execution is not allowed: [ls /]"},
      {json("ping -c 1 10.0.0.1"), msg::MessageState::Failed, "", "Failed to parse remote command"},
      {json::array(), msg::MessageState::Failed, "", "Failed to parse remote command"},
      {json::array({"ping", 1}), msg::MessageState::Failed, "", "Failed to parse remote command"},
      {json(json::value_t::discarded), msg::MessageState::Failed, "",
       "Failed to parse remote command"},
  };
  for (const auto& c : cases) {
    const msg::Message reply = remoteCommandReply(request(c.cmd), 30s);
    EXPECT_EQ(reply.Type, msg::MessageType::ExecuteRemoteCommandResponse);
    EXPECT_EQ(reply.RequestId, "rc-1");
    EXPECT_EQ(reply.DeviceId, "ZRM58-1");
    EXPECT_EQ(reply.State, c.state) << c.cmd.dump();
    EXPECT_EQ(reply.Data, (msg::Payload{{"stdout", c.out}, {"stderr", c.err}})) << c.cmd.dump();
  }
}

TEST_F(RemoteCommandTest, CommandThatOutrunsItsLimitIsKilled) {
  const auto started = std::chrono::steady_clock::now();
  // The script runs sleep as a child that inherits its stdout. Killing the script alone would
  // leave that output open for 30 seconds, so the 10-second bound also catches a reader that waits
  // for it to close. The line echoed before the kill must survive.
  const msg::Message reply = remoteCommandReply(request(json::array({"ping", "slow"})), 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(reply.State, msg::MessageState::Completed);
  EXPECT_EQ(reply.Data, (msg::Payload{{"stdout", "PING slow\n"}, {"stderr", "signal: killed"}}));
}

TEST_F(RemoteCommandTest, ClassesAndSwitches) {
  EXPECT_EQ(getCommandType("ping"), CommandType::Permanent);
  EXPECT_EQ(getCommandType("Ping"), CommandType::Unknown);
  EXPECT_EQ(getCommandType("reboot"), CommandType::Unknown);
  // The switches open only the read-only and read-write lists, which are empty in this build.
  api::AgentFileInfo info;
  (void)info.GetActivationStatus();
  // Both switches have to reach the file, not just this object, because isRemoteCommandEnabled
  // reads the file afresh.
  info.RemoteCommands = api::TextMap{{"roCommandsEnabled", "true"}, {"rwCommandsEnabled", "true"}};
  ASSERT_FALSE(info.storeOnDevice());
  EXPECT_TRUE(isRemoteCommandEnabled("ping"));
  EXPECT_FALSE(isRemoteCommandEnabled("ls"));
}

TEST(GetLogsTest, AlwaysRefused) {
  msg::Message request;
  request.RequestId = "logs-1";
  request.Type = msg::MessageType::GetLogs;
  const msg::Message reply = getLogsReply(request);
  EXPECT_EQ(reply.Type, msg::MessageType::GetLogsResponse);
  EXPECT_EQ(reply.State, msg::MessageState::Failed);
  EXPECT_EQ(reply.RequestId, "logs-1");
  EXPECT_EQ(reply.Data,
            (msg::Payload{{"err", "GetLogs operation is not supported in this version"}}));
}

}  // namespace
}  // namespace cfg
