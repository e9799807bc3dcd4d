// The command runner and the bridge's lifecycle against small stand-ins for the bridge's two
// programs: they record every call and print the sentences the library looks for.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/temp_dir_testing.hpp"
#include "logging/log_capture_testing.hpp"
#include "tunnel/tunnel.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs each command of its input file. Flags in $FAKE_DIR: "fail" (its text is printed and
// the run fails), "nopassword" (cascadepasswordset prints nothing), "cascades" (the cascade
// list). The bridge list shows the interface operating from its second look on.
constexpr const char* kVpncmd = R"(#!/bin/sh
f="$FAKE_DIR"
file="${3#/in:}"
echo "$*" >> "$f/vpncmd.args"
stat -c %a "$file" >> "$f/vpncmd.modes"
{ cat "$file"; echo "--"; } >> "$f/vpncmd.runs"
if [ -e "$f/fail" ]; then cat "$f/fail"; exit 1; fi
while IFS= read -r line; do
  echo "VPN Bridge>$line"
  case "$line" in
  cascadecreate*) printf 'CascadeCreate command - Create New Cascade Connection\nThe command completed successfully.\n\n' ;;
  cascadepasswordset*) [ -e "$f/nopassword" ] || printf 'CascadePasswordSet command - Set User Authentication Type of Cascade Connection to Password Authentication\nThe command completed successfully.\n\n' ;;
  cascadedelete*) printf 'CascadeDelete command - Delete Cascade Connection Setting\nThe command completed successfully.\n\n' ;;
  cascadelist) [ -e "$f/cascades" ] && cat "$f/cascades" ;;
  bridgelist)
    n=$(cat "$f/bridgelist.count" 2>/dev/null || echo 0); n=$((n + 1)); echo $n > "$f/bridgelist.count"
    if [ $n -ge 2 ]; then st=Operating; else st=Error; fi
    printf 'Number|Virtual Hub Name|Network Adapter or Tap Device Name|Status\n1     |bridge          |eth0                              |%s\n' $st ;;
  esac
done < "$file"
)";

// "start" fails as often as "start.failures" says, then prints the started sentence, or the
// already-started one while "running" exists.
constexpr const char* kVpnbridge = R"(#!/bin/sh
f="$FAKE_DIR"
echo "$1" >> "$f/vpnbridge.calls"
case "$1" in
start)
  n=$(cat "$f/start.failures" 2>/dev/null || echo 0)
  if [ "$n" -gt 0 ]; then echo $((n - 1)) > "$f/start.failures"; echo "cannot start" >&2; exit 1; fi
  if [ -e "$f/running" ]; then
    printf 'SoftEther VPN Bridge Service has been already started.\nRun the "vpnbridge stop" command to stop this service.\n'
  else
    touch "$f/running"; printf 'The SoftEther VPN Bridge service has been started.\n'
  fi ;;
stop)
  rm -f "$f/running"
  printf 'Stopping the SoftEther VPN Bridge service ...\nSoftEther VPN Bridge service has been stopped.\n' ;;
esac
)";

// The stand-ins, installed once for the whole binary: the bridge's program path is settled at
// its first use.
class FakeTools : public ::testing::Environment {
public:
  void SetUp() override {
    dir = new common::testing::TempDir("zrm_tunnel");
    const fs::path root = dir->path();
    fs::create_directories(root / "bin");
    fs::create_directories(root / "device/sbin");
    fs::create_directories(root / "proc");
    fs::create_directories(root / "state");
    fs::create_directories(root / "work");
    write(root / "bin/vpncmd", kVpncmd);
    write(root / "device/sbin/vpnbridge", kVpnbridge);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", ((root / "bin").string() + ":" + (path != nullptr ? path : "")).c_str(), 1);
    ::setenv("DEVICE_ROOT", (root / "device").c_str(), 1);
    ::setenv("FAKE_DIR", (root / "state").c_str(), 1);
    // The command file is relative to the working directory.
    fs::current_path(root / "work");
    tunnel::probes().procRoot = (root / "proc").string();
    tunnel::Timing& t = tunnel::timing();
    t.readyPoll = std::chrono::milliseconds(10);
    t.portProbe = std::chrono::milliseconds(200);
    t.bridgeListPoll = std::chrono::milliseconds(10);
    t.startRetry = std::chrono::milliseconds(10);
    t.commandTimeout = std::chrono::milliseconds(20000);
  }
  void TearDown() override {
    fs::current_path(fs::temp_directory_path());
    delete dir;
  }

  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all);
  }

  static inline common::testing::TempDir* dir = nullptr;
};

[[maybe_unused]] ::testing::Environment* const tools =
    ::testing::AddGlobalTestEnvironment(new FakeTools);

// A listener on a free loopback port, for the administration port and the default listeners.
class Listener {
public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
};

// A port that nothing listens on.
int closedPort() {
  Listener l;
  l.close();
  return l.port();
}

class Lifecycle : public ::testing::Test {
protected:
  void SetUp() override { reset(); }

  // Every stand-in's record and flag gone, no process in the fake process table.
  static void reset() {
    for (const auto& entry : fs::directory_iterator(state())) {
      fs::remove_all(entry.path());
    }
    for (const auto& entry : fs::directory_iterator(FakeTools::dir->path() / "proc")) {
      fs::remove_all(entry.path());
    }
    tunnel::timing().readyAttempts = 10;
  }

  static fs::path state() { return FakeTools::dir->path() / "state"; }
  static std::string read(const std::string& name) {
    std::ifstream in(state() / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void flag(const std::string& name, const std::string& text = "") {
    std::ofstream(state() / name) << text;
  }
  static bool commandFileExists() {
    return fs::exists(FakeTools::dir->path() / "work" / "configfile.txt");
  }

  // The start-up set-up, once per binary, with the administration port open.
  static void ensureSetUp() {
    if (!tunnel::BridgeSetupDone()) {
      Listener admin;
      tunnel::probes().blockPorts = {};
      tunnel::SetUpBridge("eth0", admin.port());
    }
  }
};

// The agent's shutdown ends a set-up that is still retrying the start, and leaves it undone.
TEST_F(Lifecycle, SetUpBridgeEndsOnAStopRequest) {
  if (tunnel::BridgeSetupDone()) {
    GTEST_SKIP() << "the set-up runs once per process and has run already";
  }
  flag("start.failures", "1000000");
  const auto retry = tunnel::timing().startRetry;
  tunnel::timing().startRetry = std::chrono::hours(1);
  std::stop_source stop;
  std::thread setUp(
      [token = stop.get_token()] { tunnel::SetUpBridge("eth0", closedPort(), token); });
  // The first start fails; the set-up then waits its hour for the next.
  for (int i = 0; i < 500 && read("vpnbridge.calls").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto before = std::chrono::steady_clock::now();
  stop.request_stop();
  setUp.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  tunnel::timing().startRetry = retry;
  EXPECT_EQ(read("vpnbridge.calls"), "start\n");
  EXPECT_FALSE(tunnel::BridgeSetupDone());
}

TEST_F(Lifecycle, SetUpBridgeRetriesTheStartClosesOpenListenersAndChecksTheBridgeList) {
  if (tunnel::BridgeSetupDone()) {
    GTEST_SKIP() << "the set-up runs once per process and has run already";
  }
  tunnel::Bridge early;
  EXPECT_EQ(early.CreateTunnel().text(), "Tunnel bridge is not ready");

  Listener admin, first, third;
  const int second = closedPort();
  tunnel::probes().blockPorts = {first.port(), second, third.port()};
  flag("start.failures", "3");

  tunnel::SetUpBridge(" eth0\n", admin.port());

  const std::string p = std::to_string(admin.port());
  EXPECT_EQ(read("vpnbridge.calls"), "start\nstart\nstart\nstart\nstop\n");
  // A start that keeps failing is logged once an hour, not at every retry.
  EXPECT_EQ(
      logging::testing::LogCapture::Count("Failed to start the VPN bridge err: exit status 1"), 1U);
  EXPECT_EQ(read("vpncmd.runs"), "listenercreate " + p + "\nlistenerenable " + p +
                                     "\nlistenerdelete " + std::to_string(first.port()) +
                                     "\nlistenerdelete " + std::to_string(third.port()) +
                                     "\n--\n"
                                     "bridgecreate bridge /device:eth0\n--\n"
                                     "bridgelist\n--\n"
                                     "bridgelist\n--\n"
                                     "hub bridge\ncascadelist\n--\n");
  std::string args;
  for (int i = 0; i < 5; ++i) {
    args += "/SERVER 127.0.0.1:" + p + " /in:configfile.txt\n";
  }
  EXPECT_EQ(read("vpncmd.args"), args);
  EXPECT_EQ(read("vpncmd.modes"), "600\n600\n600\n600\n600\n");
  EXPECT_FALSE(commandFileExists());
  EXPECT_TRUE(tunnel::CanSetupTunnel());
  EXPECT_TRUE(tunnel::BridgeSetupDone());
  EXPECT_EQ(tunnel::configPort(), admin.port());
}

TEST_F(Lifecycle, StartWaitsForThePortUnlessTheBridgeSaysItRunsAlready) {
  // Already started: no wait, even though the port stays closed.
  tunnel::setConfigPort(closedPort());
  flag("running");
  EXPECT_FALSE(tunnel::startVPNbridge());
  EXPECT_EQ(read("vpnbridge.calls"), "start\n");

  // Started, but the port never opens: the readiness wait fails.
  fs::remove(state() / "running");
  tunnel::timing().readyAttempts = 3;
  EXPECT_EQ(tunnel::startVPNbridge().text(), "Failed to start the VPN Bridge");

  // A live bridge process: no start command at all, readiness on the port.
  Listener admin;
  tunnel::setConfigPort(admin.port());
  const fs::path entry = FakeTools::dir->path() / "proc" / std::to_string(::getpid());
  fs::create_directories(entry);
  std::ofstream(entry / "status") << "Name:\tvpnbridge\nState:\tS (sleeping)\n";
  EXPECT_FALSE(tunnel::startVPNbridge());
  EXPECT_EQ(read("vpnbridge.calls"), "start\nstart\n");

  // The program cannot be run.
  fs::remove(entry / "status");
  flag("start.failures", "1");
  EXPECT_EQ(tunnel::startVPNbridge().text(), "exit status 1");
}

TEST_F(Lifecycle, CreateTunnelRunsTheNineCommandsAndUndoesAFailedCreation) {
  ensureSetUp();
  reset();
  Listener admin;
  tunnel::setConfigPort(admin.port());
  const nlohmann::json data = {{"DestinationServer", "vpn.example.net"},
                               {"DestinationPort", "5555"},
                               {"ConnectionName", "c1"},
                               {"TunnelName", "hub1"},
                               {"Username", "dev42"},
                               {"Password", "s3cret"}};
  tunnel::Bridge b;
  ASSERT_FALSE(b.SetConfig(data.get<msg::Payload>()));
  ASSERT_FALSE(b.CreateTunnel());
  EXPECT_EQ(read("vpnbridge.calls"), "start\n");
  EXPECT_EQ(read("vpncmd.runs"),
            "hub bridge\n"
            "cascadecreate c1 /server:vpn.example.net:5555 /hub:hub1 /username:dev42\n"
            "cascadepasswordset c1 /password:s3cret /type:standard\n"
            "CascadeEncryptEnable c1\nCascadeCompressEnable c1\n"
            "Cascadepolicyset c1 /NAME:DHCPFilter /VALUE:yes\nCascadeonline c1\n"
            "ConfigGet vpn_bridge.config\nConfigSet vpn_bridge.config\n--\n");
  EXPECT_FALSE(commandFileExists());

  // The password sentence missing: the connection is removed and the bridge stopped again.
  reset();
  flag("nopassword");
  tunnel::Bridge failing;
  ASSERT_FALSE(failing.SetConfig(data.get<msg::Payload>()));
  EXPECT_EQ(failing.CreateTunnel().text(), "Cascade password setup failed for c1");
  EXPECT_EQ(read("vpnbridge.calls"), "start\nstop\n");
  EXPECT_THAT(read("vpncmd.runs"),
              HasSubstr("--\nhub bridge\ncascadedelete c1\n--\nhub bridge\ncascadelist\n--\n"));

  // The tool echoes its input, password included; no log line shows it.
  EXPECT_THAT(logging::testing::LogCapture::Text(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(logging::testing::LogCapture::Text(), HasSubstr("/password:********"));
}

TEST_F(Lifecycle, DeleteStopsTheBridgeWhateverHappens) {
  Listener admin;
  tunnel::setConfigPort(admin.port());

  // Left-over connections are removed before the stop.
  flag("cascades", "Setting Name |c1\nStatus |Online\nSetting Name |Old\nStatus |Offline\n");
  EXPECT_FALSE(tunnel::Delete("c1"));
  EXPECT_EQ(read("vpncmd.runs"),
            "hub bridge\ncascadedelete c1\n--\nhub bridge\ncascadelist\n--\n"
            "hub bridge\ncascadedelete c1\n--\nhub bridge\ncascadedelete old\n--\n");
  EXPECT_EQ(read("vpnbridge.calls"), "stop\n");

  reset();
  flag("fail", "Error occurred. (Error code: 1)\n");
  EXPECT_EQ(tunnel::Delete("c1").text(), "failed to delete: exit status 1");
  EXPECT_EQ(read("vpnbridge.calls"), "stop\n");

  // A name that would add a command never reaches the tool.
  reset();
  EXPECT_EQ(tunnel::Delete("c1\nlistenerdelete 443").text(),
            "failed to delete: invalid connection name \"c1\\nlistenerdelete 443\"");
  EXPECT_EQ(tunnel::Delete("").text(), "failed to delete: empty connection name");
  EXPECT_THAT(read("vpncmd.runs"), Not(HasSubstr("listenerdelete")));
  EXPECT_EQ(read("vpnbridge.calls"), "stop\nstop\n");
}

TEST_F(Lifecycle, CommandFileHoldsOneLinePerCommandAndIsGoneAfterEveryRun) {
  tunnel::setConfigPort(4443);
  tunnel::fileInfo file{"cmds.txt", {}};
  common::Result<std::string> out = tunnel::runCommands({"hub bridge", "cascadelist", ""}, file);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(read("vpncmd.runs"), "hub bridge\ncascadelist\n\n--\n");
  EXPECT_EQ(read("vpncmd.args"), "/SERVER 127.0.0.1:4443 /in:cmds.txt\n");
  EXPECT_EQ(read("vpncmd.modes"), "600\n");
  EXPECT_THAT(*out, HasSubstr("VPN Bridge>cascadelist"));
  EXPECT_FALSE(fs::exists("cmds.txt"));

  EXPECT_EQ(tunnel::runCommands({}, file).error().text(), "ERROR : Command list not provided");

  // A failed run gives no output, and names a port conflict in the log.
  flag("fail",
       "Error occurred. (Error code: 2)\nProtocol error occurred. Error was returned from the "
       "destination server.\n");
  out = tunnel::runCommands({"hub bridge"}, file);
  EXPECT_EQ(out.error().text(), "exit status 1");
  EXPECT_FALSE(fs::exists("cmds.txt"));
  EXPECT_THAT(logging::testing::LogCapture::Text(),
              HasSubstr("Failed to connect to bridge, port 4443 already in use. Note:Verify web "
                        "port in Administrator tab"));
  EXPECT_EQ(tunnel::executecommand("cmds.txt").output.substr(0, 15), "Error occurred.");

  // A link planted under the file's name is not followed.
  reset();
  std::ofstream("target.txt") << "keep\n";
  fs::create_symlink("target.txt", "cmds.txt");
  out = tunnel::runCommands({"hub bridge"}, file);
  EXPECT_THAT(out.error().text(), HasSubstr("File (cmds.txt) creation failed:open cmds.txt: "));
  EXPECT_EQ(read("vpncmd.runs"), "");
  std::ifstream target("target.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "keep\n");
  fs::remove("target.txt");
}

TEST_F(Lifecycle, DelayHoldsTheToolLockAfterEveryRun) {
  ::setenv("DELAY_VPNCMD", "abc", 1);
  tunnel::InitCommandDelay();
  EXPECT_THAT(logging::testing::LogCapture::Text(),
              HasSubstr("Failed to convert delay to int err parsing \"abc\": invalid syntax"));

  ::setenv("DELAY_VPNCMD", "1", 1);
  tunnel::InitCommandDelay();
  // Two runs on two files: the second tool run waits for the first run's pause.
  tunnel::fileInfo a{"a.txt", {}};
  tunnel::fileInfo b{"b.txt", {}};
  const auto start = std::chrono::steady_clock::now();
  std::thread other([&] { (void)tunnel::runCommands({"hub bridge"}, a); });
  flag("fail", "failed\n");  // a failed run pauses too
  (void)tunnel::runCommands({"hub bridge"}, b);
  other.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  ::unsetenv("DELAY_VPNCMD");
  tunnel::InitCommandDelay();
}

}  // namespace
