#include "gateway/records.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/gateway_test_support.hpp"

using gwtest::g_platform;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A compact send image: text size, recipient count, text, then 24 bytes per recipient. Each
// recipient field holds its number and is then filled with `filler`.
Bytes image(std::int16_t size, std::int16_t count, const std::string& text,
            const std::vector<std::string>& numbers, std::uint8_t filler = 0) {
  // Sized once and filled in place: GCC 12 at -O2 misreads inserts behind a short vector as
  // out of bounds.
  Bytes b(4 + text.size() + 24 * numbers.size(), filler);
  b[0] = static_cast<std::uint8_t>(size);
  b[1] = static_cast<std::uint8_t>(size >> 8);
  b[2] = static_cast<std::uint8_t>(count);
  b[3] = static_cast<std::uint8_t>(count >> 8);
  auto at = std::copy(text.begin(), text.end(), b.begin() + 4);
  for (const std::string& n : numbers) {
    std::copy(n.begin(), n.end(), at);
    at += 24;
  }
  return b;
}

bool send(const Bytes& b) {
  // An exact-size heap copy, so that reading past the image is caught.
  const Bytes exact(b.begin(), b.end());
  return gw_sendSms(exact.data(), static_cast<std::uint16_t>(exact.size()));
}

std::string field(const std::array<std::uint8_t, kSmsRequestSize>& r, std::size_t at,
                  std::size_t n) {
  return {reinterpret_cast<const char*>(r.data() + at), n};
}

class SendSmsTest : public ::testing::Test {
protected:
  void SetUp() override { g_platform = gwtest::Platform{}; }
};

TEST_F(SendSmsTest, ImageIsCheckedAgainstItsSizes) {
  struct Case {
    const char* what;
    Bytes image;
    bool sent;
  };
  Bytes cut57 = image(5, 2, "hello", {"+491", "+492"});
  ASSERT_EQ(cut57.size(), 57u);
  Bytes cut56(cut57.begin(), cut57.end() - 1);
  Bytes longText = image(161, 1, std::string(161, 't'), {"1"});
  Bytes sixRecipients = image(1, 6, "x", {"1", "2", "3", "4", "5", "6"});
  const Case cases[] = {
      {"4 + 5 + 48 bytes", cut57, true},
      {"one byte short", cut56, false},
      {"exactly 28 bytes, complete", image(0, 1, "", {"12345"}), false},
      {"29 bytes", image(1, 1, "x", {"12345"}), true},
      {"text of 160", image(160, 0, std::string(160, 't'), {}), true},
      {"text of 161", longText, false},
      {"negative text size", image(-1, 1, "", {"1", "2"}), false},
      {"six recipients", sixRecipients, false},
      // A negative count sends to nobody; it does not make up for missing text.
      {"negative count with its text", image(40, -1, std::string(40, 't'), {}), true},
      {"negative count without the text", image(160, -5, std::string(40, 't'), {}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_platform.sent.clear();
    EXPECT_EQ(send(c.image), c.sent);
    EXPECT_EQ(g_platform.sent.size(), c.sent ? 1u : 0u);
  }
}

TEST_F(SendSmsTest, RequestIsBuiltFromTheCompactImage) {
  ASSERT_TRUE(send(image(5, 2, "hello", {"+4912345", "+4967890"}, 'z')));
  const auto& r = g_platform.sent.at(0);
  EXPECT_EQ(r[0] | r[1] << 8, 5);
  EXPECT_EQ(r[2] | r[3] << 8, 2);
  EXPECT_EQ(field(r, 4, 6), std::string("hello\0", 6)) << "text bytes beyond the size are zero";
  EXPECT_EQ(field(r, 164, 24), "+4912345" + std::string(16, 'z'));
  EXPECT_EQ(field(r, 188, 24), "+4967890" + std::string(16, 'z'));
  EXPECT_EQ(Bytes(r.begin() + 212, r.end()), Bytes(72, 0)) << "unused recipients are zero";
}

// The 284-byte SMS_Data layout: text size, count, Output_Str, then Ph_Number_1..5 at their
// member offsets. Every byte is set, so that the request shows which ones were taken.
Bytes structure(std::int16_t size, std::int16_t count) {
  Bytes b(kSmsRequestSize, 'x');
  b[0] = static_cast<std::uint8_t>(size);
  b[1] = static_cast<std::uint8_t>(size >> 8);
  b[2] = static_cast<std::uint8_t>(count);
  b[3] = static_cast<std::uint8_t>(count >> 8);
  std::memcpy(b.data() + 4, "0123456789", 10);
  for (std::size_t i = 0; i < 5; ++i) {
    b[164 + 24 * i] = static_cast<std::uint8_t>('1' + i);
  }
  return b;
}

TEST_F(SendSmsTest, StructureImageIsReadAsItsTemplateDescribes) {
  ASSERT_TRUE(send(structure(10, 2)));
  const auto& r = g_platform.sent.at(0);
  EXPECT_EQ(field(r, 4, 11), std::string("0123456789\0", 11)) << "text beyond its size is zero";
  EXPECT_EQ(field(r, 164, 24), "1" + std::string(23, 'x')) << "from the member, not byte 14";
  EXPECT_EQ(field(r, 188, 24), "2" + std::string(23, 'x'));
  EXPECT_EQ(Bytes(r.begin() + 212, r.end()), Bytes(72, 0)) << "recipients past the count";

  // One byte more or less is a compact image, with its recipient right behind the text.
  for (const std::size_t length : {kSmsRequestSize - 1, kSmsRequestSize + 1}) {
    SCOPED_TRACE(length);
    Bytes b = structure(10, 1);
    b.resize(length, 'x');
    ASSERT_TRUE(send(b));
    EXPECT_EQ(field(g_platform.sent.back(), 164, 24), std::string(24, 'x'));
  }
}

TEST_F(SendSmsTest, StructureImageTakesTheSameChecks) {
  const std::pair<Bytes, bool> cases[] = {
      {structure(161, 1), false}, {structure(-1, 1), false}, {structure(10, 6), false},
      {structure(160, 5), true},  {structure(0, 0), true},
  };
  for (const auto& [image, sent] : cases) {
    SCOPED_TRACE(image[0] | image[1] << 8);
    g_platform.sent.clear();
    EXPECT_EQ(send(image), sent);
    EXPECT_EQ(g_platform.sent.size(), sent ? 1u : 0u);
  }
  // A negative count in the structure sends to nobody, as in the compact image.
  ASSERT_TRUE(send(structure(10, -1)));
  EXPECT_EQ(Bytes(g_platform.sent.back().begin() + 164, g_platform.sent.back().end()),
            Bytes(120, 0));
}

TEST_F(SendSmsTest, BothLayoutsAgreeOnAFullTextAndFiveRecipients) {
  // 4 + 160 + 5 * 24 = 284: the compact image is the structure itself.
  const Bytes b = image(160, 5, std::string(160, 't'), {"1", "2", "3", "4", "5"}, 'n');
  ASSERT_EQ(b.size(), kSmsRequestSize);
  ASSERT_TRUE(send(b));
  EXPECT_EQ(Bytes(g_platform.sent.at(0).begin(), g_platform.sent.at(0).end()), b);
}

TEST_F(SendSmsTest, NegativeCountIsPassedOnUnchanged) {
  ASSERT_TRUE(send(image(40, -1, std::string(40, 't'), {})));
  const auto& r = g_platform.sent.at(0);
  EXPECT_EQ(static_cast<std::int16_t>(r[2] | r[3] << 8), -1);
  EXPECT_EQ(Bytes(r.begin() + 164, r.end()), Bytes(120, 0));
}

TEST(ReadRecords, FailedReadStillGivesTheRecord) {
  g_platform = gwtest::Platform{};
  g_platform.diagnostic = gwtest::numberedRecord<kDiagRecordSize>();
  g_platform.diagnosticResult = -1;
  std::uint8_t record[kDiagRecordSize];
  std::memset(record, 0xEE, sizeof record);  // the fake checks that it gets zeros
  EXPECT_FALSE(gw_readDiagnostic(record));
  EXPECT_EQ(record[148], 149);
  g_platform.diagnosticResult = 0;
  std::uint8_t sms[kSmsRecordSize];
  std::memset(sms, 0xEE, sizeof sms);
  EXPECT_TRUE(gw_readSms(sms, 0));
  EXPECT_EQ(g_platform.smsReadModes, std::vector<int>{0});
}

}  // namespace
