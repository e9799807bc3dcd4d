#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/temp_dir_testing.hpp"
#include "conn/clock_check.hpp"
#include "conn/rate_limit.hpp"
#include "logging/log_capture_testing.hpp"

namespace conn {
namespace {

using namespace std::chrono_literals;
using logging::testing::LogCapture;

[[maybe_unused]] ::testing::Environment* const capture =
    ::testing::AddGlobalTestEnvironment(new LogCapture("conn_test"));

TEST(RateLimitTest, SameTextOncePerHourOthersIndependent) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(timeToLog("rate A %s", t0));
  EXPECT_FALSE(timeToLog("rate A %s", t0 + 59min));
  EXPECT_TRUE(timeToLog("rate B %s", t0 + 59min));
  EXPECT_TRUE(timeToLog("rate A %s", t0 + 60min));
  EXPECT_FALSE(timeToLog("rate A %s", t0 + 61min));

  // The format is the key, not the filled-in message.
  limitPeriodicLog(LogType::FormattedError, "rate C to %s", "host-1");
  limitPeriodicLog(LogType::FormattedError, "rate C to %s", "host-2");
  limitPeriodicLog(LogType::PlainNotice, "rate D plain");
  const std::string log = LogCapture::Text();
  EXPECT_EQ(LogCapture::Count("rate C to host-1"), 1U);
  EXPECT_EQ(LogCapture::Count("rate C to host-2"), 0U);
  EXPECT_EQ(LogCapture::Count("rate D plain"), 1U);
}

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
  const std::string log = LogCapture::Text();
  EXPECT_NE(log.find("Server date/time not in sync, ntpdate command required"), std::string::npos);
  EXPECT_NE(log.find("Error getting year: "), std::string::npos);
  EXPECT_NE(log.find("Failed to get date, err: exit status 3"), std::string::npos);
}

}  // namespace
}  // namespace conn
