// Class 0/1 I/O through the Connection Manager and the I/O port, with the sessions and the
// send layer faked and the real timer pool driven by hand.
#include "runtime/io.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpf_test_support.hpp"
#include "runtime/entry.hpp"
#include "runtime/timers.hpp"

using namespace cpftest;

namespace {

// Connection 0: produces 4 words (assembly 1), consumes 2 (assembly 2); connection 1: 2 and 2
// (assemblies 5 and 6).
AdapterConfigBlock twoConnections() {
  AdapterConfigBlock c{};
  c.connectionCount = 2;
  c.connections[0].inputSize = 4;
  c.connections[0].outputSize = 2;
  c.connections[1].inputSize = 2;
  c.connections[1].outputSize = 2;
  return c;
}

// Assembly class, configuration instance 100, consumed point 2, produced point 1. A copy of a
// constant rather than an initializer list: GCC 12 at -O2 misreads the list's temporary as
// uninitialised (-Wmaybe-uninitialized).
const Bytes kExclusiveOwnerPath{0x20, 0x04, 0x24, 0x64, 0x2C, 0x02, 0x2C, 0x01};

// A class 1 exclusive-owner Forward_Open for connection 0, as a scanner sends it.
struct IoOpen {
  std::uint32_t t2oId = 0x50000001;
  std::uint16_t serial = 0x2001;
  std::uint16_t vendor = 0x4444;
  std::uint32_t originatorSerial = 0x7777;
  std::uint8_t multiplier = 3;
  std::uint32_t o2tRpi = 10000;
  std::uint16_t o2tParams = 0x4800 | (2 + 4 + 4);
  std::uint32_t t2oRpi = 10000;
  std::uint16_t t2oParams = 0x4800 | (2 + 8);
  std::uint8_t transport = 0x01;
  Bytes path = kExclusiveOwnerPath;

  Bytes data() const {
    Bytes d{0x0A, 0x0E};
    appendU32(d, 0);
    appendU32(d, t2oId);
    appendU16(d, serial);
    appendU16(d, vendor);
    appendU32(d, originatorSerial);
    d.insert(d.end(), {multiplier, 0, 0, 0});
    appendU32(d, o2tRpi);
    appendU16(d, o2tParams);
    appendU32(d, t2oRpi);
    appendU16(d, t2oParams);
    d.push_back(transport);
    d.push_back(static_cast<std::uint8_t>(path.size() / 2));
    d.insert(d.end(), path.begin(), path.end());
    return d;
  }
};

const Bytes kConnectionManager{0x20, 0x06, 0x24, 0x01};

struct Answer {
  CipReply reply;
  std::vector<Item> items;
};

Answer send(std::uint8_t service, const Bytes& data, std::uint32_t session = kSession) {
  run(0x006F, rrBody(cip(service, kConnectionManager, data)), session);
  const SentMessage m = lastSent();
  Answer a;
  a.items = m.items;
  if (m.items.size() >= 2) {
    a.reply = decodeCipReply(m.items[1].data);
  }
  return a;
}

Answer forwardOpen(const IoOpen& o, std::uint32_t session = kSession) {
  return send(0x54, o.data(), session);
}

Answer forwardClose(const IoOpen& o, std::uint32_t session = kSession) {
  Bytes d{0x0A, 0x0E};
  appendU16(d, o.serial);
  appendU16(d, o.vendor);
  appendU32(d, o.originatorSerial);
  d.insert(d.end(), {0, 0});
  return send(0x4E, d, session);
}

Bytes failureData(const IoOpen& o) {
  Bytes b;
  appendU16(b, o.serial);
  appendU16(b, o.vendor);
  appendU32(b, o.originatorSerial);
  b.insert(b.end(), {0, 0});
  return b;
}

// An O->T datagram: Sequenced Address item and Connected Data item.
Bytes datagram(std::uint32_t id, std::uint32_t sequence, const Bytes& payload) {
  Bytes b;
  appendU16(b, 2);
  appendU16(b, 0x8002);
  appendU16(b, 8);
  appendU32(b, id);
  appendU32(b, sequence);
  appendU16(b, 0x00B1);
  appendU16(b, static_cast<std::uint16_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Class 1 data: 16-bit sequence count, run/idle header, the words.
Bytes class1(std::uint16_t count, std::uint32_t runIdle, const Bytes& words) {
  Bytes b;
  appendU16(b, count);
  appendU32(b, runIdle);
  b.insert(b.end(), words.begin(), words.end());
  return b;
}

void consume(const Bytes& d, std::uint32_t from = kPeerAddr) {
  eips_io_consume(from, d.data(), static_cast<std::uint32_t>(d.size()));
}

Bytes area(const AssemblyArea& a, std::size_t n) {
  return Bytes(a.data, a.data + n);
}

std::uint32_t remaining(std::uint16_t timer) {
  return EIPS_Timers[timer].remaining;
}

class IoTest : public ::testing::Test {
protected:
  void SetUp() override {
    const AdapterConfigBlock c = twoConnections();
    resetAdapter(&c);
  }
  // Opens `o` and returns the O->T connection ID the adapter chose.
  std::uint32_t open(const IoOpen& o, std::uint32_t session = kSession) {
    const Answer a = forwardOpen(o, session);
    EXPECT_EQ(a.reply.status, 0x00)
        << "extended " << (a.reply.additional.empty() ? 0 : a.reply.additional[0]);
    return a.reply.data.size() >= 4 ? readU32(a.reply.data, 0) : 0;
  }
};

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

}  // namespace

namespace {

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
