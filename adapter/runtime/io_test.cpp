// Class 0/1 I/O through the Connection Manager and the I/O port: admission, one exclusive owner
// producing and consuming, consumption rules and the watchdog.
#include "runtime/io_test_support.hpp"

using namespace iotest;

namespace {

TEST_F(IoTest, AssemblyTablesFollowTheConfiguration) {
  EXPECT_EQ(eips_AsmT2OObj[0].instance, 1);
  EXPECT_EQ(eips_AsmT2OObj[0].sizeWords, 4);
  EXPECT_EQ(eips_AsmT2OObj[1].instance, 5);
  EXPECT_EQ(eips_AsmO2TObj[1].instance, 6);
  EXPECT_EQ(eips_AsmO2TObj[1].data, eips_outputAssemblies[1].data);
  EXPECT_EQ(eips_AsmT2OObj[2].instance, 0);
  EXPECT_EQ(eips_AsmT2OObj[2].data, nullptr);
  const struct {
    std::uint16_t instance;
    std::int16_t size;
  } sizes[] = {{1, 4}, {2, 2}, {5, 2}, {128, 0}, {129, 0}, {9, -1}, {3, -1}, {0, -1}};
  for (const auto& s : sizes) {
    EXPECT_EQ(eips_asm_size(s.instance), s.size) << s.instance;
  }
}

TEST_F(IoTest, AdmissionRefusals) {
  const auto pointsAfterPort = [](IoOpen& o) {
    // Port 1, link address 10: the points are value + 40, so these name 2 and 1 (record 10).
    o.path = {0x01, 0x0A, 0x20, 0x04, 0x2C, 0xDA, 0x2C, 0xD9};
  };
  const struct {
    const char* name;
    void (*change)(IoOpen&);
    std::uint16_t extended;
  } cases[] = {
      {"T->O null", [](IoOpen& o) { o.t2oParams = 0x080A; }, 0x0108},
      {"O->T multicast", [](IoOpen& o) { o.o2tParams = 0x280A; }, 0x0108},
      {"empty path", [](IoOpen& o) { o.path.clear(); }, 0x0315},
      {"third connection point",
       [](IoOpen& o) {
         o.path.insert(o.path.end(), {0x2C, 0x01});
       },
       0x0315},
      {"instance after a point",
       [](IoOpen& o) { o.path = {0x20, 0x04, 0x2C, 0x02, 0x24, 0x64, 0x2C, 0x01}; }, 0x0315},
      {"point before the class", [](IoOpen& o) { o.path = {0x2C, 0x02, 0x20, 0x04, 0x2C, 0x01}; },
       0x0315},
      {"unknown consumed assembly", [](IoOpen& o) { o.path[5] = 0x03; }, 0x0315},
      {"produced point is an O->T assembly", [](IoOpen& o) { o.path[7] = 0x02; }, 0x0315},
      {"assembly of an unconfigured connection", [](IoOpen& o) { o.path[7] = 0x09; }, 0x0315},
      {"not the assembly class", [](IoOpen& o) { o.path[1] = 0x05; }, 0x0315},
      {"simple data past the path",
       [](IoOpen& o) {
         o.path.insert(o.path.end(), {0x80, 0x02, 0x00, 0x00});
       },
       0x0315},
      {"configuration data beyond 402 bytes",
       [](IoOpen& o) {
         o.path.insert(o.path.end(), {0x80, 202});
         o.path.resize(o.path.size() + 404);
       },
       0x0126},
      {"key vendor",
       [](IoOpen& o) {
         o.path.insert(o.path.begin(), {0x34, 0x04, 0x99, 0x99, 12, 0, 0xF9, 0x03, 2, 10});
       },
       0x0114},
      {"key device type",
       [](IoOpen& o) {
         o.path.insert(o.path.begin(), {0x34, 0x04, 0x34, 0x12, 13, 0, 0xF9, 0x03, 2, 10});
       },
       0x0115},
      {"key major revision",
       [](IoOpen& o) {
         o.path.insert(o.path.begin(), {0x34, 0x04, 0x34, 0x12, 12, 0, 0xF9, 0x03, 3, 10});
       },
       0x0116},
      {"application-triggered", [](IoOpen& o) { o.transport = 0x21; }, 0x0103},
      {"T->O size", [](IoOpen& o) { o.t2oParams = 0x4808; }, 0x0109},
      {"O->T size without run/idle header", [](IoOpen& o) { o.o2tParams = 0x4806; }, 0x0109},
      {"class 0 with the sequence count", [](IoOpen& o) { o.transport = 0x00; }, 0x0109},
      {"O->T RPI 0", [](IoOpen& o) { o.o2tRpi = 0; }, 0x0111},
      {"T->O RPI 0", [](IoOpen& o) { o.t2oRpi = 0; }, 0x0111},
      {"multiplier 8", [](IoOpen& o) { o.multiplier = 8; }, 0x0111},
      {"listen only without a multicast owner",
       [](IoOpen& o) {
         o.path[5] = 129;
         o.o2tParams = 0x4802;
         o.t2oParams = 0x280A;
       },
       0x0119},
      {"record beyond the ten", pointsAfterPort, 0x0113},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoOpen o;
    c.change(o);
    const Answer a = forwardOpen(o);
    EXPECT_EQ(a.reply.status, 0x01);
    EXPECT_EQ(a.reply.additional, std::vector<std::uint16_t>{c.extended});
    EXPECT_EQ(a.reply.data, failureData(o));
    EXPECT_EQ(a.items.size(), 2u);
    EXPECT_EQ(eips_io_countActive(), 0);
    EXPECT_EQ(fakeSession(0).refCount, 1);
  }
  // Refusals after the record was taken left its timers stopped.
  for (const IoConnection& io : eips_ioConnections) {
    EXPECT_FALSE(eips_timer_isActive(io.conn.timers.watchdog));
    EXPECT_FALSE(eips_timer_isActive(io.conn.timers.production));
  }
}

TEST_F(IoTest, NoAssembliesWithoutConfiguration) {
  resetAdapter();
  const Answer a = forwardOpen(IoOpen{});
  EXPECT_EQ(a.reply.additional, std::vector<std::uint16_t>{0x0315});
}

TEST_F(IoTest, ExclusiveOwnerOpensProducesConsumesAndCloses) {
  connectionTimedOut = 1;
  IoOpen o;
  o.path.insert(o.path.end(), {0x80, 0x02, 0x11, 0x22, 0x33, 0x44});  // configuration data
  const Answer a = forwardOpen(o);
  ASSERT_EQ(a.reply.status, 0x00);
  ASSERT_EQ(a.reply.data.size(), 26u);
  const std::uint32_t o2tId = readU32(a.reply.data, 0);
  EXPECT_EQ(readU32(a.reply.data, 4), o.t2oId);
  const Bytes triad = failureData(o);
  EXPECT_EQ(Bytes(a.reply.data.begin() + 8, a.reply.data.begin() + 16),
            Bytes(triad.begin(), triad.begin() + 8));
  EXPECT_EQ(readU32(a.reply.data, 16), 10000u);
  EXPECT_EQ(readU32(a.reply.data, 20), 10000u);
  EXPECT_EQ(connectionTimedOut, 0);
  // Both Sockaddr Info items: the adapter's address, then the T->O destination (the peer).
  ASSERT_EQ(a.items.size(), 4u);
  EXPECT_EQ(a.items[2].type, 0x8000);
  EXPECT_EQ(a.items[2].data, (Bytes{0, 2, 0x08, 0xAE, 192, 168, 1, 10, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(a.items[3].type, 0x8001);
  EXPECT_EQ(a.items[3].data, (Bytes{0, 2, 0x08, 0xAE, 192, 168, 1, 100, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(fakeSession(0).refCount, 2);
  EXPECT_EQ(eips_io_countActive(), 1);
  EXPECT_EQ(IoStatusBlock.openConnections, 1u);
  EXPECT_EQ(IoStatusBlock.configInstance, 100);
  EXPECT_EQ(Bytes(IoStatusBlock.configData, IoStatusBlock.configData + 4),
            (Bytes{0x11, 0x22, 0x33, 0x44}));
  EXPECT_TRUE(eips_io_consumes(2));

  // The same pair again is an ownership conflict.
  IoOpen second;
  second.serial = 0x2002;
  EXPECT_EQ(forwardOpen(second).reply.additional, std::vector<std::uint16_t>{0x0106});

  // Production every T->O API: class 1 carries the 16-bit sequence count before the data.
  eips_inputAssemblies[0].data[0] = 0xAB;
  eips_timer_tick(10000);
  ASSERT_EQ(g_capture.ioSent.size(), 1u);
  EXPECT_EQ(g_capture.ioSent[0].addr, kPeerAddr);
  Bytes expected{2, 0, 0x02, 0x80, 8, 0};
  appendU32(expected, o.t2oId);
  appendU32(expected, 1);
  expected.insert(expected.end(), {0xB1, 0, 10, 0, 0, 0, 0xAB, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(g_capture.ioSent[0].data, expected);

  // Consumption: new data lands in assembly 2 and advances the T->O sequence count.
  consume(datagram(o2tId, 1, class1(1, 1, {0x34, 0x12, 0x78, 0x56})));
  EXPECT_EQ(area(eips_outputAssemblies[0], 4), (Bytes{0x34, 0x12, 0x78, 0x56}));
  eips_timer_tick(10000);
  ASSERT_EQ(g_capture.ioSent.size(), 2u);
  EXPECT_EQ(readU32(g_capture.ioSent[1].data, 10), 2u);
  EXPECT_EQ(readU16(g_capture.ioSent[1].data, 18), 1);

  // Forward_Close by triad frees the record and the session reference.
  const Answer closed = forwardClose(o);
  EXPECT_EQ(closed.reply.status, 0x00);
  EXPECT_EQ(closed.reply.data, failureData(o));
  EXPECT_EQ(eips_io_countActive(), 0);
  EXPECT_EQ(fakeSession(0).refCount, 1);
  EXPECT_EQ(IoStatusBlock.configInstance, 0);
  EXPECT_FALSE(eips_timer_isActive(eips_ioConnections[0].conn.timers.production));
  EXPECT_EQ(forwardClose(o).reply.additional, std::vector<std::uint16_t>{0x0107});
}

TEST_F(IoTest, ConsumptionDropRules) {
  const std::uint32_t id = open(IoOpen{});
  const std::uint16_t watchdog = eips_ioConnections[0].conn.timers.watchdog;
  consume(datagram(id, 10, class1(5, 1, {1, 0, 2, 0})));
  ASSERT_EQ(area(eips_outputAssemblies[0], 4), (Bytes{1, 0, 2, 0}));
  const auto good = [&](std::uint32_t seq, std::uint16_t count, std::uint32_t runIdle) {
    return datagram(id, seq, class1(count, runIdle, {9, 9, 9, 9}));
  };
  Bytes longItem = good(11, 6, 1);
  longItem[16] = 0x01;  // data item length 513
  longItem[17] = 0x02;
  Bytes shortItem = good(11, 6, 1);
  shortItem[16] = 9;  // one byte more than the datagram holds
  Bytes wrongCount = good(11, 6, 1);
  wrongCount[0] = 3;
  Bytes wrongType = good(11, 6, 1);
  wrongType[2] = 0x01;
  const struct {
    const char* name;
    Bytes d;
    std::uint32_t from;
    bool reloads;
  } dropped[] = {
      {"item count 3", wrongCount, kPeerAddr, false},
      {"item length over 512", longItem, kPeerAddr, false},
      {"lengths do not add up", shortItem, kPeerAddr, false},
      {"trailing byte",
       [&] {
         Bytes b = good(11, 6, 1);
         b.push_back(0);
         return b;
       }(),
       kPeerAddr, false},
      {"not a sequenced address item", wrongType, kPeerAddr, false},
      {"empty data item", datagram(id, 11, {}), kPeerAddr, false},
      {"unknown connection ID", datagram(id + 1, 11, class1(6, 1, {9, 9, 9, 9})), kPeerAddr, false},
      {"other source address", good(11, 6, 1), kPeerAddr + 1, false},
      {"older sequence number", good(9, 6, 1), kPeerAddr, false},
      {"one word short", datagram(id, 12, class1(6, 1, {9, 9})), kPeerAddr, false},
      {"run/idle header cut short", datagram(id, 13, {6, 0, 1, 0}), kPeerAddr, false},
      {"idle", good(14, 6, 0), kPeerAddr, true},
      {"same sequence count", good(15, 5, 1), kPeerAddr, true},
  };
  for (const auto& c : dropped) {
    SCOPED_TRACE(c.name);
    eips_timer_tick(1000);
    const std::uint32_t before = remaining(watchdog);
    consume(c.d, c.from);
    EXPECT_EQ(area(eips_outputAssemblies[0], 4), (Bytes{1, 0, 2, 0}));
    if (c.reloads) {
      EXPECT_GT(remaining(watchdog), before);
    } else {
      EXPECT_EQ(remaining(watchdog), before);
    }
  }
  // Equal sequence numbers, and numbers newer modulo 2^32, are taken.
  consume(good(15, 7, 1));
  EXPECT_EQ(area(eips_outputAssemblies[0], 4), (Bytes{9, 9, 9, 9}));
  eips_ioConnections[0].o2tSequence = 0xFFFFFFF0u;
  consume(datagram(id, 3, class1(8, 1, {7, 7, 7, 7})));
  EXPECT_EQ(area(eips_outputAssemblies[0], 4), (Bytes{7, 7, 7, 7}));
}

TEST_F(IoTest, ClassZeroHasNoSequenceCount) {
  IoOpen o;
  o.transport = 0x00;
  o.o2tParams = 0x4800 | (4 + 4);
  o.t2oParams = 0x4800 | 8;
  const std::uint32_t id = open(o);
  consume(datagram(id, 1, {1, 0, 0, 0, 0x22, 0x11, 0x44, 0x33}));
  EXPECT_EQ(area(eips_outputAssemblies[0], 4), (Bytes{0x22, 0x11, 0x44, 0x33}));
  consume(datagram(id, 2, {1, 0, 0, 0, 0x22, 0x11}));  // one word short
  EXPECT_EQ(area(eips_outputAssemblies[0], 4), (Bytes{0x22, 0x11, 0x44, 0x33}));
  eips_timer_tick(10000);
  ASSERT_EQ(g_capture.ioSent.size(), 1u);
  EXPECT_EQ(readU16(g_capture.ioSent[0].data, 16), 8);  // the words alone
}

TEST_F(IoTest, WatchdogClosesTheConnectionAndMarksTheTimeout) {
  const std::uint32_t id = open(IoOpen{});
  // 10 ms x 32: the first expiry waits at least 10 s, later ones 320 ms after the last data.
  eips_timer_tick(9000000);
  consume(datagram(id, 1, class1(1, 1, {1, 0, 2, 0})));
  eips_timer_tick(300000);
  EXPECT_EQ(eips_io_countActive(), 1);
  eips_timer_tick(30000);
  EXPECT_EQ(eips_io_countActive(), 0);
  EXPECT_EQ(connectionTimedOut, 1);
  EXPECT_EQ(fakeSession(0).refCount, 1);
  EXPECT_FALSE(eips_io_consumes(2));
  // The next successful Forward_Open clears the mark.
  open(IoOpen{});
  EXPECT_EQ(connectionTimedOut, 0);
}

TEST_F(IoTest, MulticastGroupsFromTheLastOctet) {
  IoOpen first;
  first.t2oParams = 0x280A;
  const Answer a = forwardOpen(first);
  ASSERT_EQ(a.reply.status, 0x00);
  EXPECT_EQ(eips_ioConnections[0].t2oAddr, 0xEFC00140u);  // 239.192.1.64
  EXPECT_EQ(Bytes(a.items[3].data.begin() + 4, a.items[3].data.begin() + 8),
            (Bytes{239, 192, 1, 64}));
  // A target-chosen T->O ID for the group.
  EXPECT_NE(readU32(a.reply.data, 4), first.t2oId);
  IoOpen second;
  second.serial = 0x2002;
  second.t2oParams = 0x2806;
  second.path = {0x20, 0x04, 0x2C, 0x06, 0x2C, 0x05};
  ASSERT_EQ(forwardOpen(second).reply.status, 0x00);
  EXPECT_EQ(eips_ioConnections[1].t2oAddr, 0xEFC00141u);  // 239.192.1.65
  eips_timer_tick(10000);
  ASSERT_EQ(g_capture.ioSent.size(), 2u);
  EXPECT_EQ(g_capture.ioSent[0].addr, 0xEFC00140u);
}

}  // namespace
