// The Connection Manager with its sessions: reference counts, class 3 traffic on a connection,
// a session that ends, class 0/1 without assemblies and Unconnected_Send.
#include "runtime/connmgr_test_support.hpp"

using namespace cmtest;

namespace {

TEST_F(ConnMgrTest, SessionReferenceCountNeverWraps) {
  fakeSession(0).refCount = 0xFFFF;
  const CipReply r = forwardOpen(Open{});
  EXPECT_EQ(r.additional, std::vector<std::uint16_t>{0x0113});
  EXPECT_EQ(fakeSession(0).refCount, 0xFFFF);
  EXPECT_EQ(connectionsInUse(), 0);
  EXPECT_EQ(fakeSession(0).class3[0], nullptr);
}

TEST_F(ConnMgrTest, SendUnitDataOnItsConnection) {
  const Open o;
  const std::uint32_t id = readU32(forwardOpen(o).data, 0);
  const std::optional<SentMessage> m = unitData(id, 0xBEEF, kGetVendor);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->command, kUnit);
  ASSERT_EQ(m->items.size(), 2u);
  EXPECT_EQ(m->items[0].type, 0x00A1);
  EXPECT_EQ(m->items[0].data, (Bytes{0x01, 0x00, 0x00, 0x70})) << "the T->O ID";
  EXPECT_EQ(m->items[1].type, 0x00B1);
  EXPECT_EQ(m->items[1].data, (Bytes{0xEF, 0xBE, 0x8E, 0, 0, 0, 0x34, 0x12}));
  const ConnectionRecord& c = *fakeSession(0).class3[0];
  EXPECT_EQ(c.lastSequenceCount, 0xBEEF);
  EXPECT_EQ(c.sequenceCount, 0xBEEF);

  // Another ID, or the right ID under another session, is not answered.
  EXPECT_FALSE(unitData(id + 1, 1, kGetVendor).has_value());
  EXPECT_FALSE(unitData(id, 1, kGetVendor, kSession + 1).has_value());
  EXPECT_EQ(g_capture.errors, 0);

  // A repeated sequence count gets the kept reply and is not executed again; a new one is.
  const Bytes getStatus = cip(0x0E, {0x20, 1, 0x24, 1, 0x30, 5});
  eips_identity_setStatus(0x0031);
  const std::optional<SentMessage> first = unitData(id, 7, getStatus);
  ASSERT_TRUE(first.has_value());
  eips_identity_setStatus(0x0061);
  const std::optional<SentMessage> again = unitData(id, 7, getStatus);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->items[1].data, first->items[1].data);
  EXPECT_EQ(again->items[1].data, (Bytes{7, 0, 0x8E, 0, 0, 0, 0x31, 0}));
  const std::optional<SentMessage> next = unitData(id, 8, getStatus);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->items[1].data, (Bytes{8, 0, 0x8E, 0, 0, 0, 0x61, 0}));
  // A connection opened afterwards in the same record keeps nothing of the old one.
  ASSERT_EQ(forwardClose(o).status, 0x00);
  const std::uint32_t reopened = readU32(forwardOpen(o).data, 0);
  eips_identity_setStatus(0x0030);
  const std::optional<SentMessage> fresh = unitData(reopened, 8, getStatus);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->items[1].data, (Bytes{8, 0, 0x8E, 0, 0, 0, 0x30, 0}));
  eips_identity_setStatus(0);
}

TEST_F(ConnMgrTest, SessionEndClosesItsConnections) {
  ASSERT_EQ(forwardOpen(Open{}).status, 0x00);
  ConnectionRecord* record = fakeSession(0).class3[0];
  eips_class3_close(record);
  EXPECT_EQ(record->inUse, 0);
  EXPECT_FALSE(eips_timer_isActive(record->timers.watchdog));
  EXPECT_FALSE(eips_class3_anyInUse());
  eips_class3_close(nullptr);  // not a record of the pool: nothing happens
}

TEST_F(ConnMgrTest, ClassZeroAndOneAreRefusedWithoutAssemblies) {
  const struct {
    const char* name;
    std::uint8_t transport;
    std::uint16_t t2oParams;
    Bytes path;
    std::uint16_t extended;
  } cases[] = {
      {"class 1 exclusive owner",
       0x01,
       0x4808,
       {0x20, 0x04, 0x24, 0x64, 0x2C, 0x96, 0x2C, 0x64},
       0x0315},
      {"class 0 multicast", 0x00, 0x2808, {0x20, 0x04, 0x2C, 0x80, 0x2C, 0x64}, 0x0315},
      {"T->O null", 0x01, 0x0808, {0x20, 0x04, 0x2C, 0x96, 0x2C, 0x64}, 0x0108},
      {"key device type",
       0x01,
       0x4808,
       {0x34, 0x04, 0, 0, 13, 0, 0, 0, 0, 0, 0x20, 0x04, 0x2C, 0x96, 0x2C, 0x64},
       0x0115},
      {"simple data past the path", 0x01, 0x4808, {0x20, 0x04, 0x80, 0x03, 0, 0}, 0x0315},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open o;
    o.transport = c.transport;
    o.t2oParams = c.t2oParams;
    o.o2tParams = 0x480A;
    o.path = c.path;
    const CipReply r = forwardOpen(o);
    EXPECT_EQ(r.status, 0x01);
    EXPECT_EQ(r.additional, std::vector<std::uint16_t>{c.extended});
    EXPECT_EQ(r.data, failureData(o));
  }
  EXPECT_EQ(fakeSession(0).refCount, 1);
}

// Sized once and filled in place: GCC 12 at -O3 misreads an append after the push_backs as a
// read past an empty region (-Wstringop-overread).
Bytes sendData(std::uint16_t embeddedLength, const Bytes& tail) {
  Bytes d(4 + tail.size());
  d[0] = 0x0A;
  d[1] = 0x0E;
  d[2] = static_cast<std::uint8_t>(embeddedLength);
  d[3] = static_cast<std::uint8_t>(embeddedLength >> 8);
  std::copy(tail.begin(), tail.end(), d.begin() + 4);
  return d;
}

TEST(UnconnectedSend, UnwrapsTheEmbeddedRequestUpToItsLength) {
  // Get_Attribute_Single (7 bytes, so a pad byte follows), then the route path 01 00.
  const Bytes embedded{0x0E, 0x03, 0x20, 0x01, 0x24, 0x01, 0x30};
  Bytes tail = embedded;
  tail.insert(tail.end(), {0x00, 0x01, 0x00, 0x01, 0x00});
  CipRequest send{};
  const Bytes data = sendData(7, tail);
  send.dataLength = static_cast<std::uint16_t>(data.size());
  std::copy(data.begin(), data.end(), send.data);
  CipRequest out{};
  // The path runs past the 7 bytes: the embedded length does not cover it.
  EXPECT_EQ(eips_conn_unwrapSend(&send, &out), 0x13);

  // A Reset with one data byte: the pad byte and the route path after it are not its data.
  const Bytes fine{0x05, 0x02, 0x20, 0x01, 0x24, 0x01, 0x07};
  tail = fine;
  tail.insert(tail.end(), {0x00, 0x01, 0x00, 0x01, 0x00});
  const Bytes good = sendData(7, tail);
  send.dataLength = static_cast<std::uint16_t>(good.size());
  std::copy(good.begin(), good.end(), send.data);
  ASSERT_EQ(eips_conn_unwrapSend(&send, &out), 0x00);
  EXPECT_EQ(out.service, 0x05);
  EXPECT_EQ(out.pathSize, 2);
  EXPECT_EQ(Bytes(out.path, out.path + 4), (Bytes{0x20, 0x01, 0x24, 0x01}));
  EXPECT_EQ(Bytes(out.data, out.data + out.dataLength), (Bytes{0x07}));

  // Without data (an even length, so no pad byte): nothing of the route path either.
  const Bytes bare{0x0E, 0x03, 0x20, 0x01, 0x24, 0x01, 0x30, 0x07, 0x01, 0x00, 0x01, 0x00};
  const Bytes noData = sendData(8, bare);
  send.dataLength = static_cast<std::uint16_t>(noData.size());
  std::copy(noData.begin(), noData.end(), send.data);
  ASSERT_EQ(eips_conn_unwrapSend(&send, &out), 0x00);
  EXPECT_EQ(out.pathSize, 3);
  EXPECT_EQ(out.dataLength, 0);
}

TEST(UnconnectedSend, LengthsThatDoNotAddUp) {
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"no length", {0x0A, 0x0E, 0x02}},
      {"length beyond the data", sendData(5, {0x0E, 0x01, 0x20, 0x01})},
      {"no path size", sendData(1, {0x0E, 0x00})},
      {"empty", sendData(0, {})},
      {"path beyond the message", sendData(4, {0x0E, 0x02, 0x20, 0x01, 0x24, 0x01})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CipRequest send{};
    send.dataLength = static_cast<std::uint16_t>(c.data.size());
    std::copy(c.data.begin(), c.data.end(), send.data);
    CipRequest out{};
    EXPECT_EQ(eips_conn_unwrapSend(&send, &out), 0x13);
  }
}

TEST_F(ConnMgrTest, UnconnectedSendIsAnsweredByTheEmbeddedRequest) {
  const Bytes embedded{0x0E, 0x03, 0x20, 0x01, 0x24, 0x01, 0x30, 0x01};
  Bytes tail = embedded;
  tail.insert(tail.end(), {0x01, 0x00, 0x01, 0x00});
  CipReply r = requestOn(kSession, cip(0x52, kConnectionManager, sendData(8, tail)));
  // The embedded service answers, as the request sent directly does.
  EXPECT_EQ(r.service, 0x8E);
  EXPECT_EQ(r.status, 0x00);
  EXPECT_EQ(r.data, requestOn(kSession, embedded).data);

  const struct {
    const char* name;
    Bytes path;
    Bytes data;
    std::uint8_t status;
    std::vector<std::uint16_t> additional;
  } cases[] = {
      {"to the Identity", {0x20, 0x01, 0x24, 0x01}, sendData(8, tail), 0x08, {}},
      {"key in the path",
       {0x20, 0x06, 0x24, 0x01, 0x34, 0x04, 0, 0, 0, 0, 0, 0, 0, 0},
       sendData(8, tail),
       0x04,
       {0}},
      {"embedded length beyond the data", kConnectionManager, sendData(13, tail), 0x13, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r = requestOn(kSession, cip(0x52, c.path, c.data));
    EXPECT_EQ(r.service, 0xD2);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.additional, c.additional);
  }
}

}  // namespace
