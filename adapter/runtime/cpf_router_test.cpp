#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "runtime/cpf_test_support.hpp"
#include "runtime/router.hpp"
#include "runtime/segment.hpp"

using namespace cpftest;

namespace {

constexpr std::uint16_t kRR = 0x006F;
constexpr std::uint16_t kUnit = 0x0070;

const Bytes kGetVendor = cip(0x0E, {0x20, 0x01, 0x24, 0x01, 0x30, 0x01});

Bytes connectedItems(const Bytes& cipMessage) {
  Bytes data{0x05, 0x00};  // sequence count
  data.insert(data.end(), cipMessage.begin(), cipMessage.end());
  return cpfBody({{0x00A1, {1, 0, 0, 0}}, {0x00B1, data}});
}

class CpfTest : public ::testing::Test {
protected:
  void SetUp() override { resetAdapter(); }
};

struct SegmentCase {
  const char* name;
  Bytes path;
  SegmentKind kind;
  std::uint16_t value;
  std::uint16_t words;
  bool whole;
};

// The one reader every walker uses: a value written 8- or 16-bit reads the same, and a segment
// that runs past the path says so.
TEST(SegmentReader, KindsValuesAndSizes) {
  const SegmentCase cases[] = {
      {"class 8", {0x20, 0xF5}, SegmentKind::Class, 0xF5, 1, true},
      {"class 16", {0x21, 0, 0xF5, 0}, SegmentKind::Class, 0xF5, 2, true},
      {"class 16, wide value", {0x21, 0, 0x34, 0x12}, SegmentKind::Class, 0x1234, 2, true},
      {"instance 16", {0x25, 0, 0, 0}, SegmentKind::Instance, 0, 2, true},
      {"attribute 8", {0x30, 7}, SegmentKind::Attribute, 7, 1, true},
      {"attribute 16", {0x31, 0, 7, 0}, SegmentKind::Attribute, 7, 2, true},
      {"connection point 8", {0x2C, 2}, SegmentKind::ConnectionPoint, 2, 1, true},
      {"connection point 16", {0x2D, 0, 2, 0}, SegmentKind::ConnectionPoint, 2, 2, true},
      {"element 16", {0x29, 0, 0, 1}, SegmentKind::Element, 0x100, 2, true},
      {"16-bit cut short", {0x31, 0}, SegmentKind::Attribute, 0, 2, false},
      {"port 1", {0x01, 3}, SegmentKind::Port, 3, 1, true},
      {"key", {0x34, 4, 0, 0, 0, 0, 0, 0, 0, 0}, SegmentKind::ElectronicKey, 4, 5, true},
      {"key cut short", {0x34, 4, 0, 0}, SegmentKind::ElectronicKey, 4, 5, false},
      {"simple data", {0x80, 2, 1, 0, 2, 0}, SegmentKind::SimpleData, 2, 3, true},
      {"simple data cut short", {0x80, 2, 1, 0}, SegmentKind::SimpleData, 2, 3, false},
      {"symbolic, padded", {0x91, 3, 'a', 'b', 'c', 0}, SegmentKind::Symbolic, 3, 3, true},
      {"symbolic cut short", {0x91, 4, 'a', 'b'}, SegmentKind::Symbolic, 4, 3, false},
      {"unknown", {0x40, 0}, SegmentKind::Unknown, 0, 1, true},
  };
  for (const SegmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PathWords path =
        PathWords::ofWire(c.path.data(), static_cast<std::uint16_t>(c.path.size() / 2));
    Segment seg{};
    EXPECT_EQ(eips_readSegment(path, 0, &seg), c.whole);
    EXPECT_EQ(seg.kind, c.kind);
    EXPECT_EQ(seg.words, c.words);
    if (c.whole) {
      EXPECT_EQ(seg.value, c.value);
    }
    // The same words held in host order read alike.
    std::vector<std::uint16_t> host(path.count());
    for (std::uint16_t i = 0; i < path.count(); ++i) {
      host[i] = path.word(i);
    }
    Segment again{};
    EXPECT_EQ(eips_readSegment(PathWords::ofHost(host.data(), path.count()), 0, &again), c.whole);
    EXPECT_EQ(again.value, seg.value);
  }
}

struct CpfErrorCase {
  const char* name;
  std::uint16_t command;
  Bytes body;
};

TEST_F(CpfTest, MalformedBodiesGetStatus3AndNoReply) {
  Bytes fiveItems = cpfBody({{0, {}}, {0xB2, kGetVendor}, {0, {}}, {0, {}}, {0, {}}});
  Bytes trailing = rrBody(kGetVendor);
  trailing.push_back(0);
  Bytes cutShort = rrBody(kGetVendor);
  cutShort.resize(cutShort.size() - 3);
  Bytes countOnly{0, 0, 0, 0, 0, 0, 1, 0};  // one item announced, none present
  const CpfErrorCase cases[] = {
      {"shorter than the CPF header", kRR, {0, 0, 0, 0, 0, 0}},
      {"more than four items", kRR, fiveItems},
      {"item above its maximum", kRR, cpfBody({{0, {}}, {0xB2, Bytes(kCpfItemDataMax + 1, 0)}})},
      {"byte after the last item", kRR, trailing},
      {"item runs past the body", kRR, cutShort},
      {"item header missing", kRR, countOnly},
      {"one item only", kRR, cpfBody({{0, {}}})},
      {"address item not null", kRR, cpfBody({{0xA1, {1, 0, 0, 0}}, {0xB2, kGetVendor}})},
      {"null address with data", kRR, cpfBody({{0, {1, 2}}, {0xB2, kGetVendor}})},
      {"connected data on SendRRData", kRR, cpfBody({{0, {}}, {0xB1, kGetVendor}})},
      {"empty unconnected data", kRR, cpfBody({{0, {}}, {0xB2, {}}})},
      {"null address on SendUnitData", kUnit, cpfBody({{0, {}}, {0xB1, {5, 0, 0x0E, 0}}})},
      {"short connected address", kUnit, cpfBody({{0xA1, {1, 0}}, {0xB1, {5, 0, 0x0E, 0}}})},
      {"sequence count only", kUnit, cpfBody({{0xA1, {1, 0, 0, 0}}, {0xB1, {5, 0}}})},
      {"other command", 0x0065, rrBody(kGetVendor)},
  };
  for (const CpfErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_capture = Capture{};
    run(c.command, c.body);
    EXPECT_EQ(g_capture.errors, 1);
    EXPECT_EQ(g_capture.errorStatus, 0x0003u);
    EXPECT_EQ(g_capture.sends, 0);
  }
}

TEST_F(CpfTest, ReplyEchoesHeaderAndReturnsExtraItemsInOneSend) {
  const Bytes extra{0xDE, 0xAD, 0xBE};
  run(kRR, cpfBody({{0, {}}, {0xB2, kGetVendor}, {0x8000, extra}}, /*timeout=*/10));
  ASSERT_EQ(g_capture.sends, 1);
  EXPECT_EQ(g_capture.sendFd, kFd);
  EXPECT_EQ(g_capture.reloads, 1);
  const SentMessage m = lastSent();
  EXPECT_EQ(m.command, kRR);
  EXPECT_EQ(m.session, kSession);
  EXPECT_EQ(m.status, 0u);
  EXPECT_EQ(m.interfaceHandle, 0u);
  EXPECT_EQ(m.timeout, 0);
  ASSERT_EQ(m.items.size(), 3u);
  EXPECT_EQ(m.items[0].type, 0x0000);
  EXPECT_TRUE(m.items[0].data.empty());
  EXPECT_EQ(m.items[1].type, 0x00B2);
  EXPECT_EQ(m.items[1].data, (Bytes{0x8E, 0, 0, 0, 0x34, 0x12}));
  EXPECT_EQ(m.items[2].type, 0x8000);
  EXPECT_EQ(m.items[2].data, extra);
}

TEST_F(CpfTest, OnlyAKnownSessionHasItsTimerReloaded) {
  run(kRR, rrBody(kGetVendor), /*session=*/0x999);
  EXPECT_EQ(g_capture.reloads, 0);
  EXPECT_EQ(g_capture.sends, 1);
}

TEST_F(CpfTest, SendUnitDataWithoutItsConnectionIsNotAnswered) {
  run(kUnit, connectedItems(kGetVendor));
  EXPECT_EQ(g_capture.reloads, 1);
  EXPECT_EQ(g_capture.sends, 0);
  EXPECT_EQ(g_capture.errors, 0);
}

struct RouteCase {
  const char* name;
  Bytes message;
  std::uint8_t status;
  std::vector<std::uint16_t> additional;
};

TEST_F(CpfTest, RouterStatuses) {
  const Bytes symbol{0x91, 0x04, 'Z', 'R', 'M', '5'};
  const RouteCase cases[] = {
      {"16-bit segments", cip(0x0E, {0x21, 0, 1, 0, 0x25, 0, 1, 0, 0x30, 1}), 0x00, {}},
      {"two classes", cip(0x0E, {0x20, 1, 0x20, 2}), 0x04, {1}},
      {"instance before class", cip(0x0E, {0x24, 1, 0x20, 1}), 0x04, {0}},
      {"attribute before instance", cip(0x0E, {0x20, 1, 0x30, 1}), 0x04, {1}},
      {"class after instance", cip(0x01, {0x20, 1, 0x24, 1, 0x20, 1}), 0x04, {2}},
      {"second attribute", cip(0x0E, {0x20, 1, 0x24, 1, 0x30, 1, 0x30, 2}), 0x04, {3}},
      {"16-bit class cut short", cip(0x01, {0x21, 0}), 0x04, {0}},
      {"unknown segment", cip(0x0E, {0x20, 1, 0x40, 0}), 0x04, {}},
      {"16-bit attribute cut short", cip(0x0E, {0x20, 1, 0x24, 1, 0x31, 0}), 0x04, {2}},
      {"path longer than the message", {0x0E, 3, 0x20, 1, 0x24, 1}, 0x13, {}},
      {"service byte only", {0x0E}, 0x13, {}},
      {"no path", cip(0x01, {}), 0x05, {}},
      {"no instance", cip(0x01, {0x20, 1}), 0x05, {}},
      {"assembly class", cip(0x01, {0x20, 0x04, 0x24, 0x64}), 0x05, {}},
      {"vendor class without an object", cip(0x0E, {0x20, 0x72, 0x24, 1, 0x30, 1}), 0x05, {}},
      {"file class, no such instance", cip(0x4B, {0x20, 0x37, 0x24, 1}, {240}), 0x16, {}},
      {"Get_Attributes_All with attribute", cip(0x01, {0x20, 1, 0x24, 1, 0x30, 1}), 0x05, {}},
      {"Get_Attribute_Single without attribute", cip(0x0E, {0x20, 1, 0x24, 1}), 0x05, {}},
      {"unknown service", cip(0x4F, {0x20, 1, 0x24, 1}), 0x08, {}},
      {"empty slot", cip(0x10, {0x20, 1, 0x24, 1}, {1}), 0x08, {}},
      {"row without handlers", cip(0x01, {0x20, 2, 0x24, 1}), 0x08, {}},
      {"Forward_Open without data", cip(0x54, {0x20, 6, 0x24, 1}), 0x13, {}},
      {"Unconnected_Send without data", cip(0x52, {0x20, 6, 0x24, 1}), 0x13, {}},
      {"Read Tag without tags", cip(0x4C, symbol, {1, 0}), 0x05, {}},
      {"symbolic path, other service", cip(0x0E, symbol), 0x05, {}},
      {"Get_Attribute_Single with data", cip(0x0E, {0x20, 1, 0x24, 1, 0x30, 1}, {0}), 0x15, {}},
      {"attribute not in the table", cip(0x0E, {0x20, 1, 0x24, 1, 0x30, 8}), 0x14, {}},
      {"vendor attribute not in the table", cip(0x0E, {0x20, 1, 0x24, 1, 0x30, 150}), 0x14, {}},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CipReply r = request(c.message);
    EXPECT_EQ(r.service, c.message[0] | 0x80);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.additional, c.additional);
    if (c.status != 0) {
      EXPECT_TRUE(r.data.empty());
    }
  }
}

// Logix-style drivers read the program name (class 0x64) before anything else.
TEST_F(CpfTest, ProgramNameIsTheProductName) {
  CipReply r = request(cip(0x01, {0x20, 0x64, 0x24, 0x01}));
  EXPECT_EQ(r.status, 0x00);
  Bytes expected;
  appendU16(expected, static_cast<std::uint16_t>(kProductName.size()));
  expected.insert(expected.end(), kProductName.begin(), kProductName.end());
  EXPECT_EQ(r.data, expected);
  EXPECT_EQ(request(cip(0x0E, {0x20, 0x64, 0x24, 0x01, 0x30, 0x01})).status, 0x08);
  EXPECT_EQ(request(cip(0x01, {0x20, 0x64, 0x24, 0x02})).status, 0x05);
}

struct KeyCase {
  const char* name;
  std::uint8_t format;
  std::uint16_t vendor, deviceType, productCode;
  std::uint8_t majorAndCompat, minor;
  std::uint8_t status;
  std::vector<std::uint16_t> additional;
};

TEST_F(CpfTest, ElectronicKey) {
  const KeyCase cases[] = {
      {"all zero matches", 4, 0, 0, 0, 0, 0, 0x00, {}},
      {"exact", 4, kVendor, 12, 1017, 2, 10, 0x00, {}},
      {"vendor", 4, kVendor + 1, 12, 1017, 2, 10, 0x04, {0x0114}},
      {"product code", 4, kVendor, 12, 1018, 2, 10, 0x04, {0x0114}},
      {"device type", 4, kVendor, 13, 1017, 2, 10, 0x04, {0x0115}},
      {"product code checked before device type", 4, 0, 13, 1, 0, 0, 0x04, {0x0114}},
      {"device type checked before revision", 4, 0, 13, 0, 3, 0, 0x04, {0x0115}},
      {"major", 4, 0, 0, 0, 3, 0, 0x04, {0x0116}},
      {"minor, exact match required", 4, 0, 0, 0, 2, 11, 0x04, {0x0116}},
      {"minor, compatible", 4, 0, 0, 0, 0x82, 11, 0x00, {}},
      {"compatible without major", 4, 0, 0, 0, 0x80, 0, 0x04, {0x0116}},
      {"key format 5", 5, 0, 0, 0, 0, 0, 0x04, {0x0315}},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes path{0x34,
                     c.format,
                     static_cast<std::uint8_t>(c.vendor),
                     static_cast<std::uint8_t>(c.vendor >> 8),
                     static_cast<std::uint8_t>(c.deviceType),
                     static_cast<std::uint8_t>(c.deviceType >> 8),
                     static_cast<std::uint8_t>(c.productCode),
                     static_cast<std::uint8_t>(c.productCode >> 8),
                     c.majorAndCompat,
                     c.minor,
                     0x20,
                     0x01,
                     0x24,
                     0x01,
                     0x30,
                     0x01};
    const CipReply r = request(cip(0x0E, path));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.additional, c.additional);
  }
}

TEST_F(CpfTest, ElectronicKeyCutShortOrAfterTheAttribute) {
  // Three of the four key words.
  CipReply r = request(cip(0x0E, {0x20, 1, 0x24, 1, 0x30, 1, 0x34, 4, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(r.status, 0x04);
  EXPECT_EQ(r.additional, (std::vector<std::uint16_t>{0x0315}));
  r = request(cip(0x0E, {0x20, 1, 0x24, 1, 0x30, 1, 0x34, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(r.status, 0x00);
  EXPECT_EQ(r.data, (Bytes{0x34, 0x12}));
}

// Class 3 requests cannot reach the router through the CPF layer until connections exist, so
// these load the request records directly.
void routeDirect(std::uint8_t service, const Bytes& path, std::uint8_t connected) {
  CpfContext& ctx = eips_cpfContext;
  ctx.itemCount = 2;
  ctx.items[1] = CpfItem{0x00B1, 0, {}};
  ctx.sequenceCount = 0x1234;
  ctx.request->service = service;
  ctx.request->pathSize = static_cast<std::uint8_t>(path.size() / 2);
  std::copy(path.begin(), path.end(), ctx.request->path);
  ctx.request->dataLength = 0;
  *ctx.response = CipResponse{};
  ctx.response->service = service;
  eips_router_process(connected);
}

TEST_F(CpfTest, ConnectedRepliesStartWithTheSequenceCount) {
  routeDirect(0x0E, {0x20, 1, 0x24, 1, 0x30, 1}, 1);
  const CpfItem& item = eips_cpfContext.items[1];
  EXPECT_EQ(Bytes(item.data, item.data + item.length),
            (Bytes{0x34, 0x12, 0x8E, 0, 0, 0, 0x34, 0x12}));
}

TEST_F(CpfTest, ConnectionServicesOverAConnectionAreUnknownPaths) {
  for (const std::uint8_t service : {0x54, 0x4E, 0x52}) {
    SCOPED_TRACE(static_cast<int>(service));
    routeDirect(service, {0x20, 6, 0x24, 1}, 1);
    const CpfItem& item = eips_cpfContext.items[1];
    ASSERT_GE(item.length, 6);
    EXPECT_EQ(item.data[4], 0x05);
  }
}

struct ParsePathCase {
  const char* name;
  Bytes path;
  bool ok;
  CipPath expected;
};

TEST(ParsePath, AcceptsOnlyLogicalSegments) {
  const ParsePathCase cases[] = {
      {"8-bit", {0x20, 1, 0x24, 2, 0x30, 3}, true, {1, 2, 3}},
      {"any order", {0x30, 3, 0x24, 2, 0x20, 1}, true, {1, 2, 3}},
      {"16-bit", {0x21, 0, 0x34, 0x12, 0x25, 0, 0, 1, 0x31, 0, 5, 0}, true, {0x1234, 0x100, 5}},
      {"empty", {}, true, {0, 0, 0}},
      {"symbolic", {0x20, 1, 0x91, 2, 'a', 'b'}, false, {}},
      {"electronic key", {0x34, 4, 0, 0, 0, 0, 0, 0, 0, 0}, false, {}},
      {"16-bit cut short", {0x20, 1, 0x25, 0}, false, {}},
  };
  for (const ParsePathCase& c : cases) {
    SCOPED_TRACE(c.name);
    CipRequest req{};
    req.pathSize = static_cast<std::uint8_t>(c.path.size() / 2);
    std::copy(c.path.begin(), c.path.end(), req.path);
    CipPath out{9, 9, 9};
    ASSERT_EQ(eips_parsePath(&req, &out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out.classId, c.expected.classId);
      EXPECT_EQ(out.instance, c.expected.instance);
      EXPECT_EQ(out.attribute, c.expected.attribute);
    }
  }
}

}  // namespace
