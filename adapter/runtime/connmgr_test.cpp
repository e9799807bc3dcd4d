// The Connection Manager through the CPF layer and the router: class 3 Forward_Open and its
// admission, the target table, Forward_Close and the watchdog.
#include <utility>

#include "objects/identity.hpp"
#include "runtime/connmgr_test_support.hpp"

using namespace cmtest;

namespace {

TEST_F(ConnMgrTest, ForwardOpenOpensAClass3Connection) {
  connectionTimedOut = 1;
  const Open o;
  const CipReply r = forwardOpen(o);
  EXPECT_EQ(r.service, 0xD4);
  ASSERT_EQ(r.status, 0x00);
  ASSERT_EQ(r.data.size(), 26u);
  const std::uint32_t o2tId = readU32(r.data, 0);
  EXPECT_EQ(o2tId & 0xFFFF, 1u) << "first ID after the drawn base";
  EXPECT_EQ(readU32(r.data, 4), o.t2oId);
  EXPECT_EQ(Bytes(r.data.begin() + 8, r.data.begin() + 16), triad(o));
  EXPECT_EQ(readU32(r.data, 16), o.o2tRpi) << "O->T API";
  EXPECT_EQ(readU32(r.data, 20), o.t2oRpi) << "T->O API";
  EXPECT_EQ(readU16(r.data, 24), 0);
  EXPECT_EQ(connectionTimedOut, 0);

  EncapSession& s = fakeSession(0);
  EXPECT_EQ(s.refCount, 2);
  ASSERT_NE(s.class3[0], nullptr);
  EXPECT_EQ(s.class3[0]->o2tId, o2tId);
  EXPECT_EQ(s.class3[0]->sessionHandle, kSession);
  EXPECT_EQ(s.class3[1], nullptr);
  EXPECT_TRUE(eips_class3_anyInUse());

  // IDs follow one another; the same address gives the same base after a restart.
  Open second;
  second.serial = 0x1002;
  EXPECT_EQ(readU32(forwardOpen(second).data, 0), o2tId + 1);
  resetAdapter();
  EXPECT_EQ(readU32(forwardOpen(o).data, 0), o2tId);
}

TEST_F(ConnMgrTest, PortSegmentAndMatchingKeyAreAccepted) {
  Open o;
  // The route an originator puts before the Message Router, and a key of our own identity.
  o.path = {0x01, 0x00, 0x34, 0x04, 0x34, 0x12, 12,   0,
            0xF9, 0x03, 0x82, 10,   0x20, 0x02, 0x24, 0x01};
  EXPECT_EQ(forwardOpen(o).status, 0x00);
}

struct AdmissionCase {
  const char* name;
  void (*change)(Open&);
  std::uint16_t extended;
};

// Each case also breaks a later check, so a check out of order shows.
TEST_F(ConnMgrTest, Class3AdmissionRefusalsInCheckOrder) {
  const AdmissionCase cases[] = {
      {"client transport, null T->O type",
       [](Open& o) {
         o.transport = 0x23;
         o.t2oParams = 0x03F4;
       },
       0x0103},
      {"class 2", [](Open& o) { o.transport = 0x82; }, 0x0103},
      {"T->O multicast, no path",
       [](Open& o) {
         o.t2oParams = 0x23F4;
         o.path = {};
       },
       0x0108},
      {"O->T null", [](Open& o) { o.o2tParams = 0x03F4; }, 0x0108},
      {"no path, multiplier 8",
       [](Open& o) {
         o.path = {};
         o.multiplier = 8;
       },
       0x0315},
      {"Message Router instance 2",
       [](Open& o) {
         o.path = {0x20, 0x02, 0x24, 0x02};
       },
       0x0315},
      {"Identity",
       [](Open& o) {
         o.path = {0x20, 0x01, 0x24, 0x01};
       },
       0x0315},
      {"class only",
       [](Open& o) {
         o.path = {0x20, 0x02};
       },
       0x0315},
      {"16-bit class cut short",
       [](Open& o) {
         o.path = {0x24, 0x01, 0x21, 0};
       },
       0x0315},
      {"instance first",
       [](Open& o) {
         o.path = {0x24, 0x01, 0x20, 0x02};
       },
       0x0315},
      {"two instances", [](Open& o) { o.path = {0x20, 0x02, 0x24, 0x01, 0x24, 0x01}; }, 0x0315},
      {"class after instance", [](Open& o) { o.path = {0x20, 0x02, 0x24, 0x01, 0x20, 0x02}; },
       0x0315},
      {"connection point", [](Open& o) { o.path = {0x20, 0x02, 0x24, 0x01, 0x2C, 0x01}; }, 0x0315},
      {"key cut short", [](Open& o) { o.path = {0x20, 0x02, 0x24, 0x01, 0x34, 0x04, 0, 0}; },
       0x0315},
      {"key format 5",
       [](Open& o) { o.path = {0x34, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x02, 0x24, 0x01}; },
       0x0315},
      {"key vendor, wrong instance",
       [](Open& o) { o.path = {0x34, 0x04, 0x35, 0x12, 0, 0, 0, 0, 0, 0, 0x20, 0x02, 0x24, 0x02}; },
       0x0114},
      {"key product code before device type",
       [](Open& o) {
         o.path = {0x34, 0x04, 0, 0, 13, 0, 0xFA, 0x03, 0, 0, 0x20, 0x02, 0x24, 0x01};
       },
       0x0114},
      {"key device type",
       [](Open& o) { o.path = {0x34, 0x04, 0, 0, 13, 0, 0, 0, 0, 0, 0x20, 0x02, 0x24, 0x01}; },
       0x0115},
      {"key major revision",
       [](Open& o) { o.path = {0x34, 0x04, 0, 0, 0, 0, 0, 0, 3, 0, 0x20, 0x02, 0x24, 0x01}; },
       0x0116},
      {"multiplier 8", [](Open& o) { o.multiplier = 8; }, 0x0111},
      {"O->T RPI 0", [](Open& o) { o.o2tRpi = 0; }, 0x0111},
  };
  for (const AdmissionCase& c : cases) {
    SCOPED_TRACE(c.name);
    resetAdapter();
    Open o;
    c.change(o);
    const CipReply r = forwardOpen(o);
    EXPECT_EQ(r.status, 0x01);
    EXPECT_EQ(r.additional, std::vector<std::uint16_t>{c.extended});
    EXPECT_EQ(r.data, failureData(o));
    // Nothing is left behind: no record, no slot, no extra session reference.
    EXPECT_EQ(connectionsInUse(), 0);
    EXPECT_EQ(fakeSession(0).refCount, 1);
    EXPECT_EQ(fakeSession(0).class3[0], nullptr);
    EXPECT_EQ(g_capture.sessionCloses, 0);
  }
}

TEST_F(ConnMgrTest, BadLengthsAndPathsAreAnsweredWithoutConnectionData) {
  Open longer;
  longer.pathSizeDelta = -1;
  Open shorter;
  shorter.pathSizeDelta = 1;
  Bytes fixedOnly = Open{}.data();
  fixedOnly.resize(35);
  struct Case {
    const char* name;
    Bytes message;
    std::uint8_t status;
    std::vector<std::uint16_t> additional;
  } cases[] = {
      {"data beyond the path", cip(0x54, kConnectionManager, longer.data()), 0x15, {}},
      {"path runs past the data", cip(0x54, kConnectionManager, shorter.data()), 0x13, {}},
      {"shorter than the fixed part", cip(0x54, kConnectionManager, fixedOnly), 0x13, {}},
      {"Forward_Close shorter than the triad",
       cip(0x4E, kConnectionManager, {0x0A, 0x0E, 1, 0, 2, 0, 3, 0, 0}),
       0x13,
       {}},
      {"Forward_Open with an attribute",
       cip(0x54, {0x20, 6, 0x24, 1, 0x30, 1}, Open{}.data()),
       0x05,
       {}},
      {"Forward_Open to the Identity", cip(0x54, {0x20, 1, 0x24, 1}, Open{}.data()), 0x08, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CipReply r = requestOn(kSession, c.message);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.additional, c.additional);
    EXPECT_TRUE(r.data.empty());
  }
  EXPECT_EQ(connectionsInUse(), 0);
}

// The router sends only class 6 instance 1 here; the handlers check their own path as well.
TEST_F(ConnMgrTest, HandlersCheckTheTargetTable) {
  struct Case {
    Bytes path;
    std::uint8_t status;
    std::vector<std::uint16_t> additional;
  } cases[] = {
      {{0x20, 0x02, 0x24, 0x01}, 0x08, {}},            // in the table, not allowed
      {{0x20, 0x06, 0x24, 0x02}, 0x05, {}},            // not in the table
      {{0x20, 0x06}, 0x05, {}},                        // instance 0
      {{0x20, 0x06, 0x24, 0x01, 0x91, 0}, 0x04, {0}},  // not a logical segment
  };
  for (const Case& c : cases) {
    for (const ServiceHandler handler : {eips_conn_forwardOpen, eips_conn_forwardClose}) {
      CpfContext& ctx = eips_cpfContext;
      *ctx.request = CipRequest{};
      ctx.request->pathSize = static_cast<std::uint8_t>(c.path.size() / 2);
      std::copy(c.path.begin(), c.path.end(), ctx.request->path);
      *ctx.response = CipResponse{};
      handler(&ctx, 0);
      EXPECT_EQ(ctx.response->generalStatus, c.status);
      EXPECT_EQ(ctx.response->additionalSize, c.additional.size());
    }
  }
}

TEST_F(ConnMgrTest, ForwardOpenWithoutItsSessionIsRefused) {
  const Open o;
  const CipReply r = forwardOpen(o, /*session=*/0x999);
  EXPECT_EQ(r.status, 0x01);
  EXPECT_EQ(r.additional, std::vector<std::uint16_t>{0x0113});
  EXPECT_EQ(r.data, failureData(o));
  EXPECT_EQ(connectionsInUse(), 0);
}

TEST_F(ConnMgrTest, TwoConnectionsPerSessionFiveInAll) {
  auto openOn = [](int session, std::uint16_t serial) {
    Open o;
    o.serial = serial;
    return forwardOpen(o, kSession + session);
  };
  EXPECT_EQ(openOn(0, 1).status, 0x00);
  EXPECT_EQ(openOn(0, 2).status, 0x00);
  CipReply third = openOn(0, 3);
  EXPECT_EQ(third.status, 0x01);
  EXPECT_EQ(third.additional, std::vector<std::uint16_t>{0x0113});
  EXPECT_EQ(fakeSession(0).refCount, 3);

  EXPECT_EQ(openOn(1, 4).status, 0x00);
  EXPECT_EQ(openOn(1, 5).status, 0x00);
  EXPECT_EQ(openOn(2, 6).status, 0x00);
  CipReply sixth = openOn(3, 7);
  EXPECT_EQ(sixth.status, 0x01);
  EXPECT_EQ(sixth.additional, std::vector<std::uint16_t>{0x0113});
  EXPECT_EQ(fakeSession(3).refCount, 1);
  EXPECT_EQ(fakeSession(3).class3[0], nullptr);

  // A closed one makes room again, on any session.
  Open first;
  first.serial = 1;
  EXPECT_EQ(forwardClose(first).status, 0x00);
  EXPECT_EQ(openOn(3, 7).status, 0x00);
  EXPECT_EQ(connectionsInUse(), 5);
}

TEST_F(ConnMgrTest, SameTriadOnTheSameSession) {
  const Open o;
  const std::uint32_t firstId = readU32(forwardOpen(o).data, 0);

  struct Case {
    const char* name;
    void (*change)(Open&);
    std::uint16_t extended;
  } refusals[] = {
      {"real connection types", [](Open&) {}, 0x0100},
      {"null O->T only", [](Open& o) { o.o2tParams = 0x03F4; }, 0x0100},
      {"null, other transport",
       [](Open& o) {
         o.o2tParams = o.t2oParams = 0x0000;
         o.transport = 0x83;
         o.path = {};
       },
       0x0103},
      {"null, with a path", [](Open& o) { o.o2tParams = o.t2oParams = 0x0000; }, 0x0315},
      {"null, multiplier 8",
       [](Open& o) {
         o.o2tParams = o.t2oParams = 0x0000;
         o.path = {};
         o.multiplier = 8;
       },
       0x0111},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    Open again;
    c.change(again);
    const CipReply r = forwardOpen(again);
    EXPECT_EQ(r.status, 0x01);
    EXPECT_EQ(r.additional, std::vector<std::uint16_t>{c.extended});
    EXPECT_EQ(r.data, failureData(again));
  }
  EXPECT_EQ(connectionsInUse(), 1);
  EXPECT_EQ(fakeSession(0).refCount, 2);

  // A null Forward_Open with the same transport and no path changes the timing in place.
  Open retime;
  retime.o2tParams = retime.t2oParams = 0x0000;
  retime.path = {};
  retime.o2tRpi = 200000;
  retime.t2oRpi = 300000;
  retime.multiplier = 1;  // x8
  retime.t2oId = 0x70000002;
  const CipReply r = forwardOpen(retime);
  ASSERT_EQ(r.status, 0x00);
  EXPECT_NE(readU32(r.data, 0), firstId) << "a new O->T ID";
  EXPECT_EQ(readU32(r.data, 4), retime.t2oId);
  EXPECT_EQ(readU32(r.data, 16), 200000u);
  EXPECT_EQ(readU32(r.data, 20), 300000u);
  ASSERT_EQ(connectionsInUse(), 1);
  EXPECT_EQ(fakeSession(0).refCount, 2);
  const ConnectionRecord& c = *fakeSession(0).class3[0];
  EXPECT_EQ(c.o2tId, readU32(r.data, 0));
  EXPECT_EQ(c.o2tApi, 200000u);
  EXPECT_EQ(EIPS_Timers[c.timers.watchdog].reload, 1600000u);
  EXPECT_EQ(EIPS_Timers[c.timers.watchdog].remaining, 10000000u);

  // The same triad on another session is another connection.
  EXPECT_EQ(forwardOpen(o, kSession + 1).status, 0x00);
  EXPECT_EQ(connectionsInUse(), 2);
}

TEST_F(ConnMgrTest, ForwardCloseByTriadFromAnySession) {
  Open a;
  Open b;
  b.serial = 0x2002;
  ASSERT_EQ(forwardOpen(a).status, 0x00);
  ASSERT_EQ(forwardOpen(b).status, 0x00);
  ConnectionRecord* recordB = fakeSession(0).class3[1];

  // Closed by another session: the opening session loses its reference and slot.
  const CipReply r = forwardClose(b, kSession + 1);
  EXPECT_EQ(r.status, 0x00);
  EXPECT_EQ(r.data, failureData(b)) << "triad, application reply size 0, reserved";
  EXPECT_EQ(fakeSession(0).class3[1], nullptr);
  EXPECT_NE(fakeSession(0).class3[0], nullptr);
  EXPECT_EQ(fakeSession(0).refCount, 2);
  EXPECT_EQ(recordB->inUse, 0);
  EXPECT_FALSE(eips_timer_isActive(recordB->timers.watchdog));

  // Unknown triad (the one just closed, or a differing vendor): 0x0107 with the triad.
  Open otherVendor = a;
  otherVendor.vendor = 0x3334;
  for (const Open& unknown : {b, otherVendor}) {
    const CipReply u = forwardClose(unknown);
    EXPECT_EQ(u.status, 0x01);
    EXPECT_EQ(u.additional, std::vector<std::uint16_t>{0x0107});
    EXPECT_EQ(u.data, failureData(unknown));
  }

  // A connection whose session is gone cannot be closed by triad.
  fakeSession(0).handle = 0;
  const CipReply gone = forwardClose(a, kSession + 1);
  EXPECT_EQ(gone.additional, std::vector<std::uint16_t>{0x0107});
}

TEST_F(ConnMgrTest, LastReferenceClosesTheSession) {
  ASSERT_EQ(forwardOpen(Open{}).status, 0x00);
  // The session's own reference went with its inactivity timer; the connection holds the last.
  fakeSession(0).refCount = 1;
  EXPECT_EQ(forwardClose(Open{}).status, 0x00);
  EXPECT_EQ(g_capture.sessionCloses, 1);
}

TEST_F(ConnMgrTest, WatchdogFirstExpiryAtLeastTenSecondsThenApiTimesMultiplier) {
  // RPI 100 ms, multiplier x4: 10 s for the first request, then 400 ms after each.
  const Open o;
  const std::uint32_t id = readU32(forwardOpen(o).data, 0);
  eips_timer_tick(9999999);
  ASSERT_TRUE(unitData(id, 1, kGetVendor).has_value());
  eips_timer_tick(399999);
  ASSERT_TRUE(unitData(id, 2, kGetVendor).has_value());
  eips_timer_tick(399999);
  EXPECT_EQ(connectionsInUse(), 1);
  eips_timer_tick(1);
  EXPECT_EQ(connectionsInUse(), 0);
  EXPECT_EQ(fakeSession(0).class3[0], nullptr);
  EXPECT_EQ(fakeSession(0).refCount, 1);
  EXPECT_FALSE(unitData(id, 3, kGetVendor).has_value());

  // Never used: closed exactly 10 s after the Forward_Open. A long API keeps its own length.
  ASSERT_EQ(forwardOpen(o).status, 0x00);
  eips_timer_tick(9999999);
  EXPECT_EQ(connectionsInUse(), 1);
  eips_timer_tick(1);
  EXPECT_EQ(connectionsInUse(), 0);
  Open slow;
  slow.o2tRpi = 4000000;  // 4 s x 4
  ASSERT_EQ(forwardOpen(slow).status, 0x00);
  eips_timer_tick(15999999);
  EXPECT_EQ(connectionsInUse(), 1);
  eips_timer_tick(1);
  EXPECT_EQ(connectionsInUse(), 0);
  EXPECT_EQ(connectionTimedOut, 0) << "a class 3 timeout is not an I/O timeout";
}

// Class 3 takes any RPI but an O->T 0, on a new connection and on a null Forward_Open that
// retimes one; whatever the RPI, the watchdog stays within the timer pool.
TEST_F(ConnMgrTest, Class3RpiKeepsTheWatchdogWithinThePool) {
  const struct {
    std::uint32_t rpi;
    bool admitted;
  } cases[] = {{0, false},          {1, true},          {kRpiMaxUs, true}, {kRpiMaxUs + 1, true},
               {0x80000000u, true}, {0xFFFFFFFFu, true}};
  for (const auto& c : cases) {
    for (const bool t2o : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.rpi << (t2o ? " T->O" : " O->T"));
      const bool admitted = c.admitted || t2o;  // only the O->T RPI times the connection
      resetAdapter();
      Open o;
      o.multiplier = 7;  // x512, the longest watchdog
      (t2o ? o.t2oRpi : o.o2tRpi) = c.rpi;
      const CipReply r = forwardOpen(o);
      if (!admitted) {
        EXPECT_EQ(r.additional, std::vector<std::uint16_t>{0x0111});
        EXPECT_EQ(r.data, failureData(o));
        EXPECT_EQ(connectionsInUse(), 0);
        EXPECT_EQ(fakeSession(0).refCount, 1);
        ASSERT_EQ(forwardOpen(Open{}).status, 0x00);
      } else {
        ASSERT_EQ(r.status, 0x00);
      }
      Open retime;
      retime.o2tParams = retime.t2oParams = 0x0000;
      retime.path = {};
      retime.multiplier = 7;
      (t2o ? retime.t2oRpi : retime.o2tRpi) = c.rpi;
      const CipReply again = forwardOpen(retime);
      EXPECT_EQ(again.status, admitted ? 0x00 : 0x01);
      const EipsTimer& w = EIPS_Timers[fakeSession(0).class3[0]->timers.watchdog];
      EXPECT_LT(w.reload, 0x80000000u);
      EXPECT_LT(w.remaining, 0x80000000u);
      if (admitted && !t2o && c.rpi == kRpiMaxUs) {
        EXPECT_EQ(w.reload, c.rpi * 512) << "the longest I/O watchdog fits, not held";
      }
    }
  }
  // The period itself saturates for any product (10 s x 512 would wrap to about 825 ms).
  EXPECT_EQ(eips_conn_watchdogPeriod(10000000, 7), 0x7FFFFFFFu);
}

// A Large Forward_Open of `o`: its network connection parameters 32-bit.
Bytes largeOpenData(const Open& o, std::uint32_t o2tParams, std::uint32_t t2oParams) {
  Bytes d = o.data();
  Bytes large(d.begin(), d.begin() + 26);
  appendU32(large, o2tParams);
  appendU32(large, o.t2oRpi);
  appendU32(large, t2oParams);
  large.insert(large.end(), d.begin() + 34, d.end());
  return large;
}

TEST_F(ConnMgrTest, LargeForwardOpenTakesConnectionsUpToTheLargestMessage) {
  // Point-to-point, variable, low priority: 0x4200 in the high half; the size in the low one.
  constexpr std::uint32_t kPointToPoint = 0x42000000;
  const Open o;
  CipReply r = requestOn(
      kSession,
      cip(0x5B, kConnectionManager, largeOpenData(o, kPointToPoint | 1416, kPointToPoint | 1416)));
  EXPECT_EQ(r.service, 0xDB);
  ASSERT_EQ(r.status, 0x00);
  ASSERT_EQ(r.data.size(), 26u);
  EXPECT_EQ(Bytes(r.data.begin() + 8, r.data.begin() + 16), triad(o));
  ASSERT_NE(fakeSession(0).class3[0], nullptr);
  EXPECT_EQ(fakeSession(0).class3[0]->t2oSize, 1416);
  EXPECT_EQ(forwardClose(o).status, 0x00) << "Forward_Close closes it like any other";
  EXPECT_EQ(connectionsInUse(), 0);

  // One byte more in either direction: refused with the largest size taken.
  for (const auto& [o2t, t2o] : {std::pair{1417u, 1416u}, std::pair{1416u, 1417u}}) {
    r = requestOn(kSession, cip(0x5B, kConnectionManager,
                                largeOpenData(o, kPointToPoint | o2t, kPointToPoint | t2o)));
    EXPECT_EQ(r.status, 0x01);
    EXPECT_EQ(r.additional, (std::vector<std::uint16_t>{0x0109, 1416}));
    EXPECT_EQ(r.data, failureData(o));
  }
  // The type bits are read from the high half: a multicast T->O is refused as it would be in
  // 16 bits.
  r = requestOn(kSession, cip(0x5B, kConnectionManager,
                              largeOpenData(o, kPointToPoint | 500, 0x22000000 | 500)));
  EXPECT_EQ(r.additional, std::vector<std::uint16_t>{0x0108});
  // A request one byte short of its path, and a Large Forward_Open over a connection.
  Bytes shortData = largeOpenData(o, kPointToPoint | 500, kPointToPoint | 500);
  shortData.pop_back();
  EXPECT_EQ(requestOn(kSession, cip(0x5B, kConnectionManager, shortData)).status, 0x13);
  EXPECT_EQ(connectionsInUse(), 0);
}

TEST_F(ConnMgrTest, PacketOnAConnectionFitsItsSizeAndRepeatsAreReplayed) {
  // Two packed reads of the vendor ID answer 24 bytes with the sequence count (2), the reply
  // header (4), the count and offsets (6) and two replies of 6: a T->O size of 24 takes them,
  // 23 does not.
  const Bytes packetOfTwo = cip(
      0x0A, kMessageRouter,
      {2, 0, 6, 0, 14, 0, 0x0E, 3, 0x20, 1, 0x24, 1, 0x30, 1, 0x0E, 3, 0x20, 1, 0x24, 1, 0x30, 1});
  for (const std::uint16_t size : {24, 23}) {
    SCOPED_TRACE(size);
    resetAdapter();
    Open o;
    o.t2oParams = static_cast<std::uint16_t>(0x4200 | size);
    const std::uint32_t id = readU32(forwardOpen(o).data, 0);
    const auto m = unitData(id, 7, packetOfTwo);
    ASSERT_TRUE(m.has_value());
    const Bytes& item = m->items.at(1).data;
    const CipReply r = decodeCipReply(Bytes(item.begin() + 2, item.end()));
    EXPECT_EQ(r.status, size == 24 ? 0x00 : 0x11);
    EXPECT_EQ(item.size(), size == 24 ? 24u : 6u);
    // A repeat of the sequence count is answered with the kept reply.
    const auto again = unitData(id, 7, packetOfTwo);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->items.at(1).data, item);
  }
}

}  // namespace
