// Read Tag, Write Tag and 0x4E on the gateway's tags, sent through the common packet format
// and the router as a client sends them.

#include "gateway/tag_services.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/gateway_test_support.hpp"
#include "runtime/log_testing.hpp"
#include "runtime/router.hpp"
#include "runtime/timers.hpp"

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
    eips_tag_resetAssembly();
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
      // A count never runs past the member it names into the next one.
      {"three DINTs from a DINT member", diag + sym("Cell_Net_Disconnects"), 3,
       Bytes{0xC4, 0} + diagSlice(14, 4)},
      {"three SINTs from a SINT member", diag + sym("RSSI"), 3, Bytes{0xC2, 0} + diagSlice(0, 1)},
      {"one byte of an array member", diag + sym("FW_Version"), 1,
       Bytes{0xC2, 0} + diagSlice(86, 1)},
      {"the whole text", diag + sym("FW_Version"), 24, Bytes{0xC2, 0} + diagSlice(86, 24)},
      {"cut at the member's end", diag + sym("FW_Version"), 200,
       Bytes{0xC2, 0} + diagSlice(86, 24)},
      {"elements inside an array", diag + sym("FW_Version") + Bytes{0x28, 5}, 3,
       Bytes{0xC2, 0} + diagSlice(91, 3)},
      {"last element of an array, cut", diag + sym("IMEI") + Bytes{0x28, 19}, 5,
       Bytes{0xC2, 0} + diagSlice(147, 1)},
      {"count 0", diag + sym("RSSI"), 0, Bytes{0xC2, 0}},
      {"received SMS", sym("ZRM58_RX_SMS_TEXT"), 1,
       Bytes{0xA0, 0x02, 0x04, 0x00} + Bytes(g_platform.sms.begin(), g_platform.sms.end())},
      // The write-only tags read as zeros of their type.
      {"trigger", sym("ZRM58_Mod_Reboot"), 1, Bytes{0xC2, 0, 0}},
      {"trigger, any count", sym("ZRM58_Diag_Reset") + Bytes{0x28, 0}, 4, Bytes{0xC2, 0, 0}},
      {"send structure", sym("ZRM58_SMS_Data"), 1, Bytes{0xA0, 0x02, 0x01, 0x00} + Bytes(284, 0)},
      {"send structure member", sym("ZRM58_SMS_Data") + sym("Ph_Number_5"), 30,
       Bytes{0xC2, 0} + Bytes(24, 0)},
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
    std::vector<std::uint16_t> additional;
  };
  const Bytes diag = sym("ZRM58_Diag");
  const Case cases[] = {
      {"no element count", cip(0x4C, diag, {1}), 0x13, {}},
      {"unknown tag", cip(0x4C, sym("ZRM58_Nothing"), count(1)), 0x05, {}},
      {"unknown member", cip(0x4C, diag + sym("Nothing"), count(1)), 0x05, {}},
      {"logical segment after the name", cip(0x4C, diag + Bytes{0x24, 1}, count(1)), 0x04, {}},
      // An element index past what it indexes: nothing from outside the item is sent.
      {"past an array member",
       cip(0x4C, diag + sym("IMEI") + Bytes{0x28, 20}, count(1)),
       0xFF,
       {0x2105}},
      {"second element of a scalar member",
       cip(0x4C, diag + sym("RSSI") + Bytes{0x28, 1}, count(1)),
       0xFF,
       {0x2105}},
      {"second element of the structure",
       cip(0x4C, diag + Bytes{0x28, 1}, count(1)),
       0xFF,
       {0x2105}},
      {"second element of a trigger",
       cip(0x4C, sym("ZRM58_Mod_Reboot") + Bytes{0x28, 1}, count(1)),
       0xFF,
       {0x2105}},
      {"past the SMS record",
       cip(0x4C, sym("ZRM58_RX_SMS_TEXT") + sym("Text_Str") + Bytes{0x28, 160}, count(1)),
       0xFF,
       {0x2105}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CipReply r = cpftest::request(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.additional, c.additional);
    EXPECT_TRUE(r.data.empty());
  }
  EXPECT_EQ(g_platform.diagnosticReads, 0);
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
    // Element 0 names the tag's one value.
    EXPECT_EQ(cpftest::request(cip(0x4D, sym(c.tag) + Bytes{0x28, 0}, sintWrite(2))).status, 0);
    EXPECT_EQ(g_platform.*c.calls, 2);
    std::string expected;
    for (const char value : {'0', '1', '2'}) {
      expected.append("process_CIP_Data_Write type=c2 dataSize=5\n");
      expected.append("Tag ").append(c.trace).append(" Write value=");
      expected.append(1, value).append("\n");
    }
    EXPECT_EQ(log.text(), expected);
  }
  EXPECT_EQ(g_platform.resets + g_platform.clears + g_platform.reboots + g_platform.inhibits, 8);
}

// The Write Tag data of a send structure: type field with handle 1, element count 1, value.
Bytes smsWrite(const Bytes& value) {
  return Bytes{0xA0, 0x02, 0x01, 0x00, 0x01, 0x00} + value;
}

std::string sentField(std::size_t index, std::size_t at, std::size_t n) {
  return {reinterpret_cast<const char*>(g_platform.sent.at(index).data() + at), n};
}

TEST_F(TagServicesTest, WriteSmsThroughTheStructureTag) {
  // The compact image: the recipient right behind the text.
  Bytes value = {0x05, 0x00, 0x01, 0x00, 'h', 'e', 'l', 'l', 'o'};
  const std::string number = "+4912345";
  value.insert(value.end(), number.begin(), number.end());
  value.resize(value.size() + 24 - number.size(), 0);
  CipReply r = cpftest::request(cip(0x4D, sym("ZRM58_SMS_Data"), smsWrite(value)));
  EXPECT_EQ(r.status, 0x00);
  ASSERT_EQ(g_platform.sent.size(), 1u);
  EXPECT_EQ(sentField(0, 164, 9), std::string("+4912345\0", 9));
  // One byte short of the recipient.
  value.pop_back();
  r = cpftest::request(cip(0x4D, sym("ZRM58_SMS_Data"), smsWrite(value)));
  EXPECT_EQ(r.status, 0x13);
  EXPECT_TRUE(r.additional.empty());
  EXPECT_EQ(g_platform.sent.size(), 1u);

  // 284 bytes: the structure as its template lays it out, recipients at their members.
  Bytes structure(284, 0);
  structure[0] = 2;
  structure[2] = 1;
  structure[4] = 'h';
  structure[5] = 'i';
  std::memcpy(structure.data() + 6, "+49wrong", 8);
  std::memcpy(structure.data() + 164, "+4967890", 8);
  EXPECT_EQ(cpftest::request(cip(0x4D, sym("ZRM58_SMS_Data") + Bytes{0x28, 0}, smsWrite(structure)))
                .status,
            0x00);
  ASSERT_EQ(g_platform.sent.size(), 2u);
  EXPECT_EQ(sentField(1, 4, 3), std::string("hi\0", 3));
  EXPECT_EQ(sentField(1, 164, 9), std::string("+4967890\0", 9));

  // A PLC writes from its own copy of the structure, with its own controller's handle, or
  // the image from a byte array (SINT, counted in bytes).
  value.push_back(0);
  EXPECT_EQ(cpftest::request(
                cip(0x4D, sym("ZRM58_SMS_Data"), Bytes{0xA0, 0x02, 0x3C, 0x9A, 0x01, 0x00} + value))
                .status,
            0x00);
  Bytes bytes{0xC2, 0x00, static_cast<std::uint8_t>(value.size()), 0x00};
  EXPECT_EQ(cpftest::request(cip(0x4D, sym("ZRM58_SMS_Data"), bytes + value)).status, 0x00);
  ASSERT_EQ(g_platform.sent.size(), 4u);
  EXPECT_EQ(sentField(3, 164, 9), std::string("+4912345\0", 9));
}

TEST_F(TagServicesTest, WriteTagRefusals) {
  struct Case {
    const char* what;
    Bytes request;
    std::uint8_t status;
    std::vector<std::uint16_t> additional;
  };
  const Bytes reboot = sym("ZRM58_Mod_Reboot");
  const Bytes sms = sym("ZRM58_SMS_Data");
  Bytes image = {0x02, 0x00, 0x01, 0x00, 'h', 'i'};
  image.resize(image.size() + 24, '1');
  const Case cases[] = {
      {"three data bytes", cip(0x4D, reboot, {0xC2, 0, 1}), 0x13, {}},
      {"REAL type", cip(0x4D, reboot, {0xCA, 0, 1, 0, 1, 0, 0, 0}), 0xFF, {0x2107}},
      {"diagnostics are not writable", cip(0x4D, sym("ZRM58_Diag"), sintWrite(1)), 0x08, {}},
      {"received SMS is not writable", cip(0x4D, sym("ZRM58_RX_SMS_TEXT"), sintWrite(1)), 0x08, {}},
      {"unknown tag", cip(0x4D, sym("ZRM58_Nothing"), sintWrite(1)), 0x05, {}},
      // No value byte after the header: nothing is read past the data.
      {"trigger without a value", cip(0x4D, reboot, {0xC2, 0, 1, 0}), 0x13, {}},
      {"structure handle size past the data", cip(0x4D, reboot, {0xA0, 0xFF, 1, 0, 1}), 0x13, {}},
      {"SMS with a handle size past the data", cip(0x4D, sms, {0xA0, 0xFF, 1, 0, 1}), 0x13, {}},
      // Paths that name something other than a whole writable tag.
      {"element past a trigger",
       cip(0x4D, reboot + Bytes{0x28, 100}, sintWrite(1)),
       0xFF,
       {0x2105}},
      {"member of a trigger",
       cip(0x4D, sym("ZRM58_Mod_Reboot") + sym("X"), sintWrite(1)),
       0x05,
       {}},
      {"member of the send structure", cip(0x4D, sms + sym("Output_Str"), sintWrite(1)), 0x29, {}},
      {"element of the send structure",
       cip(0x4D, sms + Bytes{0x28, 5}, smsWrite(image)),
       0xFF,
       {0x2105}},
      // Type fields other than the tag's own.
      {"DINT to a trigger", cip(0x4D, reboot, {0xC4, 0, 1, 0, 1, 0, 0, 0}), 0xFF, {0x2107}},
      {"BOOL to a trigger", cip(0x4D, reboot, {0xC1, 0, 1, 0, 1}), 0xFF, {0x2107}},
      {"INT 256 to a trigger", cip(0x4D, reboot, {0xC3, 0, 1, 0, 0x00, 0x01}), 0xFF, {0x2107}},
      {"structure to a trigger", cip(0x4D, reboot, Bytes{0xA0, 2, 1, 0, 1, 0, 1}), 0xFF, {0x2107}},
      {"INT to the send structure", cip(0x4D, sms, Bytes{0xC3, 0, 1, 0} + image), 0xFF, {0x2107}},
      {"DINT to the send structure", cip(0x4D, sms, Bytes{0xC4, 0, 1, 0} + image), 0xFF, {0x2107}},
      {"SINT bytes past the structure",
       cip(0x4D, sms, Bytes{0xC2, 0, 0x1D, 0x01} + image),
       0xFF,
       {0x2105}},
      {"a 4-byte handle", cip(0x4D, sms, Bytes{0xA0, 4, 1, 0, 0, 0, 1, 0} + image), 0xFF, {0x2107}},
      // Element counts: none, or more than the tag holds.
      {"count 0 on a trigger", cip(0x4D, reboot, {0xC2, 0, 0, 0, 1}), 0x13, {}},
      {"count 2 on a trigger", cip(0x4D, reboot, {0xC2, 0, 2, 0, 1, 1}), 0xFF, {0x2105}},
      {"count 0 on the send structure",
       cip(0x4D, sms, Bytes{0xA0, 2, 1, 0, 0, 0} + image),
       0x13,
       {}},
      {"count 2 on the send structure",
       cip(0x4D, sms, Bytes{0xA0, 2, 1, 0, 2, 0} + image),
       0xFF,
       {0x2105}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CipReply r = cpftest::request(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.additional, c.additional);
    EXPECT_TRUE(r.data.empty());
  }
  EXPECT_EQ(g_platform.reboots, 0);
  EXPECT_TRUE(g_platform.sent.empty());
  // The same image with the tag's own type field is sent.
  EXPECT_EQ(cpftest::request(cip(0x4D, sms, smsWrite(image))).status, 0x00);
  EXPECT_EQ(g_platform.sent.size(), 1u);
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
      {"element past the structure", diag + Bytes{0x28, 1}, fragment(1, 0), 0xFF, {0x2105}, {}},
      // The write-only tags, as Read Tag answers them.
      {"trigger", sym("ZRM58_Diag_Reset"), fragment(1, 0), 0x00, {}, Bytes{0xC2, 0, 0}},
      {"send structure from an offset",
       sym("ZRM58_SMS_Data"),
       fragment(1, 280),
       0x00,
       {},
       Bytes{0xA0, 0x02, 0x01, 0x00, 0, 0, 0, 0}},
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
  eips_tag_service(&req, &rsp, 0);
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
      {"INT 256", reboot, Bytes{0xC3, 0, 1, 0} + u32(0) + Bytes{0x00, 0x01}, 0xFF, {0x2107}, {}, 2},
      {"element past the trigger",
       reboot + Bytes{0x28, 1},
       sintWriteAt(0, {1}),
       0xFF,
       {0x2105},
       {},
       2},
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

// A send structure as its template lays it out: text "fragmented", recipients "+491" and
// "+492" at Ph_Number_1 and Ph_Number_2.
Bytes smsStructure() {
  Bytes b(284, 0);
  const std::string text = "fragmented";
  b[0] = static_cast<std::uint8_t>(text.size());
  b[2] = 2;
  std::copy(text.begin(), text.end(), b.begin() + 4);
  std::memcpy(b.data() + 164, "+491", 4);
  std::memcpy(b.data() + 188, "+492", 4);
  return b;
}

// A Write Tag Fragmented piece of the send structure: bytes [from, to) of `value` at `from`.
Bytes smsPiece(const Bytes& value, std::size_t from, std::size_t to) {
  return cip(
      0x53, sym("ZRM58_SMS_Data"),
      Bytes{0xA0, 0x02, 0x01, 0x00, 0x01, 0x00} + u32(static_cast<std::uint32_t>(from)) +
          Bytes(value.begin() + static_cast<long>(from), value.begin() + static_cast<long>(to)));
}

// The request sent in a session of its own (the fakes know kSession .. kSession + 3).
CipReply requestIn(std::uint32_t session, const Bytes& message) {
  cpftest::run(0x006F, cpftest::rrBody(message), session);
  const cpftest::SentMessage m = cpftest::lastSent();
  return m.items.size() < 2 ? CipReply{} : cpftest::decodeCipReply(m.items[1].data);
}

TEST_F(TagServicesTest, FragmentedSmsIsSentOnceWhenItsLastPieceArrives) {
  const Bytes sms = smsStructure();
  for (const std::size_t split : {std::size_t{284}, std::size_t{1}, std::size_t{200}}) {
    SCOPED_TRACE(split);
    g_platform.sent.clear();
    if (split < 284) {
      EXPECT_EQ(cpftest::request(smsPiece(sms, 0, split)).status, 0x00);
      EXPECT_TRUE(g_platform.sent.empty()) << "a partial image is never sent";
    }
    EXPECT_EQ(cpftest::request(smsPiece(sms, split == 284 ? 0 : split, 284)).status, 0x00);
    ASSERT_EQ(g_platform.sent.size(), 1u);
    EXPECT_EQ(sentField(0, 4, 11), std::string("fragmented\0", 11));
    EXPECT_EQ(sentField(0, 164, 5), std::string("+491\0", 5));
    EXPECT_EQ(sentField(0, 188, 5), std::string("+492\0", 5));
    // The write is over: its last piece again continues nothing.
    EXPECT_EQ(cpftest::request(smsPiece(sms, 200, 284)).status, 0x17);
    EXPECT_EQ(g_platform.sent.size(), 1u);
  }
  // A whole image that fails the checks is refused on its last piece.
  Bytes bad = sms;
  bad[2] = 6;
  EXPECT_EQ(cpftest::request(smsPiece(bad, 0, 100)).status, 0x00);
  EXPECT_EQ(cpftest::request(smsPiece(bad, 100, 284)).status, 0x13);
  EXPECT_EQ(g_platform.sent.size(), 1u);
}

TEST_F(TagServicesTest, FragmentedSmsRefusedPieceDropsTheWrite) {
  const Bytes sms = smsStructure();
  Bytes longer = sms;
  longer.resize(300, 0);
  struct Case {
    const char* what;
    Bytes piece;
    std::uint8_t status;
    std::vector<std::uint16_t> additional;
  };
  const Case cases[] = {
      {"a gap", smsPiece(sms, 101, 284), 0x17, {}},
      {"an overlap", smsPiece(sms, 99, 284), 0x17, {}},
      {"running past the structure", smsPiece(longer, 100, 285), 0x15, {}},
      {"at its end", smsPiece(longer, 284, 285), 0xFF, {0x2104}},
      {"another type",
       cip(0x53, sym("ZRM58_SMS_Data"), Bytes{0xC2, 0, 1, 0} + u32(100) + Bytes{1}),
       0xFF,
       {0x2107}},
      {"a member",
       cip(0x53, sym("ZRM58_SMS_Data") + sym("Num_To_Send"),
           Bytes{0xC3, 0, 1, 0} + u32(0) + Bytes{1, 0}),
       0x29,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cpftest::request(smsPiece(sms, 0, 100)).status, 0x00);
    const CipReply r = cpftest::request(c.piece);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.additional, c.additional);
    // What was assembled is gone: the rest of the image completes nothing.
    EXPECT_EQ(cpftest::request(smsPiece(sms, 100, 284)).status, 0x17);
  }
  EXPECT_TRUE(g_platform.sent.empty());
  // A first piece again starts afresh.
  EXPECT_EQ(cpftest::request(smsPiece(sms, 0, 100)).status, 0x00);
  EXPECT_EQ(cpftest::request(smsPiece(sms, 0, 150)).status, 0x00);
  EXPECT_EQ(cpftest::request(smsPiece(sms, 150, 284)).status, 0x00);
  EXPECT_EQ(g_platform.sent.size(), 1u);
}

TEST_F(TagServicesTest, FragmentedSmsBelongsToTheSessionThatStartedIt) {
  const Bytes sms = smsStructure();
  const std::uint32_t owner = cpftest::kSession;
  const std::uint32_t other = cpftest::kSession + 1;
  EXPECT_EQ(requestIn(owner, smsPiece(sms, 0, 100)).status, 0x00);
  // Another session neither continues the write nor spoils it, nor starts one of its own.
  EXPECT_EQ(requestIn(other, smsPiece(sms, 100, 284)).status, 0x17);
  EXPECT_EQ(requestIn(other, smsPiece(sms, 7, 284)).status, 0x17);
  EXPECT_EQ(requestIn(other, smsPiece(sms, 0, 100)).status, 0x02);
  EXPECT_TRUE(g_platform.sent.empty());
  EXPECT_EQ(requestIn(owner, smsPiece(sms, 100, 284)).status, 0x00);
  EXPECT_EQ(g_platform.sent.size(), 1u);

  // A write left unfinished keeps others out only while its session lives and sends pieces.
  EXPECT_EQ(requestIn(owner, smsPiece(sms, 0, 100)).status, 0x00);
  eips_timer_tick(9'000'000);
  EXPECT_EQ(requestIn(other, smsPiece(sms, 0, 100)).status, 0x02);
  eips_timer_tick(1'000'000);
  EXPECT_EQ(requestIn(other, smsPiece(sms, 0, 100)).status, 0x00);
  EXPECT_EQ(requestIn(owner, smsPiece(sms, 100, 284)).status, 0x17);
  cpftest::fakeSession(1).handle = 0;  // the new owner's session ends
  EXPECT_EQ(requestIn(owner, smsPiece(sms, 0, 200)).status, 0x00);
  EXPECT_EQ(requestIn(owner, smsPiece(sms, 200, 284)).status, 0x00);
  EXPECT_EQ(g_platform.sent.size(), 2u);
}

// A request carried inside an Unconnected_Send of session kSession.
CipReply embedded(const Bytes& message) {
  // The context's header is the outer message's while its requests are answered.
  static const EncapHeader outer{0x006F, 0, cpftest::kSession, 0, {}, 0};
  eips_cpfContext.header = &outer;
  return gwtest::embedded(message);
}

TEST_F(TagServicesTest, InsideAnUnconnectedSendAsSentDirectly) {
  // Tag clients wrap their unconnected requests: the symbolic path reaches the tag services.
  const Bytes read = cip(0x4C, sym("ZRM58_Diag"), count(1));
  const CipReply wrapped = embedded(read);
  EXPECT_EQ(wrapped.status, 0x00);
  EXPECT_EQ(wrapped.data, cpftest::request(read).data);
  EXPECT_EQ(embedded(cip(0x4D, sym("ZRM58_Mod_Reboot"), sintWrite(1))).status, 0x00);
  EXPECT_EQ(g_platform.reboots, 1);
  // The fragmented forms too.
  const Bytes piece = cip(0x52, sym("ZRM58_Diag"), fragment(1, 140));
  EXPECT_EQ(embedded(piece).data, cpftest::request(piece).data);
  EXPECT_EQ(embedded(piece).data.size(), 4u + 9u);
  EXPECT_EQ(embedded(cip(0x53, sym("ZRM58_Mod_Reboot"), sintWriteAt(0, {1}))).status, 0);
  EXPECT_EQ(g_platform.reboots, 2);
  // The pieces of one write may arrive either way: the session is the same.
  const Bytes sms = smsStructure();
  EXPECT_EQ(cpftest::request(smsPiece(sms, 0, 100)).status, 0x00);
  EXPECT_EQ(embedded(smsPiece(sms, 100, 284)).status, 0x00);
  EXPECT_EQ(g_platform.sent.size(), 1u);
  // A logical path never reaches the tag services, wrapped or not.
  const Bytes logical = cip(0x4D, {0x20, 0xA8, 0x24, 1}, sintWrite(1));
  EXPECT_EQ(embedded(logical).status, 0x08);
  EXPECT_EQ(cpftest::request(logical).status, 0x08);
  EXPECT_EQ(g_platform.reboots, 2);
}

}  // namespace
