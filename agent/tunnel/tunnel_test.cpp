// The tunnel library's checks and parsing: output sentences, request parameters, the cascade
// commands, masking, the cascade list and the process search.

#include "tunnel/tunnel.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/temp_dir_testing.hpp"
#include "logging/log_capture_testing.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Registered during static initialisation, before the tests run. The framework takes ownership of
// the object, hence the bare new; the variable exists just to make the call happen.
[[maybe_unused]] ::testing::Environment* const capture =
    ::testing::AddGlobalTestEnvironment(new logging::testing::LogCapture("tunnel_test"));

// Used alone below, this output lacks the password sentence and must give the password error;
// kPasswordSet alone must give the creation error.
constexpr const char* kCreated =
    "CascadeCreate command - Create New Cascade Connection\nThe command completed successfully.\n";
constexpr const char* kPasswordSet =
    "CascadePasswordSet command - Set User Authentication Type of Cascade Connection to "
    "Password Authentication\nThe command completed successfully.\n";

// Each row gives a case name, a tool output and the exact error text expected. The rows cover both
// outcomes of each known case, and unknown names, which give no error.
TEST(VerifyCommand, FindsTheSentencesAcrossLinesAndLetterCase) {
  struct Case {
    std::string verifyCase;
    std::string output;
    std::string error;  // empty: no error
  };
  const std::vector<Case> cases = {
      {"cascadeconnect", std::string(kCreated) + "\n" + kPasswordSet, ""},
      // A sentence broken at every blank still matches once the lines are joined.
      {"cascadeconnect",
       "CASCADECREATE\ncommand\n-\ncreate new CASCADE connection\nthe command\n"
       "completed successfully\n" +
           std::string(kPasswordSet),
       ""},
      {"cascadeconnect", kCreated, "Cascade password setup failed for c1"},
      {"cascadeconnect", kPasswordSet, "Cascade Connection creation failed c1"},
      {"deletetunnel",
       "CascadeDelete command - Delete Cascade Connection Setting\nThe command completed "
       "successfully.\n",
       ""},
      {"deletetunnel", "Error occurred. (Error code: 29)", "Cascade Connection deletion failed c1"},
      {"vpnBridgeStart", "The SoftEther VPN Bridge service has been started.\n", ""},
      {"vpnBridgeStart", "The SoftEther VPN Bridge service has been already started.\n",
       "Failed to start VPN Bridge"},
      {"vpnBridgeStop",
       "Stopping the SoftEther VPN Bridge service ...\nSoftEther VPN Bridge service has been "
       "stopped.\n",
       ""},
      {"vpnBridgeStop", "", "Failed to stop VPN Bridge"},
      {"bridgeAlreadyStarted",
       "SoftEther VPN Bridge service has been already started.\nRun the \"vpnbridge stop\" "
       "command to stop this service.\n",
       ""},
      // The inner quotes are part of the sentence.
      {"bridgeAlreadyStarted",
       "SoftEther VPN Bridge service has been already started.\nRun the vpnbridge stop "
       "command to stop this service.\n",
       "Failed to verify start VPN Bridge Error"},
      // The case names are exact; anything else checks nothing.
      {"CascadeConnect", "", ""},
      {"nosuchcase", "", ""},
  };
  // The name "c1" is passed for every row but shows up just in the errors about a connection.
  for (const Case& c : cases) {
    const common::Error err = tunnel::verifyCommand(c.verifyCase, c.output, "c1");
    EXPECT_EQ(err.text(), c.error) << c.verifyCase << " on " << c.output;
    // The truth value is checked besides the text, because callers branch on it and an error with
    // an empty text would pass the first check.
    EXPECT_EQ(static_cast<bool>(err), !c.error.empty()) << c.verifyCase;
  }
  // Left in the log by the rows with unknown case names. The text is compared letter for letter,
  // so it has to follow the logged wording exactly.
  EXPECT_THAT(logging::testing::LogCapture::Text(), HasSubstr("Verfiy case not specified"));
}

// The patterns are regular expressions, so the expected sentences must be written with that in
// mind.
TEST(VerifyOutput, IsAnUnanchoredRegularExpressionSearch) {
  // The match starts in the middle of the text, and the capitals of the output are lowered before
  // the search; the pattern itself is written in lower case.
  EXPECT_TRUE(tunnel::verifyOutput("a\nBridge   Listed", "bridge\\s+listed"));
  EXPECT_TRUE(tunnel::verifyOutput("service ...\nstopped", "service ... stopped"));
  // An unescaped dot stands for any character, so "abc" fits where the tool prints three dots.
  EXPECT_TRUE(tunnel::verifyOutput("service abc stopped", "service ... stopped"));
  // One character short: after "service " the three dots take "..", then the blank from the joined
  // line break, and no blank is left before "stopped".
  EXPECT_FALSE(tunnel::verifyOutput("service ..\nstopped", "service ... stopped"));

  EXPECT_TRUE(tunnel::verifyPortError(
      "Connecting to VPN Server...\nError occurred. (Error code: 2)\nProtocol error occurred. "
      "Error was returned from the destination server.\n"));
  // The same words without the parentheses around the error code must not match, which shows that
  // the parentheses are taken literally.
  EXPECT_FALSE(tunnel::verifyPortError(
      "Error occurred. Error code: 2 Protocol error occurred. Error was returned from the "
      "destination server."));
  // Another error code means another failure, not a port held by a different service.
  EXPECT_FALSE(
      tunnel::verifyPortError("Error occurred. (Error code: 1)\nConnection to the server failed."));
}

msg::Payload payload(const nlohmann::json& j) {
  return j.get<msg::Payload>();
}

// A complete, valid request. The tests copy it and change single keys, so a refusal can be traced
// to the changed key. The password holds a blank on purpose: that is allowed there, unlike in the
// names.
const nlohmann::json kParameters = {
    {"DestinationServer", "vpn.example.net"},
    {"DestinationPort", "443"},
    {"ConnectionName", "c1"},
    {"TunnelName", "hub1"},
    {"Username", "dev42"},
    {"Password", "p4ss word"},
};

// Follows one request from its parameters to the finished command list, then checks that the
// password stays out of every text meant for a log.
TEST(SetConfig, FillsTheSixParametersAndBuildsTheNineCommands) {
  nlohmann::json data = kParameters;
  // A key the tunnel does not know is logged and skipped, even with a value that is not a text.
  data["Unknown"] = 7;
  tunnel::Bridge b;
  // An error converts to true, so ASSERT_FALSE here means the request was accepted.
  ASSERT_FALSE(b.SetConfig(payload(data)));
  EXPECT_THAT(logging::testing::LogCapture::Text(),
              HasSubstr("unknown field in tunnnel create: Unknown"));

  b.addcascadecommands();
  // ElementsAre demands exactly these commands in this order: the hub is selected first, the
  // connection is created before it is changed, and it goes online after its settings are made.
  EXPECT_THAT(b.BridgeCommand,
              ElementsAre("hub bridge",
                          "cascadecreate c1 /server:vpn.example.net:443 /hub:hub1 /username:dev42",
                          "cascadepasswordset c1 /password:p4ss word /type:standard",
                          "CascadeEncryptEnable c1", "CascadeCompressEnable c1",
                          "Cascadepolicyset c1 /NAME:DHCPFilter /VALUE:yes", "Cascadeonline c1",
                          "ConfigGet vpn_bridge.config", "ConfigSet vpn_bridge.config"));

  // Neither the parameters' log line nor the command list shows the password.
  EXPECT_THAT(b.String(), Not(HasSubstr("p4ss")));
  EXPECT_THAT(b.String(), HasSubstr("ConnectionName:c1"));
  EXPECT_THAT(tunnel::maskPasswords(b.BridgeCommand), Not(HasSubstr("p4ss")));
  // Masking must leave the rest readable, so the start of the list is checked too; a function that
  // returned an empty text would pass the line above.
  EXPECT_THAT(tunnel::maskPasswords(b.BridgeCommand), HasSubstr("[hub bridge cascadecreate c1"));
  EXPECT_THAT(logging::testing::LogCapture::Text(), Not(HasSubstr("p4ss")));
}

// A request with BridgeCommand gives the command list directly: the outer brackets are dropped and
// the rest is split at the commas.
TEST(SetConfig, BridgeCommandTextIsSplitAndTheRestIgnored) {
  nlohmann::json data = kParameters;
  data["BridgeCommand"] = "[hub bridge,cascadelist, cascadedelete x]";
  tunnel::Bridge b;
  ASSERT_FALSE(b.SetConfig(payload(data)));
  // The blank after the second comma stays part of the third command, since the split does not
  // trim.
  EXPECT_THAT(b.BridgeCommand, ElementsAre("hub bridge", "cascadelist", " cascadedelete x"));
  // The request also carried the six parameters; they stay empty because BridgeCommand takes
  // precedence.
  EXPECT_EQ(b.ConnectionName, "");
  EXPECT_EQ(b.Password, "");

  tunnel::Bridge one;
  ASSERT_FALSE(one.SetConfig(payload({{"BridgeCommand", "[]"}})));
  // Nothing between the brackets still splits into one empty command, not into an empty list.
  EXPECT_THAT(one.BridgeCommand, ElementsAre(""));
}

// The values end up in command lines, one command per line, so a line break would add a command,
// and a blank or a leading "/" a parameter. Each row tries one such value and expects the exact
// refusal.
TEST(SetConfig, RefusesWhatCouldChangeTheCommands) {
  struct Case {
    nlohmann::json data;
    std::string error;
  };
  const auto with = [](const std::string& key, const nlohmann::json& value) {
    nlohmann::json data = kParameters;
    data[key] = value;
    return data;
  };
  // Refusals of single parameters carry this prefix; those of BridgeCommand do not.
  const std::string set = "Failed to set the config values err: ";
  // The rows go from wrong types over control characters and blanks to port numbers. A refused
  // password shows as asterisks even in the error, and the text with a zero byte needs its
  // explicit length, or it would end at that byte.
  const std::vector<Case> cases = {
      // A number as the wire reader gives it, floating point.
      {with("DestinationPort", 443.0),
       set + "Provided value type didn't match obj field type for: DestinationPort = 443"},
      {with("Password", 1234),
       set + "Provided value type didn't match obj field type for: Password = ********"},
      {with("Username", true),
       set + "Provided value type didn't match obj field type for: Username = true"},
      {{{"BridgeCommand", {"hub bridge"}}}, "Tunnel bridge Commands not type string"},
      {{{"BridgeCommand", "]"}}, "Tunnel bridge Commands shorter than two characters"},
      {{{"BridgeCommand", "[hub bridge,cascadelist\nlistenerdelete 443]"}},
       "Tunnel bridge Command 2 holds a line break or another control character"},
      {{{"BridgeCommand", "[hub bridge\r,cascadelist]"}},
       "Tunnel bridge Command 1 holds a line break or another control character"},
      {with("Password", "x\nlistenerdelete 443"),
       set + "Password holds a line break or another control character"},
      {with("TunnelName", "hub\t1"),
       set + "TunnelName holds a line break or another control character"},
      {with("DestinationServer", std::string("h\0st", 4)),
       set + "DestinationServer holds a line break or another control character"},
      {with("ConnectionName", "c1 /server:evil:443"), set + "ConnectionName holds a blank"},
      {with("DestinationServer", "a /hub:x"), set + "DestinationServer holds a blank"},
      {with("TunnelName", "hub /username:x"), set + "TunnelName holds a blank"},
      {with("Username", "u /server:evil"), set + "Username holds a blank"},
      {with("ConnectionName", "/server:evil:443"), set + "ConnectionName starts with \"/\""},
      {with("DestinationPort", "0"),
       set + "DestinationPort \"0\" is not a port number from 1 to 65535"},
      {with("DestinationPort", "65536"),
       set + "DestinationPort \"65536\" is not a port number from 1 to 65535"},
      {with("DestinationPort", "+443"),
       set + "DestinationPort \"+443\" is not a port number from 1 to 65535"},
      {with("DestinationPort", "443 /hub:x"),
       set + "DestinationPort \"443 /hub:x\" is not a port number from 1 to 65535"},
      {with("DestinationPort", ""),
       set + "DestinationPort \"\" is not a port number from 1 to 65535"},
      {with("DestinationPort", "99999999999999999999"),
       set + "DestinationPort \"99999999999999999999\" is not a port number from 1 to 65535"},
      // Keys are taken in sorted order: of two refusals the first key's is reported.
      {[&] {
         nlohmann::json data = with("Username", "a b");
         data["ConnectionName"] = "c d";
         return data;
       }(),
       set + "ConnectionName holds a blank"},
  };
  for (const Case& c : cases) {
    tunnel::Bridge b;
    EXPECT_EQ(b.SetConfig(payload(c.data)).text(), c.error) << c.data.dump();
    // A refused request must leave no commands behind that a later run could pick up.
    EXPECT_TRUE(b.BridgeCommand.empty()) << c.data.dump();
  }
  // Both ends of the port range are accepted, and so are leading zeros, while the sign in "+443"
  // is refused above.
  for (const char* port : {"1", "65535", "0443"}) {
    tunnel::Bridge b;
    EXPECT_FALSE(b.SetConfig(payload(with("DestinationPort", port)))) << port;
  }
  // 1234 was the password of the wrong-type row: its value must stay out of the log as well as out
  // of the error.
  EXPECT_THAT(logging::testing::LogCapture::Text(), Not(HasSubstr("1234")));
}

// A password may hold blanks, so its end cannot be told from a following parameter and the rest of
// the line is masked with it. The mask has a fixed length, the key is found in either letter case
// and keeps its spelling, and an empty value gets no asterisks.
TEST(MaskPasswordText, MasksToTheEndOfEachLine) {
  EXPECT_EQ(tunnel::maskPasswordText("VPN Bridge>cascadepasswordset c1 /PASSWORD:a b /type:x\n"
                                     "next /password:\nlast /password:z"),
            "VPN Bridge>cascadepasswordset c1 /PASSWORD:********\nnext /password:\n"
            "last /password:********");
}

// The list has other rows with values, such as "Virtual Hub   |HUB1"; just the name directly
// before a Status row may be picked.
TEST(CascadeNames, PicksEachSettingNameOfTheList) {
  const std::string listing =
      "cascadelist command - Get List of Cascade Connections\n"
      "Item          |Value\n"
      "--------------+------------------------\n"
      "Setting Name  |Office-1\n"
      "Status        |Online (Established)\n"
      "Destination VPN Server|vpn.example.net\n"
      "Virtual Hub   |HUB1\n"
      "--------------+------------------------\n"
      "Setting Name  |c2\n"
      "Status        |Offline\n"
      "The command completed successfully.\n";
  EXPECT_THAT(tunnel::cascadeNames(listing), ElementsAre("office-1", "c2"));
  EXPECT_TRUE(tunnel::cascadeNames("The command completed successfully.\n").empty());
}

// A fake process table: entries named in lexical order, each with a status file.
class ProcessSearch : public ::testing::Test {
protected:
  // The Name line must come first, since the search compares what follows its first six
  // characters, "Name:" and the tab. State is found by its key, so the Umask line between them
  // does no harm. The temporary stream closes at the end of the statement, so the file is complete
  // before the search reads it.
  void add(const std::string& entry, const std::string& name, const std::string& state) {
    std::filesystem::create_directories(dir_.path() / entry);
    std::ofstream(dir_.path() / entry / "status")
        << "Name:\t" << name << "\nUmask:\t0022\nState:\t" << state << "\nTgid:\t" << entry << "\n";
  }
  bool running(const std::string& name) {
    return tunnel::isProcessRunning(name, dir_.path().string());
  }
  common::testing::TempDir dir_{"zrm_proc"};
  // The test's own process number: the one process sure to be alive when the search probes it with
  // signal 0.
  const std::string self_ = std::to_string(::getpid());
};

TEST_F(ProcessSearch, AZombieIsNotARunningBridge) {
  // Not made of digits, so the search must skip it; it has no status file to read.
  std::filesystem::create_directories(dir_.path() / "self");
  add("1", "init", "S (sleeping)");
  // Sorts before the other entries and parses to process 1. The state is read before the probe, so
  // it makes no difference whether a process 1 is alive.
  add("00001", "vpnbridge", "Z (zombie)");
  EXPECT_FALSE(running("vpnbridge"));
  // The whole name has to match; a prefix of it does not count.
  EXPECT_FALSE(running("vpnbridg"));

  // Passed over: a live process of that name after it still counts.
  add(self_, "vpnbridge", "S (sleeping)");
  EXPECT_TRUE(running("vpnbridge"));
}

TEST_F(ProcessSearch, TheFirstLiveMatchDecides) {
  // Lexically first, and gone (beyond any process number): the probe says dead.
  add("04194305", "vpnbridge", "S (sleeping)");
  // Sorts after "04194305", as no process number starts with 0. The search returns at the first
  // match that is not a zombie, so this live entry is not reached and the answer is false.
  add(self_, "vpnbridge", "S (sleeping)");
  EXPECT_FALSE(running("vpnbridge"));
}

// The same rule against the real /proc, with a child process taken through its states.
TEST(ProcessSearchLive, SeesARealZombieAsNotRunning) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child takes a name of its own, short enough for the system's limit of 15 characters, then
  // waits to be killed. _exit keeps it from running the test program's exit handlers should pause
  // return.
  if (child == 0) {
    ::prctl(PR_SET_NAME, "zrmzombie", 0, 0, 0);
    ::pause();
    ::_exit(0);
  }
  // Alive while it waits for a signal; a zombie once killed and not yet reaped.
  bool seen = false;
  // After the fork the child needs a moment to rename itself, so the search is repeated up to 200
  // times, 10 ms apart: about two seconds of pauses at most.
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = tunnel::isProcessRunning("zrmzombie");
    if (!seen) {
      ::usleep(10000);
    }
  }
  // EXPECT rather than ASSERT, so that a failure still goes on to kill and reap the child.
  EXPECT_TRUE(seen);
  ::kill(child, SIGKILL);
  siginfo_t info{};
  // Blocks until the child has ended, but WNOWAIT leaves it unreaped. It is therefore certain to
  // be a zombie during the next check, and waitpid afterwards removes it.
  ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(tunnel::isProcessRunning("zrmzombie"));
  ::waitpid(child, nullptr, 0);
}

}  // namespace
