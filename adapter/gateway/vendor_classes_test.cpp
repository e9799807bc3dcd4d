// The vendor-specific classes 0xA1-0xA9 through the router.

#include "gateway/vendor_classes.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/gateway_test_support.hpp"
#include "gateway/tag_services.hpp"
#include "objects/identity.hpp"
#include "runtime/connmgr.hpp"

namespace {

// The objects this test routes to.
constexpr CipObject kObjects[] = {kIdentityObject, kConnectionManagerObject, kVendorClasses,
                                  kTagServices};

}  // namespace

EIPS_OBJECT_TABLES(kObjects)

using cpftest::Bytes;
using cpftest::cip;
using cpftest::CipReply;
using gwtest::g_platform;

namespace {

class VendorClassesTest : public ::testing::Test {
protected:
  void SetUp() override {
    cpftest::resetAdapter();
    gwtest::resetGateway();
    g_platform.diagnostic = gwtest::numberedRecord<kDiagRecordSize>();
    g_platform.sms = gwtest::numberedRecord<kSmsRecordSize>();
  }
};

Bytes slice(const std::uint8_t* record, std::size_t at, std::size_t n) {
  return {record + at, record + at + n};
}

Bytes getSingle(std::uint8_t cls, std::uint8_t inst, std::uint8_t attr) {
  return cip(0x0E, {0x20, cls, 0x24, inst, 0x30, attr});
}

TEST_F(VendorClassesTest, Reads) {
  const std::uint8_t* d = g_platform.diagnostic.data();
  const std::uint8_t* s = g_platform.sms.data();
  struct Case {
    const char* what;
    Bytes request;
    std::uint8_t status;
    Bytes data;
  };
  const Case cases[] = {
      {"diagnostics, all", cip(0x01, {0x20, 0xA1, 0x24, 1}), 0x00, slice(d, 0, 149)},
      {"RSSI", getSingle(0xA1, 1, 1), 0x00, slice(d, 0, 1)},
      {"MAC address", getSingle(0xA1, 1, 5), 0x00, slice(d, 4, 6)},
      {"Power_Year", getSingle(0xA1, 1, 15), 0x00, slice(d, 46, 2)},
      {"Link_Hours", getSingle(0xA1, 1, 22), 0x00, slice(d, 62, 4)},
      {"FW_Version", getSingle(0xA1, 1, 29), 0x00, slice(d, 86, 24)},
      {"IMEI", getSingle(0xA1, 1, 31), 0x00, slice(d, 128, 20)},
      {"no attribute for Tunnel_Status", getSingle(0xA1, 1, 32), 0x14, {}},
      {"attribute 0", getSingle(0xA1, 1, 0), 0x14, {}},
      {"request data present", cip(0x0E, {0x20, 0xA1, 0x24, 1, 0x30, 1}, {0}), 0x00, {}},
      {"received SMS, all", cip(0x01, {0x20, 0xA6, 0x24, 1}), 0x00, slice(s, 0, 216)},
      {"DateTime", getSingle(0xA6, 1, 1), 0x00, slice(s, 0, 32)},
      {"sender", getSingle(0xA6, 1, 2), 0x00, slice(s, 32, 24)},
      {"text", getSingle(0xA6, 1, 3), 0x00, slice(s, 56, 160)},
      {"SMS attribute 4", getSingle(0xA6, 1, 4), 0x14, {}},
      {"class instance", getSingle(0xA1, 0, 1), 0x05, {}},
      {"instance 2", getSingle(0xA1, 2, 1), 0x05, {}},
      {"no class 0xA3", getSingle(0xA3, 1, 1), 0x05, {}},
      {"no class 0xA5", cip(0x01, {0x20, 0xA5, 0x24, 1}), 0x05, {}},
      {"other service", cip(0x05, {0x20, 0xA1, 0x24, 1}), 0x08, {}},
      {"Set_Attributes_All on the diagnostics", cip(0x02, {0x20, 0xA1, 0x24, 1}, {1}), 0x08, {}},
      {"Get_Attributes_All on a trigger class", cip(0x01, {0x20, 0xA9, 0x24, 1}), 0x08, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CipReply r = cpftest::request(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.data, c.data);
  }
  // Whole-record reads use mode 1, single attributes mode 0.
  EXPECT_EQ(g_platform.smsReadModes, (std::vector<int>{1, 0, 0, 0}));
}

TEST_F(VendorClassesTest, ElectronicKeyIsRefusedByTheStrictPathDecoder) {
  // The router accepts a matching all-zero key; the handler's own decoder does not.
  const CipReply r =
      cpftest::request(cip(0x01, {0x34, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0xA1, 0x24, 1}));
  EXPECT_EQ(r.status, 0x04);
  EXPECT_EQ(r.additional, (std::vector<std::uint16_t>{0x0000}));
  EXPECT_TRUE(r.data.empty());
}

TEST_F(VendorClassesTest, Triggers) {
  struct Case {
    std::uint8_t cls;
    int gwtest::Platform::*calls;
  };
  const Case cases[] = {
      {0xA2, &gwtest::Platform::resets},
      {0xA7, &gwtest::Platform::clears},
      {0xA8, &gwtest::Platform::reboots},
      {0xA9, &gwtest::Platform::inhibits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.cls});
    const Bytes path{0x20, c.cls, 0x24, 1, 0x30, 1};
    EXPECT_EQ(cpftest::request(cip(0x10, path)).status, 0x00) << "no data";
    EXPECT_EQ(cpftest::request(cip(0x10, path, {0})).status, 0x00);
    EXPECT_EQ(g_platform.*c.calls, 0);
    // The attribute is not examined and further bytes are ignored.
    const CipReply r = cpftest::request(cip(0x10, {0x20, c.cls, 0x24, 1, 0x30, 9}, {1, 0, 0}));
    EXPECT_EQ(r.status, 0x00);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(g_platform.*c.calls, 1);
    EXPECT_EQ(cpftest::request(cip(0x10, {0x20, c.cls, 0x24, 0, 0x30, 1}, {1})).status, 0x05);
    EXPECT_EQ(g_platform.*c.calls, 1);
  }
}

TEST_F(VendorClassesTest, SendSms) {
  const Bytes path{0x20, 0xA4, 0x24, 1};
  // Text "abc", one recipient of 24 '7's; sized once (GCC 12 at -O2 misreads growing a short
  // vector as a copy out of bounds).
  Bytes image(7 + 24, '7');
  const std::uint8_t head[] = {3, 0, 1, 0, 'a', 'b', 'c'};
  std::copy(std::begin(head), std::end(head), image.begin());
  EXPECT_EQ(cpftest::request(cip(0x02, path)).status, 0x00) << "no data, nothing sent";
  EXPECT_TRUE(g_platform.sent.empty());
  CipReply r = cpftest::request(cip(0x02, path, image));
  EXPECT_EQ(r.status, 0x00);
  ASSERT_EQ(g_platform.sent.size(), 1u);
  EXPECT_EQ(g_platform.sent[0][4], 'a');
  EXPECT_EQ(g_platform.sent[0][164], '7');
  image.pop_back();
  r = cpftest::request(cip(0x02, path, image));
  EXPECT_EQ(r.status, 0x13);
  EXPECT_TRUE(r.additional.empty());
  EXPECT_EQ(g_platform.sent.size(), 1u);
  EXPECT_EQ(cpftest::request(cip(0x10, {0x20, 0xA4, 0x24, 1, 0x30, 1}, image)).status, 0x08);

  // 284 bytes are the SMS_Data structure, as for the tag: the recipient at its member.
  Bytes structure(284, 'x');
  const std::uint8_t fields[] = {3, 0, 1, 0, 'a', 'b', 'c'};
  std::copy(std::begin(fields), std::end(fields), structure.begin());
  structure[164] = '5';
  EXPECT_EQ(cpftest::request(cip(0x02, path, structure)).status, 0x00);
  ASSERT_EQ(g_platform.sent.size(), 2u);
  EXPECT_EQ(g_platform.sent[1][164], '5');
  EXPECT_EQ(g_platform.sent[1][7], 0) << "text past its size";
}

}  // namespace
