// Class 0/1 I/O shared by several originators: multicast groups, input-only and listen-only
// followers, hand-over, the RPI range, heartbeats, production in one pass and DSCP marks.
#include "runtime/io_test_support.hpp"

using namespace iotest;

namespace {

// Input only (consumed point 128) on connection 0's T->O assembly, multicast.
IoOpen inputOnly(std::uint16_t serial) {
  IoOpen o;
  o.serial = serial;
  o.path = {0x20, 0x04, 0x24, 0x64, 0x2C, 0x80, 0x2C, 0x01};
  o.o2tParams = 0x4802;
  o.t2oParams = 0x280A;
  return o;
}

TEST_F(IoTest, InputOnlyFollowersShareAndTakeOverProduction) {
  const std::uint32_t firstId = open(inputOnly(1));
  const std::uint32_t secondId = open(inputOnly(2), kSession + 1);
  const IoConnection& a = eips_ioConnections[0];
  const IoConnection& b = eips_ioConnections[1];
  ASSERT_EQ(b.state, kIoOpen);
  EXPECT_EQ(b.t2oAddr, a.t2oAddr);
  EXPECT_EQ(b.conn.t2oId, a.conn.t2oId);
  EXPECT_FALSE(eips_timer_isActive(b.conn.timers.production));
  // A follower with another RPI cannot share the group.
  IoOpen slower = inputOnly(3);
  slower.t2oRpi = 20000;
  EXPECT_EQ(forwardOpen(slower).reply.additional, std::vector<std::uint16_t>{0x0111});

  // Heartbeats (class 1: the sequence count alone) keep the second one alive; the first times
  // out and the second produces from then on.
  for (std::uint32_t i = 0; i < 110; ++i) {
    consume(datagram(secondId, i, {static_cast<std::uint8_t>(i), 0}));
    eips_timer_tick(100000);
  }
  (void)firstId;
  EXPECT_EQ(a.state, kIoFree);
  EXPECT_EQ(b.state, kIoOpen);
  EXPECT_EQ(connectionTimedOut, 1);
  EXPECT_EQ(fakeSession(0).refCount, 1);
  EXPECT_TRUE(eips_timer_isActive(b.conn.timers.production));
  g_capture.ioSent.clear();
  eips_timer_tick(10000);
  ASSERT_EQ(g_capture.ioSent.size(), 1u);
  EXPECT_EQ(g_capture.ioSent[0].addr, 0xEFC00140u);
}

TEST_F(IoTest, ExclusiveOwnerTimeoutClosesItsFollowers) {
  IoOpen owner;
  owner.t2oParams = 0x280A;
  open(owner);
  open(inputOnly(2), kSession + 1);
  ASSERT_EQ(eips_io_countActive(), 2);
  eips_timer_tick(10000000);
  EXPECT_EQ(eips_io_countActive(), 0);
  EXPECT_EQ(fakeSession(0).refCount, 1);
  EXPECT_EQ(fakeSession(1).refCount, 1);
  g_capture.ioSent.clear();
  eips_timer_tick(10000);
  EXPECT_TRUE(g_capture.ioSent.empty());
}

TEST_F(IoTest, ListenOnlyJoinsTheOwnerAndItsReferenceEndsWithIt) {
  IoOpen owner;
  owner.t2oParams = 0x280A;
  const Answer opened = forwardOpen(owner);
  ASSERT_EQ(opened.reply.status, 0x00);
  IoOpen listen;
  listen.serial = 0x3001;
  listen.path = {0x20, 0x04, 0x24, 0x64, 0x2C, 0x81, 0x2C, 0x01};
  listen.o2tParams = 0x4802;
  listen.t2oParams = 0x280A;
  const Answer a = forwardOpen(listen, kSession + 1);
  ASSERT_EQ(a.reply.status, 0x00);
  EXPECT_EQ(readU32(a.reply.data, 4), readU32(opened.reply.data, 4));
  EXPECT_EQ(a.items[3].data, opened.items[3].data);
  EXPECT_EQ(eips_io_countActive(), 1);  // no record of its own
  // The reference goes to the owner's session, and comes back when the owner closes.
  EXPECT_EQ(fakeSession(0).refCount, 3);
  EXPECT_EQ(fakeSession(1).refCount, 1);
  IoOpen other = listen;
  other.serial = 0x3002;
  other.t2oRpi = 20000;
  EXPECT_EQ(forwardOpen(other, kSession + 1).reply.additional, std::vector<std::uint16_t>{0x0111});
  ASSERT_EQ(forwardClose(owner).reply.status, 0x00);
  EXPECT_EQ(fakeSession(0).refCount, 1);
  // It went with its owner: its own Forward_Close finds nothing.
  EXPECT_EQ(forwardClose(listen).reply.additional, std::vector<std::uint16_t>{0x0107});
}

// Listen only (consumed point 129) on connection 0's multicast T->O assembly.
IoOpen listenOnly(std::uint16_t serial) {
  IoOpen o = inputOnly(serial);
  o.path[5] = 0x81;
  return o;
}

TEST_F(IoTest, ListenOnlyConnectionsAreBoundedClosedByTheirTriadAndGiveTheirReferenceBack) {
  IoOpen owner;
  owner.t2oParams = 0x280A;
  open(owner);
  for (std::uint16_t i = 0; i < kListenersPerGroup; ++i) {
    open(listenOnly(static_cast<std::uint16_t>(0x3000 + i)), kSession + 1);
  }
  EXPECT_EQ(fakeSession(0).refCount, 2 + kListenersPerGroup);
  // One more in the group is out of connections; the same triad again is a duplicate, and so
  // is the triad of an open record.
  const struct {
    IoOpen o;
    std::uint16_t extended;
  } refused[] = {{listenOnly(0x3100), 0x0113},
                 {listenOnly(0x3000), 0x0100},
                 {listenOnly(owner.serial), 0x0100}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.o.serial);
    const Answer a = forwardOpen(c.o, kSession + 1);
    EXPECT_EQ(a.reply.additional, std::vector<std::uint16_t>{c.extended});
    EXPECT_EQ(a.reply.data, failureData(c.o));
  }
  EXPECT_EQ(fakeSession(0).refCount, 2 + kListenersPerGroup);

  // Its own Forward_Close (from any session) ends it and gives the reference back, which makes
  // room for another; reconnecting does not add up.
  for (int round = 0; round < 3; ++round) {
    const Answer closed = forwardClose(listenOnly(0x3001), kSession + 1);
    EXPECT_EQ(closed.reply.status, 0x00);
    EXPECT_EQ(closed.reply.data, failureData(listenOnly(0x3001)));
    EXPECT_EQ(fakeSession(0).refCount, 1 + kListenersPerGroup);
    open(listenOnly(0x3001), kSession + 1);
  }
  EXPECT_EQ(fakeSession(0).refCount, 2 + kListenersPerGroup);
  EXPECT_EQ(eips_io_countActive(), 1);

  // The owner times out: its listeners end with it and every reference comes back.
  eips_timer_tick(10000000);
  EXPECT_EQ(eips_io_countActive(), 0);
  EXPECT_EQ(fakeSession(0).refCount, 1);
  EXPECT_EQ(fakeSession(1).refCount, 1);
  EXPECT_EQ(forwardClose(listenOnly(0x3002)).reply.additional, std::vector<std::uint16_t>{0x0107});

  // A session at the top of its count refuses instead of wrapping, for every kind.
  open(owner);
  fakeSession(0).refCount = 0xFFFF;
  EXPECT_EQ(forwardOpen(listenOnly(0x3200)).reply.additional, std::vector<std::uint16_t>{0x0113});
  IoOpen second;
  second.serial = 0x2002;
  second.t2oParams = 0x4806;
  second.path = {0x20, 0x04, 0x2C, 0x06, 0x2C, 0x05};
  EXPECT_EQ(forwardOpen(second).reply.additional, std::vector<std::uint16_t>{0x0113});
  EXPECT_EQ(fakeSession(0).refCount, 0xFFFF);
  EXPECT_EQ(eips_io_countActive(), 1);
  EXPECT_EQ(eips_io_listenerCount(eips_ioConnections[0].t2oAddr), 0);
}

TEST_F(IoTest, RpiOutsideTheSupportedRangeIsRefused) {
  // An RPI near 2^32 once read as a negative time and produced on every pass; one of 1 us
  // produced faster than the loop can serve.
  const struct {
    std::uint32_t rpi;
    bool admitted;
  } cases[] = {{1, false},           {kRpiMinUs - 1, false}, {kRpiMinUs, true},
               {kRpiMaxUs, true},    {kRpiMaxUs + 1, false}, {0x7FFFFFFFu, false},
               {0x80000000u, false}, {0xFFFFFFFFu, false}};
  for (const auto& c : cases) {
    for (const bool t2o : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.rpi << (t2o ? " T->O" : " O->T"));
      const AdapterConfigBlock config = twoConnections();
      resetAdapter(&config);
      IoOpen o;
      o.multiplier = 7;
      (t2o ? o.t2oRpi : o.o2tRpi) = c.rpi;
      const Answer a = forwardOpen(o);
      if (!c.admitted) {
        EXPECT_EQ(a.reply.additional, std::vector<std::uint16_t>{0x0111});
        EXPECT_EQ(eips_io_countActive(), 0);
        EXPECT_FALSE(eips_timer_isActive(eips_ioConnections[0].conn.timers.production));
        continue;
      }
      ASSERT_EQ(a.reply.status, 0x00);
      const EipsTimer& w = EIPS_Timers[eips_ioConnections[0].conn.timers.watchdog];
      const EipsTimer& p = EIPS_Timers[eips_ioConnections[0].conn.timers.production];
      EXPECT_EQ(w.reload, o.o2tRpi * 512);
      EXPECT_EQ(p.reload, o.t2oRpi);
      EXPECT_LT(w.remaining, 0x80000000u);
      EXPECT_LT(p.remaining, 0x80000000u);
      // One production per T->O RPI, never one per pass.
      for (int i = 0; i < 5; ++i) {
        eips_timer_tick(1000);
      }
      EXPECT_EQ(g_capture.ioSent.size(), o.t2oRpi == kRpiMinUs ? 5u : 0u);
    }
  }
}

TEST_F(IoTest, MulticastHandOverContinuesTheSequence) {
  IoOpen owner;
  owner.t2oParams = 0x280A;
  const std::uint32_t ownerId = open(owner);
  open(inputOnly(2), kSession + 1);
  // Three productions, two of them after new data (16-bit count 2).
  eips_timer_tick(10000);
  consume(datagram(ownerId, 1, class1(1, 1, {1, 0, 2, 0})));
  eips_timer_tick(10000);
  consume(datagram(ownerId, 2, class1(2, 1, {3, 0, 4, 0})));
  eips_timer_tick(10000);
  ASSERT_EQ(g_capture.ioSent.size(), 3u);
  const std::uint32_t groupId = readU32(g_capture.ioSent[0].data, 6);
  EXPECT_EQ(readU32(g_capture.ioSent[2].data, 10), 3u);
  EXPECT_EQ(readU16(g_capture.ioSent[2].data, 18), 2);

  // The owner leaves; the follower produces the same connection ID, going on from there.
  ASSERT_EQ(forwardClose(owner).reply.status, 0x00);
  g_capture.ioSent.clear();
  eips_timer_tick(10000);
  eips_timer_tick(10000);
  ASSERT_EQ(g_capture.ioSent.size(), 2u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    const Bytes& d = g_capture.ioSent[i].data;
    EXPECT_EQ(g_capture.ioSent[i].addr, 0xEFC00140u);
    EXPECT_EQ(readU32(d, 6), groupId);
    EXPECT_EQ(readU32(d, 10), 4 + i);
    EXPECT_EQ(readU16(d, 18), 2);
  }
}

TEST_F(IoTest, FirstClassOneDataIsTakenWhateverItsCount) {
  const std::uint32_t id = open(IoOpen{});
  // Idle data does not count as taken: the first data in run mode is.
  consume(datagram(id, 1, class1(0, 0, {5, 5, 5, 5})));
  EXPECT_EQ(area(eips_outputAssemblies[0], 4), (Bytes{0, 0, 0, 0}));
  consume(datagram(id, 2, class1(0, 1, {1, 0, 2, 0})));
  EXPECT_EQ(area(eips_outputAssemblies[0], 4), (Bytes{1, 0, 2, 0}));
  consume(datagram(id, 3, class1(0, 1, {9, 9, 9, 9})));  // a repeat now
  EXPECT_EQ(area(eips_outputAssemblies[0], 4), (Bytes{1, 0, 2, 0}));
  consume(datagram(id, 4, class1(1, 1, {3, 0, 4, 0})));
  EXPECT_EQ(area(eips_outputAssemblies[0], 4), (Bytes{3, 0, 4, 0}));
  // A new connection starts afresh.
  ASSERT_EQ(forwardClose(IoOpen{}).reply.status, 0x00);
  const std::uint32_t again = open(IoOpen{});
  consume(datagram(again, 1, class1(1, 1, {7, 0, 8, 0})));
  EXPECT_EQ(area(eips_outputAssemblies[0], 4), (Bytes{7, 0, 8, 0}));
}

TEST_F(IoTest, AssemblyWithoutOutputIsKeptAliveByHeartbeats) {
  // Connection 1 consumes nothing (output=0): its O->T carries no data and no run/idle header.
  AdapterConfigBlock c = twoConnections();
  c.connections[1].outputSize = 0;
  const struct {
    const char* name;
    std::uint8_t transport;
    std::uint16_t o2tSize, t2oSize;
    std::uint8_t consumed;
    Bytes heartbeat;
  } cases[] = {
      {"class 1", 0x01, 2, 2 + 4, 0x06, {0x07, 0x00}},
      {"class 1 with the run/idle header", 0x01, 6, 2 + 4, 0x06, {0x07, 0x00, 1, 0, 0, 0}},
      {"class 0", 0x00, 0, 4, 0x06, {}},
      {"class 0 with the run/idle header", 0x00, 4, 4, 0x06, {1, 0, 0, 0}},
      {"class 0 input only", 0x00, 0, 4, 0x80, {}},
      {"class 1 input only", 0x01, 2, 2 + 4, 0x80, {0x07, 0x00}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    resetAdapter(&c);
    IoOpen o;
    o.transport = k.transport;
    o.path = {0x20, 0x04, 0x2C, k.consumed, 0x2C, 0x05};
    o.o2tParams = static_cast<std::uint16_t>(0x4800 | (k.o2tSize + 2));
    o.t2oParams = static_cast<std::uint16_t>(0x4800 | k.t2oSize);
    EXPECT_EQ(forwardOpen(o).reply.additional, std::vector<std::uint16_t>{0x0109});
    o.o2tParams = static_cast<std::uint16_t>(0x4800 | k.o2tSize);
    const std::uint32_t id = open(o);
    ASSERT_NE(id, 0u);
    // Past the first 10 s on heartbeats alone (10 ms x 32 = 320 ms each).
    for (std::uint32_t i = 1; i <= 40; ++i) {
      consume(datagram(id, i, k.heartbeat));
      eips_timer_tick(300000);
    }
    EXPECT_EQ(eips_io_countActive(), 1);
    EXPECT_EQ(connectionTimedOut, 0);
    eips_timer_tick(30000);
    EXPECT_EQ(eips_io_countActive(), 0);
  }
  // An empty data item keeps only a connection without data alive.
  resetAdapter(&c);
  IoOpen data;
  data.transport = 0x00;
  data.o2tParams = 0x4800 | (4 + 4);
  data.t2oParams = 0x4800 | 8;
  const std::uint32_t id = open(data);
  const std::uint16_t watchdog = eips_ioConnections[0].conn.timers.watchdog;
  eips_timer_tick(1000);
  const std::uint32_t before = remaining(watchdog);
  consume(datagram(id, 1, {}));
  EXPECT_EQ(remaining(watchdog), before);
}

TEST_F(IoTest, ConnectionsWithOneRpiProduceInTheSamePass) {
  eips_timer_tick(3000);
  open(IoOpen{});
  eips_timer_tick(4000);
  IoOpen second;
  second.serial = 0x2002;
  second.o2tParams = 0x4800 | (2 + 4 + 4);
  second.t2oParams = 0x4800 | (2 + 4);
  second.path = {0x20, 0x04, 0x2C, 0x06, 0x2C, 0x05};
  open(second);
  eips_timer_tick(2999);
  EXPECT_TRUE(g_capture.ioSent.empty());
  eips_timer_tick(1);
  EXPECT_EQ(g_capture.ioSent.size(), 2u);
}

// Each datagram carries the DSCP of its connection's T->O priority (bits 10-11 of the network
// connection parameters), whatever the O->T side asked.
TEST_F(IoTest, DatagramsCarryTheDscpOfTheirPriority) {
  eips_dscpMarks = DscpMarks{55, 47, 43, 31, 27};
  const struct {
    std::uint16_t priority;
    std::uint8_t dscp;
  } cases[] = {{0, 31}, {1, 43}, {2, 47}, {3, 55}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority);
    const AdapterConfigBlock config = twoConnections();
    resetAdapter(&config);
    IoOpen o;
    o.o2tParams = static_cast<std::uint16_t>(0x4000 | ((3 - c.priority) << 10) | (2 + 4 + 4));
    o.t2oParams = static_cast<std::uint16_t>(0x4000 | (c.priority << 10) | (2 + 8));
    open(o);
    eips_timer_tick(10000);
    ASSERT_EQ(g_capture.ioSent.size(), 1u);
    EXPECT_EQ(g_capture.ioSent[0].dscp, c.dscp);
  }
  eips_dscpMarks = DscpMarks{};
}

}  // namespace
