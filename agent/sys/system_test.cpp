/*
 * Checks the parsing and formatting helpers on in-memory text, then the System object against
 * files in a per-test sandbox. The helper tests touch no device files. The System tests write a
 * release file or a script through the fixture first, then call an object made by NewSystem, so
 * what they see depends on what the sandbox holds at the time of the call. The reboot test also
 * waits for a trace left by a process that runs on its own.
 */
#include "sys/system.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sys/test_device_root.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct OsReleaseCase {
  const char* name;
  const char* text;
  const char* key;
  const char* want;
};

TEST(OsReleaseFile, QuotingAndSpacingRules) {
  const OsReleaseCase cases[] = {
      {"double quotes removed", "# release\nVERSION=\"1.2.3\"\nMAJOR_VER=1\n", "VERSION", "1.2.3"},
      {"comment skipped, plain value", "# release\nVERSION=\"1.2.3\"\nMAJOR_VER=1", "MAJOR_VER",
       "1"},
      {"escaped quote resolved", R"(NAME="say \"hi\" \\ok")", "NAME", R"(say "hi" \ok)"},
      {"single quotes kept literal", R"(NAME='a\"b')", "NAME", R"(a\"b)"},
      {"spaces around equals", "  KEY = value  \n", "KEY", "value"},
      {"unbalanced quote unchanged", "KEY=\"open", "KEY", "\"open"},
      {"later line wins", "K=1\nK=2\n", "K", "2"},
      {"equals inside value", "K=a=b\r\n", "K", "a=b"},
  };
  // A fresh parser for each row, so a pair left by one row cannot satisfy the next.
  for (const auto& c : cases) {
    sys::OsReleaseFile file;
    std::istringstream in(c.text);
    // An Error tests true when it holds a failure, so ASSERT_FALSE demands a successful parse.
    ASSERT_FALSE(file.Load(in)) << c.name;
    EXPECT_EQ(file.Get(c.key), c.want) << c.name;
  }
}

TEST(OsReleaseFile, LineWithoutEqualsIsAnErrorKeepingEarlierPairs) {
  sys::OsReleaseFile file;
  std::istringstream in("VERSION=1\n\n  garbage here  \nMAJOR_VER=2\n");
  const common::Error err = file.Load(in);
  ASSERT_TRUE(err);
  // The blank second line still counts, which makes the bad line number 3, and the message shows
  // it without its surrounding blanks.
  EXPECT_EQ(err.text(), "Line 3: garbage here");
  EXPECT_EQ(file.Get("VERSION"), "1");
  // Parsing stops at the bad line, so the valid pair after it is never stored.
  EXPECT_EQ(file.Get("MAJOR_VER"), "");
}

// 12345.669921875 * 1000 is 12345669.92, and the fraction is cut off, not rounded up to 12345670.
// The text needs exactly two fields, so one or three give 0, as does 1e40, which is beyond the
// range of a float.
TEST(ParseProcUptime, MillisecondsAtSinglePrecision) {
  const struct {
    const char* text;
    std::uint64_t want;
  } cases[] = {
      {"100.50 54321.00\n", 100500},
      // 12345.67 is 12345.669921875 as a float.
      {"12345.67 54321.00\n", 12345669},
      {"1 2 3\n", 0},
      {"100.50\n", 0},
      {"abc 54321.00\n", 0},
      {"-5 1\n", 0},
      {"1e40 1\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sys::parseProcUptime(c.text), c.want) << c.text;
  }
}

TEST(FormatRfc1123, UtcDates) {
  EXPECT_EQ(sys::FormatRfc1123(1733234709), "Tue, 03 Dec 2024 14:05:09 UTC");
  EXPECT_EQ(sys::FormatRfc1123(0), "Thu, 01 Jan 1970 00:00:00 UTC");
  // Past the 32-bit time_t limit.
  EXPECT_EQ(sys::FormatRfc1123(2208988800), "Sun, 01 Jan 2040 00:00:00 UTC");
}

class SystemTest : public sys::testing::DeviceRootTest {};

TEST_F(SystemTest, BothFormsCarryTheReleaseUnderTheirOwnKeys) {
  Write("/etc/os-release",
        "# built\nVERSION=\"1.2.3\"\nMAJOR_VER=1\nMINOR_VER=2\nBUILD_VER=3\n"
        "BUILD_TYPE='release'\nVERSION_ID=\"zrm58-1.2.3\"\n");
  auto system = sys::NewSystem("SN1", "tenant", 0, 0);
  EXPECT_EQ(system->GetSerialNumber(), "SN1");

  const sys::SystemInfo info = system->GetSystemInfo();
  EXPECT_EQ(info.Version, "1.2.3");
  EXPECT_EQ(info.Major, "1");
  EXPECT_EQ(info.BuildType, "release");
  EXPECT_EQ(info.Version_Id, "zrm58-1.2.3");
  EXPECT_GT(info.UpTime, 0U);
  // The time comes from the running clock, so only its form can be checked.
  EXPECT_THAT(
      info.Time,
      MatchesRegex(
          R"([A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC)"));
  const std::string json = info.Json();
  // The closing brace in the expected text pins these three as the last fields.
  EXPECT_THAT(json, HasSubstr(R"("Version_Id":"zrm58-1.2.3","latitude":0,"longitude":0})"));
  EXPECT_THAT(json, ::testing::StartsWith(R"({"serialNumber":"SN1","upTime":)"));

  const sys::SystemInfoMap map = system->GetSystemInfoAsMap();
  // One entry for each of the eleven SystemInfo fields; the identifier stored under both spellings
  // would make twelve.
  EXPECT_EQ(map.size(), 11U);
  EXPECT_EQ(std::get<std::string>(map.at("versionId")), "zrm58-1.2.3");
  EXPECT_EQ(std::get<std::string>(map.at("version")), "1.2.3");
  // std::get throws when the variant holds another type, so this also proves that a zero latitude
  // is stored as a double.
  EXPECT_EQ(std::get<double>(map.at("latitude")), 0.0);
  EXPECT_EQ(map.count("Version_Id"), 0U);
}

// Load keeps the pairs before a bad line, but the snapshot drops them: VERSION and MAJOR_VER are
// valid here and still come out empty. The coordinates come from NewSystem and are unaffected.
TEST_F(SystemTest, MalformedOrMissingReleaseEmptiesEveryVersionField) {
  Write("/etc/os-release", "VERSION=1.2.3\nMAJOR_VER=1\nno equals sign\n");
  auto system = sys::NewSystem("SN1", "", 47.5, -8.25);
  sys::SystemInfo info = system->GetSystemInfo();
  EXPECT_EQ(info.Version, "");
  EXPECT_EQ(info.Major, "");
  EXPECT_EQ(info.Latitude, 47.5);
  EXPECT_THAT(info.Json(), HasSubstr(R"("latitude":47.5,"longitude":-8.25})"));

  std::filesystem::remove(Path("/etc/os-release"));
  info = system->GetSystemInfo();
  EXPECT_EQ(info.Version, "");
  EXPECT_EQ(info.Version_Id, "");
}

TEST_F(SystemTest, RebootNeedsAnExecutableScriptAndDoesNotWait) {
  auto system = sys::NewSystem("SN1", "", 0, 0);
  common::Error err = system->Reboot();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.text(), HasSubstr("reboot.sh: No such file or directory"));

  // "$0.calls" expands to the script's own path plus ".calls", so the record lands beside it in
  // the sandbox.
  Write("/velm/scripts/reboot.sh", "#!/bin/sh\necho called >> \"$0.calls\"\n");
  EXPECT_TRUE(system->Reboot());  // present but not executable

  Write("/velm/scripts/reboot.sh", "#!/bin/sh\necho called >> \"$0.calls\"\n",
        std::filesystem::perms::owner_all);
  ASSERT_FALSE(system->Reboot());
  const std::string calls = Path("/velm/scripts/reboot.sh.calls");
  // Reboot returns before the script has finished, so poll for its record, for at most 100 * 20 ms
  // = 2 s.
  for (int i = 0; i < 100 && !std::filesystem::exists(calls); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(calls);
  std::string line;
  EXPECT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "called");
}

}  // namespace
