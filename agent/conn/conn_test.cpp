#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/temp_dir_testing.hpp"
#include "conn/clock_check.hpp"
#include "conn/connection.hpp"
#include "logging/log_capture_testing.hpp"

namespace conn {
namespace {

using namespace std::chrono_literals;
using logging::testing::LogCapture;

[[maybe_unused]] ::testing::Environment* const capture =
    ::testing::AddGlobalTestEnvironment(new LogCapture("conn_test"));

// The clock check runs its commands through the shell, so fakes on PATH stand in for the
// device's date and ntpdate.
class ClockCheckTest : public ::testing::Test {
protected:
  void SetUp() override {
    oldPath_ = std::getenv("PATH");
    const std::string ntpdate = dir_.file("ntpdate");
    std::ofstream(ntpdate) << "#!/bin/sh\necho \"$@\" >> " << dir_.file("ntp.calls") << "\n";
    std::filesystem::permissions(ntpdate, std::filesystem::perms::owner_all);
    ::setenv("PATH", (dir_.path().string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  std::string ntpCalls() const {
    auto text = common::ReadFile(dir_.file("ntp.calls"));
    return text ? *text : "";
  }

  common::testing::TempDir dir_;
  std::string oldPath_;
};

TEST_F(ClockCheckTest, SetsTheClockOnlyWhenFarBehind) {
  struct Case {
    std::string yearCommand;
    bool ntp;
  };
  const Case cases[] = {
      {"echo 1970", true},  {"printf '\\n2006\\n'", true}, {"echo 2007", false},
      {"echo 2016", false}, {"echo year", false},          {"exit 3", false},
      {"printf ''", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_.file("ntp.calls"));
    ClockCheck check;
    check.yearCommand = c.yearCommand;
    check.ntpServer = "time.example.test";
    updateDate(check);
    EXPECT_EQ(ntpCalls(), c.ntp ? "-s time.example.test\n" : "") << c.yearCommand;
  }
  // The server is one argument of ntpdate, whatever it holds: no shell reads it.
  std::filesystem::remove(dir_.file("ntp.calls"));
  ClockCheck check;
  check.yearCommand = "echo 1970";
  check.ntpServer = "x; touch " + dir_.file("pwned");
  updateDate(check);
  EXPECT_EQ(ntpCalls(), "-s " + check.ntpServer + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("pwned")));

  const std::string log = LogCapture::Text();
  EXPECT_NE(log.find("Server date/time not in sync, ntpdate command required"), std::string::npos);
  EXPECT_NE(log.find("Error getting year: "), std::string::npos);
  EXPECT_NE(log.find("Failed to get date, err: exit status 3"), std::string::npos);
}

TEST_F(ClockCheckTest, AStalledCommandIsKilledAfterItsTimeLimit) {
  const std::string ntpdate = dir_.file("ntpdate");
  std::ofstream(ntpdate) << "#!/bin/sh\nexec sleep 30\n";
  ClockCheck check;
  check.yearCommand = "echo 1970";
  check.timeLimit = std::chrono::milliseconds(300);
  updateDate(check);
  EXPECT_NE(LogCapture::Text().find("Failed to update date and time error: signal: killed"),
            std::string::npos);

  check.yearCommand = "sleep 30";
  updateDate(check);
  EXPECT_NE(LogCapture::Text().find("Failed to get date, err: signal: killed"), std::string::npos);
}

TEST(NtpServerSettingTest, KeepsHostNamesAndAddressesOnly) {
  for (const std::string& ok : std::initializer_list<std::string>{
           "pool.ntp.org", "pool.ntp.org.", "ntp1", "time-2.example.test", "192.0.2.10",
           "2001:db8::1", "::ffff:192.0.2.1"}) {
    EXPECT_EQ(ntpServerSetting(ok), ok);
  }
  const std::string label64(64, 'a');
  for (const std::string& bad : std::initializer_list<std::string>{
           "pool.ntp.org; id > /tmp/x", "$(id)", "`id`", "-s", "-x.example", "a-.example", "", ".",
           "a..b", "two words", "host_name", "a\nb", label64 + ".example"}) {
    EXPECT_EQ(ntpServerSetting(bad), kDefaultNtpServer) << bad;
  }
  EXPECT_EQ(LogCapture::Count("Invalid NtpServer \"$(id)\": not a host name or an IP address, "
                              "using pool.ntp.org"),
            1U);
}

TEST(RetryPauseTest, DrawsWithinTheSpreadAndClampsTheFraction) {
  constexpr auto kMax = std::chrono::milliseconds::max();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::chrono::milliseconds base;
    double jitter;
    std::chrono::milliseconds lo, hi;
  };
  const Case cases[] = {{10s, 0.5, 10s, 15s},
                        {10s, 0, 10s, 10s},
                        {10s, -1, 10s, 10s},
                        {10s, nan, 10s, 10s},
                        {10s, 1, 10s, 20s},
                        {10s, 7, 10s, 20s},
                        {10s, inf, 10s, 20s},
                        {0ms, 0.5, 0ms, 0ms},
                        {1ms, 0.5, 1ms, 1ms},
                        {3ms, 1, 3ms, 6ms},
                        {kMax, 1, kMax, kMax},
                        {kMax - 5ms, 1, kMax - 5ms, kMax},
                        {kMax / 2 + 1ms, 1, kMax / 2 + 1ms, kMax}};
  RetryRandom random(12345);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.base.count() << " ms, " << c.jitter);
    auto least = kMax;
    auto most = -kMax;
    for (int i = 0; i < 2000; ++i) {
      const auto pause = retryPause(c.base, c.jitter, random);
      least = std::min(least, pause);
      most = std::max(most, pause);
    }
    EXPECT_GE(least, c.lo);
    EXPECT_LE(most, c.hi);
    if (c.hi - c.lo >= 1s) {
      // Drawn anew each time, over the whole spread.
      EXPECT_LT(least, c.lo + (c.hi - c.lo) / 20);
      EXPECT_GT(most, c.hi - (c.hi - c.lo) / 20);
    }
  }
}

TEST(RetrySpreadSettingTest, TakesWholePercentagesUpToAHundred) {
  EXPECT_EQ(retrySpreadSetting("0"), 0);
  EXPECT_EQ(retrySpreadSetting("1"), 0.01);
  EXPECT_EQ(retrySpreadSetting("50"), 0.5);
  EXPECT_EQ(retrySpreadSetting("100"), 1);
  for (const std::string& bad : std::initializer_list<std::string>{
           "101", "-1", "", "abc", "50%", "0.5", " 5", "4294967346", "99999999999999999999"}) {
    EXPECT_EQ(retrySpreadSetting(bad), kDefaultRetryJitter) << bad;
  }
  EXPECT_EQ(LogCapture::Count("Invalid Connection RetrySpread \"101\", using 50 percent"), 1U);
}

}  // namespace
}  // namespace conn
