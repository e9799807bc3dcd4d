// Read Tag, Write Tag and 0x4E on the gateway's tags, sent through the common packet format
// and the router as a client sends them.

#include "gateway/tag_services.hpp"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/gateway_test_support.hpp"
#include "runtime/log_testing.hpp"
#include "runtime/router.hpp"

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

Bytes u32(std::uint32_t v) {
  Bytes b;
  cpftest::appendU32(b, v);
  return b;
}

// Request data of Read Tag Fragmented: element count, byte offset.
Bytes fragment(std::uint16_t n, std::uint32_t offset) {
  return count(n) + u32(offset);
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
  logtest::Capture log;
  cpftest::request(cip(0x4C, sym("ZRM58_Diag") + sym("Link_Min"), count(1)));
  g_platform.diagnostic[66] = 0x55;
  const CipReply r = cpftest::request(cip(0x4C, sym("ZRM58_Diag") + sym("Link_Min"), count(1)));
  EXPECT_EQ(log.text(), "process_CIP_Data_Read offset=66\nprocess_CIP_Data_Read offset=66\n");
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
    logtest::Capture log;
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
    EXPECT_EQ(log.text(), expected);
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

// A request of a fragmented service and what it must answer.
struct FragmentCase {
  const char* what;
  Bytes path;
  Bytes data;
  std::uint8_t status;
  std::vector<std::uint16_t> additional;
  Bytes reply;
  int reboots;  // writes: the library calls made so far
};

void expectAnswers(std::uint8_t service, const FragmentCase& c) {
  SCOPED_TRACE(c.what);
  const CipReply r = cpftest::request(cip(service, c.path, c.data));
  EXPECT_EQ(r.service, service | 0x80);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.additional, c.additional);
  EXPECT_EQ(r.data, c.reply);
}

TEST_F(TagServicesTest, ReadTagFragmented) {
  using Case = FragmentCase;
  const Bytes diag = sym("ZRM58_Diag");
  const Bytes diagType = {0xA0, 0x02, 0x06, 0x00};
  const Bytes fw = diag + sym("FW_Version");
  const Case cases[] = {
      {"offset 0: as Read Tag", diag, fragment(1, 0), 0x00, {}, diagType + diagSlice(0, 149)},
      {"mid-value", diag, fragment(1, 100), 0x00, {}, diagType + diagSlice(100, 49)},
      {"last byte", diag, fragment(1, 148), 0x00, {}, diagType + diagSlice(148, 1)},
      {"at the end", diag, fragment(1, 149), 0xFF, {0x2105}, {}},
      {"past the end", diag, fragment(1, 150), 0xFF, {0x2105}, {}},
      {"offset that wraps 16 bits", diag, fragment(1, 0x10000), 0xFF, {0x2105}, {}},
      {"largest offset", diag, fragment(1, 0xFFFFFFFF), 0xFF, {0x2105}, {}},
      // A member's value is count elements from the member: the offset is counted in it.
      {"inside a member's value",
       fw,
       fragment(24, 10),
       0x00,
       {},
       Bytes{0xC2, 0} + diagSlice(96, 14)},
      {"past a member's value, inside the record", fw, fragment(24, 24), 0xFF, {0x2105}, {}},
      {"count 0 at offset 0", fw, fragment(0, 0), 0x00, {}, Bytes{0xC2, 0}},
      {"count 0 at offset 1", fw, fragment(0, 1), 0xFF, {0x2105}, {}},
      {"received SMS",
       sym("ZRM58_RX_SMS_TEXT"),
       fragment(1, 200),
       0x00,
       {},
       Bytes{0xA0, 0x02, 0x04, 0x00} + Bytes(g_platform.sms.begin() + 200, g_platform.sms.end())},
      // The same refusals as Read Tag.
      {"no offset", diag, count(1) + Bytes{0, 0, 0}, 0x13, {}, {}},
      {"unknown member", diag + sym("Nothing"), fragment(1, 0), 0x05, {}, {}},
      {"element past the record", diag + Bytes{0x28, 1}, fragment(1, 0), 0x05, {}, {}},
      {"trigger is not readable", sym("ZRM58_Diag_Reset"), fragment(1, 0), 0x08, {}, {}},
  };
  for (const Case& c : cases) {
    expectAnswers(0x52, c);
  }
}

// One Read Tag Fragmented of the diagnostics answered into a reply that has only `room` bytes
// left after the type field: the gateway's records fit a whole reply, so the cut is shown with
// less room.
CipReply readPiece(std::uint32_t offset, std::uint16_t room) {
  const Bytes path = sym("ZRM58_Diag");
  CipRequest req{};
  req.service = 0x52;
  req.pathSize = static_cast<std::uint8_t>(path.size() / 2);
  std::memcpy(req.path, path.data(), path.size());
  const Bytes data = fragment(1, offset);
  req.dataLength = static_cast<std::uint16_t>(data.size());
  std::memcpy(req.data, data.data(), data.size());
  CipResponse rsp{};
  rsp.service = req.service;
  const auto used = static_cast<std::uint16_t>(kCipReplyDataMax - 4 - room);
  rsp.dataLength = used;
  eips_tag_service(&req, &rsp);
  CipReply r;
  r.status = rsp.generalStatus;
  if (rsp.dataLength >= used) {  // a refusal empties the reply
    r.data.assign(rsp.data + used, rsp.data + rsp.dataLength);
  }
  return r;
}

TEST_F(TagServicesTest, ReadTagFragmentedPartialTransfer) {
  // A client reads on from where each piece ends until the reply is no longer partial.
  Bytes value;
  std::vector<std::uint8_t> statuses;
  for (int i = 0; i < 10; ++i) {
    const CipReply r = readPiece(static_cast<std::uint32_t>(value.size()), 60);
    statuses.push_back(r.status);
    ASSERT_GE(r.data.size(), 4u);
    EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 4), (Bytes{0xA0, 0x02, 0x06, 0x00}));
    value.insert(value.end(), r.data.begin() + 4, r.data.end());
    if (r.status != 0x06) {
      break;
    }
  }
  EXPECT_EQ(statuses, (std::vector<std::uint8_t>{0x06, 0x06, 0x00}));
  EXPECT_EQ(value, diagSlice(0, 149));
  // Exactly the room left: whole, not partial. One byte less: partial.
  EXPECT_EQ(readPiece(89, 60).status, 0x00);
  EXPECT_EQ(readPiece(88, 60).status, 0x06);
  EXPECT_EQ(readPiece(88, 60).data.size(), 64u);
}

// Write Tag Fragmented data: type field, element count, byte offset, value.
Bytes sintWriteAt(std::uint32_t offset, const Bytes& value) {
  return Bytes{0xC2, 0, 1, 0} + u32(offset) + value;
}

TEST_F(TagServicesTest, WriteTagFragmented) {
  using Case = FragmentCase;
  const Bytes reboot = sym("ZRM58_Mod_Reboot");
  const Case cases[] = {
      {"trigger at offset 0", reboot, sintWriteAt(0, {1}), 0x00, {}, {}, 1},
      {"once per request", reboot, sintWriteAt(0, {1}), 0x00, {}, {}, 2},
      {"zero first byte", reboot, sintWriteAt(0, {0}), 0x00, {}, {}, 2},
      {"INT 256", reboot, Bytes{0xC3, 0, 1, 0} + u32(0) + Bytes{0x00, 0x01}, 0x00, {}, {}, 2},
      {"past the one-byte value", reboot, sintWriteAt(1, {1}), 0xFF, {0x2104}, {}, 2},
      {"largest offset", reboot, sintWriteAt(0xFFFFFFFF, {1}), 0xFF, {0x2104}, {}, 2},
      {"no value", reboot, sintWriteAt(0, {}), 0x13, {}, {}, 2},
      {"offset cut short", reboot, Bytes{0xC2, 0, 1, 0, 0, 0, 0}, 0x13, {}, {}, 2},
      {"handle size past the offset", reboot, Bytes{0xA0, 0xFF, 1, 0, 1, 0, 0, 0}, 0x13, {}, {}, 2},
      {"REAL",
       reboot,
       Bytes{0xCA, 0, 1, 0} + u32(0) + Bytes{0, 0, 0x80, 0x3F},
       0xFF,
       {0x2107},
       {},
       2},
      {"diagnostics are not writable", sym("ZRM58_Diag"), sintWriteAt(0, {1}), 0x08, {}, {}, 2},
      {"unknown tag", sym("ZRM58_Nothing"), sintWriteAt(0, {1}), 0x05, {}, {}, 2},
  };
  for (const Case& c : cases) {
    expectAnswers(0x53, c);
    EXPECT_EQ(g_platform.reboots, c.reboots) << c.what;
  }
}

TEST_F(TagServicesTest, WriteTagFragmentedSendsAWholeImageOnly) {
  Bytes image = {0x02, 0x00, 0x01, 0x00, 'h', 'i'};
  image.resize(image.size() + 24, '1');
  const Bytes sms = sym("ZRM58_SMS_Data");
  const Bytes header = {0xA0, 0x02, 0x01, 0x00, 0x01, 0x00};
  EXPECT_EQ(cpftest::request(cip(0x53, sms, header + u32(0) + image)).status, 0x00);
  EXPECT_EQ(g_platform.sent.size(), 1u);
  // Nothing is kept between requests, so a piece further in cannot complete an image.
  EXPECT_EQ(cpftest::request(cip(0x53, sms, header + u32(10) + image)).status, 0x13);
  const CipReply past = cpftest::request(cip(0x53, sms, header + u32(284) + image));
  EXPECT_EQ(past.status, 0xFF);
  EXPECT_EQ(past.additional, std::vector<std::uint16_t>{0x2104});
  EXPECT_EQ(g_platform.sent.size(), 1u);
}

TEST_F(TagServicesTest, InsideAnUnconnectedSendAsSentDirectly) {
  // Tag clients wrap their unconnected requests: the symbolic path reaches the tag services.
  const Bytes read = cip(0x4C, sym("ZRM58_Diag"), count(1));
  const CipReply wrapped = gwtest::embedded(read);
  EXPECT_EQ(wrapped.status, 0x00);
  EXPECT_EQ(wrapped.data, cpftest::request(read).data);
  EXPECT_EQ(gwtest::embedded(cip(0x4D, sym("ZRM58_Mod_Reboot"), sintWrite(1))).status, 0x00);
  EXPECT_EQ(g_platform.reboots, 1);
  // The fragmented forms too.
  const Bytes piece = cip(0x52, sym("ZRM58_Diag"), fragment(1, 140));
  EXPECT_EQ(gwtest::embedded(piece).data, cpftest::request(piece).data);
  EXPECT_EQ(gwtest::embedded(piece).data.size(), 4u + 9u);
  EXPECT_EQ(gwtest::embedded(cip(0x53, sym("ZRM58_Mod_Reboot"), sintWriteAt(0, {1}))).status, 0);
  EXPECT_EQ(g_platform.reboots, 2);
  // A logical path never reaches the tag services, wrapped or not.
  const Bytes logical = cip(0x4D, {0x20, 0xA8, 0x24, 1}, sintWrite(1));
  EXPECT_EQ(gwtest::embedded(logical).status, 0x08);
  EXPECT_EQ(cpftest::request(logical).status, 0x08);
  EXPECT_EQ(g_platform.reboots, 2);
}

}  // namespace
