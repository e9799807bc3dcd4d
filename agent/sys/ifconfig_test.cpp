/*
 * Feeds the parser a fixed listing and small edge cases, then runs GetInterfaces against programs
 * placed in a temporary device root. Results are checked as whole records, and the captured log
 * shows how the rejected blocks were reported. SandboxRoot changes the process environment for as
 * long as it lives, so tests using it must not overlap.
 */
#include "sys/ifconfig.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "logging/log_capture_testing.hpp"
#include "logging/logger.hpp"

namespace {

namespace fs = std::filesystem;

using logging::testing::LogCapture;

// The call has to run before the tests start, which static initialization ensures. The framework
// owns the environment afterwards.
[[maybe_unused]] ::testing::Environment* const logCapture =
    ::testing::AddGlobalTestEnvironment(new LogCapture("ifconfig_test"));

// Classic net-tools output: an interface that is up but has no carrier, one without an IPv4
// address, and a counter past the 64-bit range.
constexpr const char* kListing =
    R"(eth0      Link encap:Ethernet  HWaddr 00:0A:14:81:5C:21  
          inet addr:192.168.1.1  Bcast:192.168.1.255  Mask:255.255.255.0
          inet6 addr: fe80::20a:14ff:fe81:5c21/64 Scope:Link
          UP BROADCAST MULTICAST  MTU:1500  Metric:1
          RX packets:12873 errors:2 dropped:0 overruns:0 frame:0
          TX packets:10452 errors:1 dropped:0 overruns:0 carrier:0
          collisions:0 txqueuelen:1000 
          RX bytes:1754213 (1.6 MiB)  TX bytes:2304512 (2.1 MiB)
          Interrupt:29 

lo        Link encap:Local Loopback  
          inet addr:127.0.0.1  Mask:255.0.0.0
          UP LOOPBACK RUNNING  MTU:65536  Metric:1
          RX packets:88 errors:0 dropped:0 overruns:0 frame:0
          TX packets:88 errors:0 dropped:0 overruns:0 carrier:0
          collisions:0 txqueuelen:0 
          RX bytes:7040 (6.8 KiB)  TX bytes:7040 (6.8 KiB)

eth1      Link encap:Ethernet  HWaddr 00:0A:14:81:5C:22  
          BROADCAST MULTICAST  MTU:1500  Metric:1
          RX packets:0 errors:0 dropped:0 overruns:0 frame:0
          TX packets:0 errors:0 dropped:0 overruns:0 carrier:0
          collisions:0 txqueuelen:1000 
          RX bytes:0 (0.0 B)  TX bytes:0 (0.0 B)

wwan0     Link encap:Ethernet  HWaddr 1E:3C:92:7B:40:AF  
          inet addr:10.64.12.7  Mask:255.255.255.252
          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1
          RX packets:5021 errors:3 dropped:0 overruns:0 frame:0
          TX packets:4873 errors:0 dropped:0 overruns:0 carrier:0
          collisions:0 txqueuelen:1000 
          RX bytes:99999999999999999999 (86.7 EiB)  TX bytes:501223 (489.4 KiB)

)";

TEST(ParseIfconfig, ReadsEachInterfaceBlock) {
  const auto interfaces = sys::parseIfconfig(kListing);
  // Four blocks go in and two records come out: "lo" is skipped for its LOOPBACK flag, and "eth1"
  // has no "inet addr" for the pattern to match.
  ASSERT_EQ(interfaces.size(), 2u);

  // The flags line says UP but not RUNNING, so the record's Up is false.
  const sys::InterfaceData eth0{
      "eth0",  false,  "00:0A:14:81:5C:21", "192.168.1.1", "255.255.255.0", 12873, 2, 10452, 1,
      1754213, 2304512};
  // The received byte count of 99999999999999999999 does not fit in 64 bits, so it reads as 0
  // while the other fields are kept.
  const sys::InterfaceData wwan0{
      "wwan0", true,  "1E:3C:92:7B:40:AF", "10.64.12.7", "255.255.255.252", 5021, 3, 4873, 0,
      0,       501223};
  EXPECT_EQ(interfaces.at("eth0"), eth0) << interfaces.at("eth0");
  EXPECT_EQ(interfaces.at("wwan0"), wwan0) << interfaces.at("wwan0");

  const std::string log = LogCapture::Text();
  // The warning carries only the block's first word, hence the line end right after the name. The
  // skip line below carries the block's whole text, so "lo" is followed by a blank.
  EXPECT_NE(log.find("Unable to parse Interface eth1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Skipping interface lo "), std::string::npos) << log;
}

TEST(ParseIfconfig, LaterBlockWithTheSameNameWins) {
  const std::string block = R"(eth0      Link encap:Ethernet  HWaddr 00:0A:14:81:5C:21
          inet addr:%s  Mask:255.255.255.0
          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1
          RX packets:1 errors:0 dropped:0 overruns:0 frame:0
          TX packets:1 errors:0 dropped:0 overruns:0 carrier:0
          RX bytes:1 (1.0 B)  TX bytes:1 (1.0 B))";
  // Swaps the "%s" in a fresh copy, so `block` can serve for both addresses. The block has no line
  // end of its own, which makes the "\n\n" between the two copies the exact separator.
  auto with = [&](const std::string& ip) {
    std::string b = block;
    return b.replace(b.find("%s"), 2, ip);
  };
  const auto interfaces = sys::parseIfconfig(with("10.0.0.1") + "\n\n" + with("10.0.0.2"));
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces.at("eth0").IpAddress, "10.0.0.2");
  EXPECT_TRUE(interfaces.at("eth0").Up);
}

TEST(ParseIfconfig, EmptyOutputGivesNoInterfaces) {
  EXPECT_TRUE(sys::parseIfconfig("").empty());
  // Four line ends split into three empty blocks, each of them skipped.
  EXPECT_TRUE(sys::parseIfconfig("\n\n\n\n").empty());
}

TEST(Atoi64, InvalidOrOverflowingTextIsZero) {
  // 9223372036854775808 is one past the largest value and gives 0 instead of being clamped. A lone
  // "+" is too short to have its sign removed, so it is rejected as a number.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"0", 0},
      {"12873", 12873},
      {"-5", -5},
      {"+7", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", 0},
      {"1.5", 0},
      {"", 0},
      {"+", 0},
      {"+-1", 0},
      {" 1", 0},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(sys::atoi64(text), want) << '"' << text << '"';
  }
}

TEST(InterfaceDataJson, WritesTheWireKeysInOrder) {
  std::string out;
  // The six counters all differ, so two swapped fields would show in the text.
  sys::AppendJson(out, {"wwan0", true, "1E:3C", "10.0.0.1", "255.0.0.0", 1, 2, 3, 4, 5, 6});
  EXPECT_EQ(out, R"({"name":"wwan0","up":true,"macAddress":"1E:3C","ipAddress":"10.0.0.1",)"
                 R"("netmask":"255.0.0.0","rxPackets":1,"rxErrors":2,"txPackets":3,"txErrors":4,)"
                 R"("rxBytes":5,"txBytes":6})");
}

// A sandbox root holding a copy of the device's stand-in programs.
class SandboxRoot {
public:
  SandboxRoot() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and `pattern` holds the
    // real directory name afterwards.
    std::string pattern = (fs::temp_directory_path() / "ifconfig_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      // The fatal assertions return from the function, which a constructor does not allow, so the
      // failure is only recorded here.
      ADD_FAILURE() << "mkdtemp failed";
    }
    root_ = pattern;
    fs::create_directories(root_ / "sbin");
    // Set for the whole process and removed again by the destructor. This is what makes the code
    // under test find its "/sbin/ifconfig" below the temporary directory.
    setenv("DEVICE_ROOT", root_.c_str(), 1);
  }
  ~SandboxRoot() {
    unsetenv("DEVICE_ROOT");
    // With an error code remove_all reports a failed removal instead of throwing, which in a
    // destructor would end the process.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // Throws when the source is missing or the name is already installed, which fails the test at
  // once.
  void install(const std::string& name) {
    fs::copy_file(fs::path(ZRM_SIM_DEVICE) / "sbin" / name, root_ / "sbin" / name);
  }
  void script(const std::string& name, const std::string& body) {
    const fs::path p = root_ / "sbin" / name;
    // The stream is closed at the end of this statement. That must happen before the script is
    // run, as the system refuses to execute a file still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
  }

private:
  fs::path root_;
};

TEST(GetInterfaces, RunsTheDeviceProgramInTheCLocale) {
  SandboxRoot sandbox;
  sandbox.install("ifconfig");
  // The stand-in refuses any other locale, as the real program would translate its output.
  setenv("LANG", "de_DE.UTF-8", 1);
  const auto interfaces = sys::GetInterfaces();
  // Comes before the assertions because a failing ASSERT_EQ leaves the test at once and would pass
  // the German locale on to later tests.
  unsetenv("LANG");
  ASSERT_EQ(interfaces.size(), 2u);
  EXPECT_EQ(interfaces.at("eth0").IpAddress, "192.168.1.1");
  EXPECT_EQ(interfaces.at("wwan0").RxErrors, 3);
}

TEST(GetInterfaces, FailingProgramGivesAnEmptyMap) {
  SandboxRoot sandbox;
  // Prints something on standard output before failing, to show that output and a bad exit status
  // together still count as a failure.
  sandbox.script("ifconfig", "echo 'eth0 half a listing'\necho broken >&2\nexit 4\n");
  EXPECT_TRUE(sys::GetInterfaces().empty());
  // Unreadable text would give an empty map too, so this line is what proves that the exit status
  // was noticed.
  EXPECT_NE(LogCapture::Text().find("Failed to parse ifconfig: exit status 4\n"),
            std::string::npos);
}

}  // namespace
