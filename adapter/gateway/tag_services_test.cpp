// Read Tag, Write Tag and 0x4E on the gateway's tags, sent through the common packet format
// and the router as a client sends them.

#include "gateway/tag_services.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/gateway_test_support.hpp"

using cpftest::Bytes;
using cpftest::cip;
using cpftest::CipReply;
using gwtest::g_platform;

namespace {

Bytes sym(const std::string& name) {
  return gwtest::symbolicSegment(name);
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes count(std::uint16_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
}

class TagServicesTest : public ::testing::Test {
protected:
  void SetUp() override {
    cpftest::resetAdapter();
    gwtest::resetGateway();
    g_platform.diagnostic = gwtest::numberedRecord<kDiagRecordSize>();
    g_platform.sms = gwtest::numberedRecord<kSmsRecordSize>();
  }

  static Bytes diagSlice(std::size_t at, std::size_t n) {
    return {g_platform.diagnostic.begin() + static_cast<long>(at),
            g_platform.diagnostic.begin() + static_cast<long>(at + n)};
  }
};

TEST_F(TagServicesTest, ReadTag) {
  struct Case {
    const char* what;
    Bytes path;
    std::uint16_t count;
    Bytes reply;
  };
  const Bytes diag = sym("ZRM58_Diag");
  const Bytes wholeDiag = Bytes{0xA0, 0x02, 0x06, 0x00} + diagSlice(0, 149);
  const Case cases[] = {
      {"whole structure", diag, 1, wholeDiag},
      {"whole structure, any count", diag, 7, wholeDiag},
      {"element 0 of the structure", diag + Bytes{0x28, 0}, 1, wholeDiag},
      {"lower-case name", sym("zrm58_diag"), 1, wholeDiag},
      {"DINT member", diag + sym("Cell_Net_Disconnects"), 1, Bytes{0xC4, 0} + diagSlice(14, 4)},
      {"three DINTs from a member", diag + sym("Cell_Net_Disconnects"), 3,
       Bytes{0xC4, 0} + diagSlice(14, 12)},
      {"one byte of an array member", diag + sym("FW_Version"), 1,
       Bytes{0xC2, 0} + diagSlice(86, 1)},
      {"the whole text", diag + sym("FW_Version"), 24, Bytes{0xC2, 0} + diagSlice(86, 24)},
      {"cut at the record's end", diag + sym("FW_Version"), 200,
       Bytes{0xC2, 0} + diagSlice(86, 63)},
      {"array element", diag + sym("MAC_Address") + Bytes{0x28, 2}, 2,
       Bytes{0xC2, 0} + diagSlice(6, 2)},
      {"last element of the last array", diag + sym("IMEI") + Bytes{0x28, 19}, 5,
       Bytes{0xC2, 0} + diagSlice(147, 2)},
      {"count 0", diag + sym("RSSI"), 0, Bytes{0xC2, 0}},
      {"received SMS", sym("ZRM58_RX_SMS_TEXT"), 1,
       Bytes{0xA0, 0x02, 0x04, 0x00} + Bytes(g_platform.sms.begin(), g_platform.sms.end())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CipReply r = cpftest::request(cip(0x4C, c.path, count(c.count)));
    EXPECT_EQ(r.service, 0xCC);
    EXPECT_EQ(r.status, 0x00);
    EXPECT_EQ(r.data, c.reply);
  }
  EXPECT_EQ(g_platform.smsReadModes, std::vector<int>{1});
}

TEST_F(TagServicesTest, ReadTagRefusals) {
  struct Case {
    const char* what;
    Bytes request;
    std::uint8_t status;
  };
  const Bytes diag = sym("ZRM58_Diag");
  const Case cases[] = {
      {"no element count", cip(0x4C, diag, {1}), 0x13},
      {"unknown tag", cip(0x4C, sym("ZRM58_Nothing"), count(1)), 0x05},
      {"unknown member", cip(0x4C, diag + sym("Nothing"), count(1)), 0x05},
      {"logical segment after the name", cip(0x4C, diag + Bytes{0x24, 1}, count(1)), 0x04},
      {"send structure is not readable", cip(0x4C, sym("ZRM58_SMS_Data"), count(1)), 0x08},
      {"trigger is not readable", cip(0x4C, sym("ZRM58_Tunnel_Inhibit"), count(1)), 0x08},
      // Element indexes that leave the record: nothing from outside it is sent.
      {"element past the last array", cip(0x4C, diag + sym("IMEI") + Bytes{0x28, 21}, count(1)),
       0x05},
      {"second element of the structure", cip(0x4C, diag + Bytes{0x28, 1}, count(1)), 0x05},
      {"element past the SMS record",
       cip(0x4C, sym("ZRM58_RX_SMS_TEXT") + sym("Text_Str") + Bytes{0x28, 160}, count(1)), 0x05},
      {"element whose offset wraps into the record",
       cip(0x4C, diag + sym("Cell_Net_Disconnects") + Bytes{0x29, 0, 0x00, 0x40}, count(1)), 0x05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CipReply r = cpftest::request(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.additional.empty());
    EXPECT_TRUE(r.data.empty());
  }
}

TEST_F(TagServicesTest, ReadTagTraceAndFreshRecord) {
  testing::internal::CaptureStdout();
  cpftest::request(cip(0x4C, sym("ZRM58_Diag") + sym("Link_Min"), count(1)));
  g_platform.diagnostic[66] = 0x55;
  const CipReply r = cpftest::request(cip(0x4C, sym("ZRM58_Diag") + sym("Link_Min"), count(1)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "process_CIP_Data_Read offset=66\nprocess_CIP_Data_Read offset=66\n");
  EXPECT_EQ(r.data, (Bytes{0xC3, 0, 0x55, 68}));
  EXPECT_EQ(g_platform.diagnosticReads, 2);
}

Bytes sintWrite(std::uint8_t value) {
  return {0xC2, 0, 1, 0, value};
}

TEST_F(TagServicesTest, TriggerTags) {
  struct Case {
    const char* tag;
    int gwtest::Platform::*calls;
    const char* trace;
  };
  const Case cases[] = {
      {"ZRM58_Diag_Reset", &gwtest::Platform::resets, "Diag_Reset"},
      {"ZRM58_SMS_Clear", &gwtest::Platform::clears, "SMS_Clear"},
      {"ZRM58_Mod_Reboot", &gwtest::Platform::reboots, "Mod_Reboot"},
      {"ZRM58_Tunnel_Inhibit", &gwtest::Platform::inhibits, "Tunnel_Inhibit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    testing::internal::CaptureStdout();
    EXPECT_EQ(cpftest::request(cip(0x4D, sym(c.tag), sintWrite(0))).status, 0x00);
    EXPECT_EQ(g_platform.*c.calls, 0);
    const CipReply r = cpftest::request(cip(0x4D, sym(c.tag), sintWrite(1)));
    EXPECT_EQ(r.status, 0x00);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(g_platform.*c.calls, 1);
    // An INT 256 has a zero first byte.
    EXPECT_EQ(cpftest::request(cip(0x4D, sym(c.tag), {0xC3, 0, 1, 0, 0x00, 0x01})).status, 0x00);
    EXPECT_EQ(g_platform.*c.calls, 1);
    std::string expected;
    const std::pair<const char*, char> writes[] = {
        {"c2 dataSize=5", '0'}, {"c2 dataSize=5", '1'}, {"c3 dataSize=6", '0'}};
    for (const auto& [header, value] : writes) {
      expected.append("process_CIP_Data_Write type=").append(header).append("\n");
      expected.append("Tag ").append(c.trace).append(" Write value=");
      expected.append(1, value).append("\n");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  }
  EXPECT_EQ(g_platform.resets + g_platform.clears + g_platform.reboots + g_platform.inhibits, 4);
}

TEST_F(TagServicesTest, WriteSmsThroughTheStructureTag) {
  // Type field 0xA0, handle size 2, handle 1, element count, then the compact image.
  Bytes value = {0x05, 0x00, 0x01, 0x00, 'h', 'e', 'l', 'l', 'o'};
  const std::string number = "+4912345";
  value.insert(value.end(), number.begin(), number.end());
  value.resize(value.size() + 24 - number.size(), 0);
  CipReply r = cpftest::request(
      cip(0x4D, sym("ZRM58_SMS_Data"), Bytes{0xA0, 0x02, 0x01, 0x00, 0x01, 0x00} + value));
  EXPECT_EQ(r.status, 0x00);
  ASSERT_EQ(g_platform.sent.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_platform.sent[0].data() + 164), 9),
            std::string("+4912345\0", 9));
  // One byte short of the recipient.
  value.pop_back();
  r = cpftest::request(
      cip(0x4D, sym("ZRM58_SMS_Data"), Bytes{0xA0, 0x02, 0x01, 0x00, 0x01, 0x00} + value));
  EXPECT_EQ(r.status, 0x13);
  EXPECT_TRUE(r.additional.empty());
  EXPECT_EQ(g_platform.sent.size(), 1u);
}

TEST_F(TagServicesTest, WriteTagRefusals) {
  struct Case {
    const char* what;
    Bytes request;
    std::uint8_t status;
    std::vector<std::uint16_t> additional;
  };
  const Case cases[] = {
      {"three data bytes", cip(0x4D, sym("ZRM58_Mod_Reboot"), {0xC2, 0, 1}), 0x13, {}},
      {"REAL type",
       cip(0x4D, sym("ZRM58_Mod_Reboot"), {0xCA, 0, 1, 0, 1, 0, 0, 0}),
       0xFF,
       {0x2107}},
      {"diagnostics are not writable", cip(0x4D, sym("ZRM58_Diag"), sintWrite(1)), 0x08, {}},
      {"received SMS is not writable", cip(0x4D, sym("ZRM58_RX_SMS_TEXT"), sintWrite(1)), 0x08, {}},
      {"unknown tag", cip(0x4D, sym("ZRM58_Nothing"), sintWrite(1)), 0x05, {}},
      // No value byte after the header: nothing is read past the data.
      {"trigger without a value", cip(0x4D, sym("ZRM58_Mod_Reboot"), {0xC2, 0, 1, 0}), 0x13, {}},
      {"structure handle size past the data",
       cip(0x4D, sym("ZRM58_Mod_Reboot"), {0xA0, 0xFF, 1, 0, 1}),
       0x13,
       {}},
      {"SMS with a handle size past the data",
       cip(0x4D, sym("ZRM58_SMS_Data"), {0xA0, 0xFF, 1, 0, 1}),
       0x13,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CipReply r = cpftest::request(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.additional, c.additional);
  }
  EXPECT_EQ(g_platform.reboots, 0);
  EXPECT_TRUE(g_platform.sent.empty());
}

TEST_F(TagServicesTest, MaskedWriteChecksTheMasksOnly) {
  const Bytes reboot = sym("ZRM58_Mod_Reboot");
  struct Case {
    const char* what;
    Bytes request;
    std::uint8_t status;
  };
  const Case cases[] = {
      {"both masks", cip(0x4E, reboot, {1, 0, 0x01, 0xFF}), 0x00},
      {"masks of four bytes", cip(0x4E, reboot, {4, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), 0x00},
      {"one mask missing", cip(0x4E, reboot, {1, 0, 0x01}), 0x03},
      {"mask size larger than the data", cip(0x4E, reboot, {0xFF, 0xFF, 1, 2, 3, 4}), 0x03},
      {"no mask size", cip(0x4E, reboot, {1}), 0x13},
      {"unknown tag", cip(0x4E, sym("nothing"), {1, 0, 1, 1}), 0x05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CipReply r = cpftest::request(c.request);
    EXPECT_EQ(r.service, 0xCE);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.data.empty());
  }
  EXPECT_EQ(g_platform.reboots, 0);
}

TEST_F(TagServicesTest, InsideAnUnconnectedSendAsSentDirectly) {
  // Tag clients wrap their unconnected requests: the symbolic path reaches the tag services.
  const Bytes read = cip(0x4C, sym("ZRM58_Diag"), count(1));
  const CipReply wrapped = gwtest::embedded(read);
  EXPECT_EQ(wrapped.status, 0x00);
  EXPECT_EQ(wrapped.data, cpftest::request(read).data);
  EXPECT_EQ(gwtest::embedded(cip(0x4D, sym("ZRM58_Mod_Reboot"), sintWrite(1))).status, 0x00);
  EXPECT_EQ(g_platform.reboots, 1);
  // A logical path never reaches the tag services, wrapped or not.
  const Bytes logical = cip(0x4D, {0x20, 0xA8, 0x24, 1}, sintWrite(1));
  EXPECT_EQ(gwtest::embedded(logical).status, 0x08);
  EXPECT_EQ(cpftest::request(logical).status, 0x08);
  EXPECT_EQ(g_platform.reboots, 1);
}

}  // namespace
