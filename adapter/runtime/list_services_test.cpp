// The router's own services on a list of test objects: Multiple Service Packet, the attribute
// list services answered through each object's single-attribute service, and an object declared
// in the vendor-specific class range answering from its own rows.
#include <gtest/gtest.h>

#include "objects/identity.hpp"
#include "runtime/connmgr.hpp"
#include "runtime/cpf_test_support.hpp"
#include "runtime/object_list.hpp"
#include "runtime/router.hpp"

using namespace cpftest;

namespace {

constexpr std::uint16_t kClassTest = 0x65;  // vendor-specific range
constexpr std::uint16_t kClassRowless = 0x66;
constexpr std::uint8_t kFallbackByte = 0x42;
constexpr std::uint16_t kBulkySize = 200;

std::uint16_t g_plain = 0x1234;
std::uint8_t g_settable = 7;
int g_sets = 0;

// Attribute 2: one byte, 0..100, set by both single and list services.
void settable(const CipRequest* req, CipResponse* rsp) {
  if (req->service != kSvcSetAttributeSingle) {
    eips_replyPutU8(rsp, g_settable);
    return;
  }
  if (req->dataLength != 1) {
    eips_setReplyError(rsp, req->dataLength == 0 ? kCipNotEnoughData : kCipTooMuchData, 0, 0);
  } else if (req->data[0] > 100) {
    eips_setReplyError(rsp, kCipInvalidAttributeValue, 0, 0);
  } else {
    g_settable = req->data[0];
    ++g_sets;
  }
}

// Attribute 3: a large value, settable one at a time only.
void bulky(const CipRequest* req, CipResponse* rsp) {
  if (req->service == kSvcSetAttributeSingle) {
    return;
  }
  std::uint8_t value[kBulkySize];
  for (std::uint16_t i = 0; i < kBulkySize; ++i) {
    value[i] = static_cast<std::uint8_t>(i);
  }
  eips_replyPutBytes(rsp, value, kBulkySize);
}

int fallback(const CipRequest* req, CipResponse* rsp) {
  CipPath path;
  if (!eips_parsePath(req, &path) || path.classId != kClassRowless) {
    return 1;
  }
  eips_replyPutU8(rsp, kFallbackByte);
  return 0;
}

constexpr AttributeRow kTestAttributes[] = {
    {kAttrGet, kClassTest, 1, 1, kAttrKindUint, &g_plain, nullptr},
    {kAttrGetSet, kClassTest, 1, 2, kAttrKindComputed, nullptr, settable, 1},
    {kAttrGetSet, kClassTest, 1, 3, kAttrKindComputed, nullptr, bulky},
};
constexpr ServiceRow kTestServices[] = {
    {kClassTest,
     1,
     {nullptr, nullptr, eips_getAttributeSingle, eips_setAttributeSingle, nullptr, nullptr, nullptr,
      nullptr}},
};
constexpr CipObject kTestObject{
    .services = kTestServices, .attributes = kTestAttributes, .fallback = fallback};

constexpr CipObject kObjects[] = {kIdentityObject, kMessageRouterObject, kConnectionManagerObject,
                                  kTestObject};

}  // namespace

EIPS_OBJECT_TABLES(kObjects)

namespace {

const Bytes kMessageRouter{0x20, 0x02, 0x24, 0x01};
const Bytes kTest{0x20, 0x65, 0x24, 0x01};

Bytes withAttribute(const Bytes& path, std::uint8_t attribute) {
  Bytes p = path;
  p.insert(p.end(), {0x30, attribute});
  return p;
}

Bytes words(std::initializer_list<std::uint16_t> values) {
  Bytes b;
  for (const std::uint16_t v : values) {
    appendU16(b, v);
  }
  return b;
}

// A Multiple Service Packet of `requests`, offsets counted from the count.
Bytes packet(const std::vector<Bytes>& requests) {
  Bytes data;
  appendU16(data, static_cast<std::uint16_t>(requests.size()));
  auto offset = static_cast<std::uint16_t>(2 + 2 * requests.size());
  for (const Bytes& r : requests) {
    appendU16(data, offset);
    offset = static_cast<std::uint16_t>(offset + r.size());
  }
  for (const Bytes& r : requests) {
    data.insert(data.end(), r.begin(), r.end());
  }
  return cip(0x0A, kMessageRouter, data);
}

// The embedded replies of a Multiple Service Packet reply, as wire bytes each, checking the
// count and offsets.
std::vector<Bytes> unpack(const CipReply& r) {
  std::vector<Bytes> replies;
  const std::uint16_t count = readU16(r.data, 0);
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint16_t from = readU16(r.data, 2 + 2 * i);
    const std::size_t to = i + 1 < count ? readU16(r.data, 4 + 2 * i) : r.data.size();
    EXPECT_LE(from, to);
    replies.emplace_back(r.data.begin() + from, r.data.begin() + static_cast<std::ptrdiff_t>(to));
  }
  return replies;
}

// A reply as it appears inside a packet: service, reserved, status, additional words, data.
Bytes wire(const CipReply& r) {
  Bytes b{r.service, 0, r.status, static_cast<std::uint8_t>(r.additional.size())};
  for (const std::uint16_t w : r.additional) {
    appendU16(b, w);
  }
  b.insert(b.end(), r.data.begin(), r.data.end());
  return b;
}

class ListServices : public ::testing::Test {
protected:
  void SetUp() override {
    resetAdapter();
    g_settable = 7;
    g_sets = 0;
  }
};

TEST_F(ListServices, VendorRangeObjectAnswersFromItsRows) {
  CipReply r = request(cip(0x0E, withAttribute(kTest, 1)));
  EXPECT_EQ(r.status, 0x00);
  EXPECT_EQ(r.data, (Bytes{0x34, 0x12}));
  // An attribute it has no row for, and a class without rows, still go to the fallback.
  EXPECT_EQ(request(cip(0x0E, withAttribute(kTest, 9))).status, 0x05);
  r = request(cip(0x0E, {0x20, 0x66, 0x24, 0x01, 0x30, 0x01}));
  EXPECT_EQ(r.status, 0x00);
  EXPECT_EQ(r.data, (Bytes{kFallbackByte}));
}

TEST_F(ListServices, GetAttributeListAnswersEachAttributeAsTheSingleServiceDoes) {
  CipReply r = request(cip(0x03, kTest, words({4, 1, 2, 9, 1})));
  EXPECT_EQ(r.status, 0x0A) << "an attribute failed";
  // Attribute 9 answers as Get_Attribute_Single does in the vendor range: 0x05.
  EXPECT_EQ(r.data, (Bytes{4, 0, 1, 0,    0, 0, 0x34, 0x12, 2, 0,    0,   0,
                           7, 9, 0, 0x05, 0, 1, 0,    0,    0, 0x34, 0x12}));
  r = request(cip(0x03, kTest, words({2, 2, 1})));
  EXPECT_EQ(r.status, 0x00);
  EXPECT_EQ(r.data, (Bytes{2, 0, 2, 0, 0, 0, 7, 1, 0, 0, 0, 0x34, 0x12}));
  // Through an object with attribute functions: the Identity's vendor and product name.
  r = request(cip(0x03, {0x20, 0x01, 0x24, 0x01}, words({2, 1, 7})));
  EXPECT_EQ(r.status, 0x00);
  Bytes expected{2, 0, 1, 0, 0, 0};
  const Bytes vendor = request(cip(0x0E, {0x20, 1, 0x24, 1, 0x30, 1})).data;
  expected.insert(expected.end(), vendor.begin(), vendor.end());
  expected.insert(expected.end(), {7, 0, 0, 0});
  const Bytes name = request(cip(0x0E, {0x20, 1, 0x24, 1, 0x30, 7})).data;
  expected.insert(expected.end(), name.begin(), name.end());
  EXPECT_EQ(r.data, expected);
}

struct RefusalCase {
  const char* name;
  Bytes message;
  std::uint8_t status;
};

TEST_F(ListServices, ListServiceRefusals) {
  const RefusalCase cases[] = {
      {"get, no count", cip(0x03, kTest), 0x13},
      {"get, fewer numbers than counted", cip(0x03, kTest, words({3, 1, 2})), 0x13},
      {"get, bytes after the numbers", cip(0x03, kTest, {1, 0, 1, 0, 0}), 0x15},
      {"get, attribute in the path", cip(0x03, withAttribute(kTest, 1), words({1, 1})), 0x05},
      {"get, object without rows", cip(0x03, {0x20, 0x67, 0x24, 1}, words({1, 1})), 0x05},
      {"get, row without the single service", cip(0x03, kMessageRouter, words({1, 1})), 0x08},
      {"get, more attributes than one list may hold", cip(0x03, kTest, words({101})), 0x02},
      {"set, no count", cip(0x04, kTest), 0x13},
      {"set, more attributes than one list may hold", cip(0x04, kTest, words({101})), 0x02},
      {"set, row without the single service", cip(0x04, {0x20, 1, 0x24, 1}, words({1, 1})), 0x08},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CipReply r = request(c.message);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.data.empty());
  }
}

TEST_F(ListServices, SetAttributeListSetsEachAndStopsWhereTheNextCannotBeFound) {
  // Two values of attribute 2: the first taken, the second refused by the attribute itself.
  CipReply r = request(cip(0x04, kTest, {2, 0, 2, 0, 50, 2, 0, 150}));
  EXPECT_EQ(r.status, 0x0A);
  EXPECT_EQ(r.data, (Bytes{2, 0, 2, 0, 0, 0, 2, 0, 9, 0}));
  EXPECT_EQ(g_settable, 50);
  EXPECT_EQ(g_sets, 1);

  // Attribute 3 has no size for a list, attribute 9 no row: the list ends there, the entries
  // after them are neither answered nor carried out.
  r = request(cip(0x04, kTest, {3, 0, 2, 0, 60, 3, 0, 1, 2, 0, 70}));
  EXPECT_EQ(r.data, (Bytes{2, 0, 2, 0, 0, 0, 3, 0, 0x0E, 0}));
  EXPECT_EQ(r.status, 0x0A);
  r = request(cip(0x04, kTest, {2, 0, 9, 0, 1, 2, 0, 80}));
  EXPECT_EQ(r.data, (Bytes{1, 0, 9, 0, 0x14, 0}));
  EXPECT_EQ(g_settable, 60);
  // A value cut short.
  r = request(cip(0x04, kTest, {1, 0, 2, 0}));
  EXPECT_EQ(r.data, (Bytes{1, 0, 2, 0, 0x13, 0}));
  EXPECT_EQ(g_sets, 2);
}

TEST_F(ListServices, ListsOfTheMostAttributesTheyHold) {
  Bytes get;
  Bytes set;
  appendU16(get, 100);
  appendU16(set, 100);
  for (std::uint8_t i = 0; i < 100; ++i) {
    appendU16(get, 1);
    appendU16(set, 2);
    set.push_back(i);
  }
  CipReply r = request(cip(0x03, kTest, get));
  EXPECT_EQ(r.status, 0x00);
  EXPECT_EQ(r.data.size(), 2u + 100 * 6);
  r = request(cip(0x04, kTest, set));
  EXPECT_EQ(r.status, 0x00);
  EXPECT_EQ(r.data.size(), 2u + 100 * 4);
  EXPECT_EQ(g_sets, 100);
  EXPECT_EQ(g_settable, 99);
}

TEST_F(ListServices, PacketAnswersEachRequestAsItIsAnsweredAlone) {
  const std::vector<Bytes> requests = {
      cip(0x0E, withAttribute(kTest, 1)),  cip(0x10, withAttribute(kTest, 2), {33}),
      cip(0x0E, withAttribute(kTest, 2)),  cip(0x0E, withAttribute(kTest, 9)),
      cip(0x03, kTest, words({2, 1, 2})),  cip(0x01, {0x20, 0x01, 0x24, 0x01}),
      cip(0x4F, {0x20, 0x01, 0x24, 0x01}),
  };
  const CipReply packed = request(packet(requests));
  EXPECT_EQ(packed.service, 0x8A);
  EXPECT_EQ(packed.status, 0x1E) << "one request failed";
  const std::vector<Bytes> replies = unpack(packed);
  EXPECT_EQ(g_settable, 33) << "carried out in order: the read after the write sees it";
  EXPECT_EQ(g_sets, 1);

  g_settable = 7;
  ASSERT_EQ(replies.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i], wire(request(requests[i])));
  }
  // Wrapped in an Unconnected_Send, the packet answers the same.
  const Bytes message = packet(requests);
  Bytes send{0x0A, 0x0E};
  appendU16(send, static_cast<std::uint16_t>(message.size()));
  send.insert(send.end(), message.begin(), message.end());
  if (message.size() % 2 != 0) {
    send.push_back(0);
  }
  send.insert(send.end(), {1, 0, 1, 0});
  g_settable = 7;
  const CipReply wrapped = request(cip(0x52, {0x20, 0x06, 0x24, 0x01}, send));
  EXPECT_EQ(wrapped.status, 0x1E);
  EXPECT_EQ(wrapped.data, packed.data);
}

TEST_F(ListServices, PacketRefusals) {
  const Bytes get = cip(0x0E, withAttribute(kTest, 1));  // 8 bytes
  const auto table = [&](std::initializer_list<std::uint16_t> head) {
    Bytes d = words(head);
    d.insert(d.end(), get.begin(), get.end());
    d.insert(d.end(), get.begin(), get.end());
    return cip(0x0A, kMessageRouter, d);
  };
  const RefusalCase cases[] = {
      {"no count", cip(0x0A, kMessageRouter), 0x13},
      {"count of 0", cip(0x0A, kMessageRouter, words({0})), 0x20},
      {"offsets cut short", cip(0x0A, kMessageRouter, words({3, 8, 16})), 0x13},
      {"more requests than one packet may hold", cip(0x0A, kMessageRouter, words({101})), 0x02},
      {"first offset inside the table", table({2, 4, 14}), 0x20},
      {"offsets out of order", table({2, 14, 6}), 0x20},
      {"the same offset twice", table({2, 6, 6}), 0x20},
      {"offset past the data", table({2, 6, 22}), 0x20},
      {"request of one byte", table({2, 6, 21}), 0x20},
      {"to another object", cip(0x0A, {0x20, 0x01, 0x24, 0x01}, words({1, 4, 0x0E, 0})), 0x08},
      {"to the Message Router class", cip(0x0A, {0x20, 0x02, 0x24, 0x00}, words({1, 4})), 0x08},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CipReply r = request(c.message);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.data.empty());
  }
  EXPECT_EQ(request(table({2, 6, 14})).status, 0x00) << "the well-formed packet";
  // One request, and the most a packet may hold.
  for (const std::size_t n : {std::size_t{1}, std::size_t{100}}) {
    const CipReply r = request(packet(std::vector<Bytes>(n, get)));
    EXPECT_EQ(r.status, 0x00);
    EXPECT_EQ(unpack(r).size(), n);
  }
}

TEST_F(ListServices, PacketCarriesNoPacketAndNoConnectionService) {
  const std::vector<Bytes> requests = {
      packet({cip(0x0E, withAttribute(kTest, 1))}),
      cip(0x54, {0x20, 0x06, 0x24, 0x01}),
      cip(0x52, {0x20, 0x06, 0x24, 0x01}),
      Bytes{0x0E, 3, 0x20},  // a path longer than the request
      cip(0x0E, withAttribute(kTest, 1)),
  };
  const CipReply r = request(packet(requests));
  EXPECT_EQ(r.status, 0x1E);
  const std::vector<Bytes> replies = unpack(r);
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[0], (Bytes{0x8A, 0, 0x08, 0}));
  EXPECT_EQ(replies[1], (Bytes{0xD4, 0, 0x05, 0}));
  EXPECT_EQ(replies[2], (Bytes{0xD2, 0, 0x05, 0}));
  EXPECT_EQ(replies[3], (Bytes{0x8E, 0, 0x13, 0}));
  EXPECT_EQ(replies[4], (Bytes{0x8E, 0, 0, 0, 0x34, 0x12}));
}

TEST_F(ListServices, PacketWhoseRepliesDoNotFitIsRefusedWhole) {
  // Each reply holds 204 bytes: six fit the reply record, seven do not.
  const Bytes big = cip(0x0E, withAttribute(kTest, 3));
  const CipReply fits = request(packet(std::vector<Bytes>(6, big)));
  EXPECT_EQ(fits.status, 0x00);
  EXPECT_EQ(fits.data.size(), 2 + 12 + 6 * (4 + kBulkySize));
  const CipReply over = request(packet(std::vector<Bytes>(7, big)));
  EXPECT_EQ(over.status, 0x11);
  EXPECT_TRUE(over.data.empty());
}

}  // namespace
