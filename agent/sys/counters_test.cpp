/*
 * Checks the block decoder and the usage parser on data in memory, then the readers on files and a
 * shell script placed under the fixture's device root. sampleBlock feeds both kinds of test, so
 * its offsets must agree with parseShmData. The expected values include the fallbacks: zeros for
 * input that is short, missing or malformed, and limits for usage figures that are too large.
 */
#include "sys/counters.hpp"

#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sys/test_device_root.hpp"

namespace {

using ::testing::HasSubstr;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Writes by shifting, so the layout is the same on any host: 0x01020304 is stored as 04 03 02 01.
// Negative values are passed as their unsigned bit pattern.
void putI32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

void putText(std::vector<std::uint8_t>& b, std::size_t at, const char* s) {
  // Copies no terminator; the padding comes from the zero-filled vector. The text must fit its
  // field, or it would spill into the next one.
  std::memcpy(b.data() + at, s, std::strlen(s));
}

// The writer's file as it would lay it out: 204 bytes, counters little-endian.
std::vector<std::uint8_t> sampleBlock() {
  std::vector<std::uint8_t> b(204, 0);
  putI32(b, 0, 7);            // DroppedSerialMsgs
  // Four different bytes, so that a wrong byte order cannot go unnoticed.
  putI32(b, 32, 0x01020304);  // DroppedIPMsgs
  putI32(b, 40, 0xFFFFFFFE);  // VpnStatus: -2
  putText(b, 44, "FW-1.0");
  putText(b, 86, "356938035643809");  // 15 digits, 5 NUL bytes
  putI32(b, 128, 5);                  // Major, after the two padding bytes
  putI32(b, 144, 0xFFFFFFB5);         // SignalLevel: -75
  putText(b, 148, "LTE");
  putText(b, 164, "Telenet");
  b[196] = 1;
  b[200] = 0xFF;  // SimSts, the last byte read
  b[201] = 0xAA;  // not part of the block
  return b;
}

// Built from iterators, so the NUL bytes inside the block do not cut the string short.
std::string asText(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

TEST(ParseShmData, DecodesLittleEndianAtFixedOffsets) {
  const auto block = sampleBlock();
  // Exactly the smallest accepted length; the 0xAA marker at offset 201 stays outside.
  auto s = sys::parseShmData(std::span(block).first(201));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->EncapStats.DroppedSerialMsgs, 7);
  EXPECT_EQ(s->EncapStats.DroppedIPMsgs, 0x01020304);
  EXPECT_EQ(s->NetworkStats.VpnStatus, -2);
  EXPECT_EQ(s->FirmwareStats.Major, 5);
  EXPECT_EQ(s->CellularStats.SignalLevel, -75);
  EXPECT_EQ(s->SystemStats.ServSts, 1);
  EXPECT_EQ(s->SystemStats.SimSts, 0xFF);
  const std::array<std::uint8_t, 20> imei = {'3', '5', '6', '9', '3', '8', '0', '3', '5', '6',
                                             '4', '3', '8', '0', '9', 0,   0,   0,   0,   0};
  EXPECT_EQ(s->DeviceStats.ImeiNo, imei);

  // One byte less loses only SimSts, yet the whole block must be refused.
  EXPECT_FALSE(sys::parseShmData(std::span(block).first(200)).ok());
}

class CountersTest : public sys::testing::DeviceRootTest {
protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    // GetDeviceStats can create the statistics file but not the directory that holds it.
    std::filesystem::create_directories(Path("/tmp"));
  }
  void WriteUsageTool(const std::string& body) {
    // ExecuteCmd starts the program directly, so the script needs both the interpreter line and
    // the execute permission.
    Write("/velm/bin/usageModify", "#!/bin/sh\n" + body + "\n", std::filesystem::perms::owner_all);
  }
};

TEST_F(CountersTest, BlockFileMissingOrShortGivesZeros) {
  // This call creates the file empty, so the zero comes from the refused decode and not from a
  // failed open.
  EXPECT_EQ(sys::GetDeviceStats().CellularStats.SignalLevel, 0);
  EXPECT_TRUE(std::filesystem::exists(Path("/tmp/SerEncapStat")));  // created for the writer

  // SignalLevel, at offset 144, lies well within these 200 bytes; a zero shows that no partly
  // decoded block gets through.
  Write("/tmp/SerEncapStat", asText(sampleBlock()).substr(0, 200));
  EXPECT_EQ(sys::GetDeviceStats().CellularStats.SignalLevel, 0);

  Write("/tmp/SerEncapStat", asText(sampleBlock()));
  EXPECT_EQ(sys::GetDeviceStats().CellularStats.SignalLevel, -75);
}

TEST_F(CountersTest, RadioCrashCountIsTheSingleIntegerOfTheFile) {
  // The rejected texts fail in different places: "3 4" at the word count, "3x" and "abc" as
  // invalid syntax, the twenty nines as out of range.
  const struct {
    const char* text;
    std::int64_t want;
  } cases[] = {{"3\n", 3}, {"  -2 ", -2}, {"+4", 4}, {"3 4", 0},
               {"abc", 0}, {"", 0},       {"3x", 0}, {"99999999999999999999", 0}};
  for (const auto& c : cases) {
    Write("/velm/etc/RadioCrashCnt", c.text);
    EXPECT_EQ(sys::GetDebugInfo().RadioCrashCount, c.want) << '"' << c.text << '"';
  }
  // Without the file the open itself fails, which must give 0 as well.
  std::filesystem::remove(Path("/velm/etc/RadioCrashCnt"));
  EXPECT_EQ(sys::GetDebugInfo().RadioCrashCount, 0);
  EXPECT_EQ(sys::DebugInfo{3}.Json(), R"({"radioCrashCount":3})");
}

TEST(ParseLinkDetails, NineLinesWithTrafficAndLinkTime) {
  const std::int64_t now = 1'700'000'000;
  const sys::WanTraffic wwan{100, 20};
  // The third line becomes 3 + 100 + 20 = 123, and the eighth 1700000000 - 1699999940 = 60.
  auto m = sys::parseLinkDetails("1\n2\n3\n4\n5\n6\n7\n1699999940\n9\n", wwan, now);
  const std::map<std::string, std::int64_t> want = {
      {"lastUpdate", 1},       {"previousUsage", 2},    {"currentUsage", 123},
      {"sinceConnectedRX", 4}, {"sinceConnectedTX", 5}, {"todayUsage", 6},
      {"yesterdayUsage", 7},   {"linkTime", 60},        {"disconnectCount", 9}};
  EXPECT_EQ(m, want);

  // Garbage reads as 0, out-of-range as the nearest limit, and the sum saturates.
  m = sys::parseLinkDetails("x\n-99999999999999999999\n99999999999999999999\n", wwan, now);
  EXPECT_EQ(m.at("lastUpdate"), 0);
  EXPECT_EQ(m.at("previousUsage"), std::numeric_limits<std::int64_t>::min());
  // The line alone already reads as the upper limit, so adding the traffic must leave it there.
  EXPECT_EQ(m.at("currentUsage"), kMax);
  EXPECT_EQ(m.count("sinceConnectedRX"), 0U);  // missing lines leave their keys out

  EXPECT_TRUE(sys::parseLinkDetails("", wwan, now).empty());
  // A last line without a line feed still counts.
  EXPECT_EQ(sys::parseLinkDetails("5", {}, now).at("lastUpdate"), 5);
}

TEST_F(CountersTest, CellDataFromBlockAndUsageTool) {
  Write("/tmp/SerEncapStat", asText(sampleBlock()));
  // The script fails unless its first argument is "read", so the figures below also prove that the
  // argument was passed.
  WriteUsageTool(
      "[ \"$1\" = read ] || exit 2\n"
      "printf '11\\n22\\n33\\n44\\n55\\n66\\n77\\n%s\\n99\\n' $(( $(date +%s) - 60 ))");
  const auto cell = sys::GetCellData([] { return sys::WanTraffic{1000, 500}; });
  EXPECT_EQ(cell.SignalLevel, -75);
  EXPECT_EQ(cell.NetworkName, std::string("Telenet") + std::string(25, '\0'));
  EXPECT_EQ(cell.NetworkType, std::string("LTE") + std::string(13, '\0'));
  EXPECT_EQ(cell.LastUpdate, 11);
  // 33 from the tool plus 1000 received and 500 sent.
  EXPECT_EQ(cell.CurrentUsage, 1533);
  // The script and GetCellData read the clock separately, so a second may turn between them.
  EXPECT_NEAR(static_cast<double>(cell.LinkTime), 60, 2);
  EXPECT_EQ(cell.DisconnectCount, 99);
  EXPECT_THAT(cell.Json(), HasSubstr(R"("networkType":"LTE\u0000\u0000)"));

  // The tool prints a figure and then fails; LastUpdate must be 0 and not 5, since output is
  // dropped on a non-zero status.
  WriteUsageTool("echo 5; exit 1");
  // The null source is not even looked at here, because the tool's failure returns first. The
  // signal level still comes from the block file.
  const auto failed = sys::GetCellData(nullptr);
  EXPECT_EQ(failed.SignalLevel, -75);
  EXPECT_EQ(failed.LastUpdate, 0);
  EXPECT_EQ(failed.CurrentUsage, 0);
  EXPECT_EQ(failed.LinkTime, 0);
}

}  // namespace
