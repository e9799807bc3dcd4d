#pragma once

// Connection requests as an originator sends them, and the fixture of the Connection Manager
// tests: the sessions faked, the real timer pool driven by hand.

#include <algorithm>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "runtime/connmgr.hpp"
#include "runtime/cpf_test_support.hpp"
#include "runtime/entry.hpp"
#include "runtime/router.hpp"
#include "runtime/timers.hpp"

namespace cmtest {

using namespace cpftest;

inline constexpr std::uint16_t kRR = 0x006F;
inline constexpr std::uint16_t kUnit = 0x0070;
inline const Bytes kConnectionManager{0x20, 0x06, 0x24, 0x01};
inline const Bytes kMessageRouter{0x20, 0x02, 0x24, 0x01};
inline const Bytes kGetVendor = cip(0x0E, {0x20, 1, 0x24, 1, 0x30, 1});

// A class 3 Forward_Open as a typical originator sends it; tests change what they need.
struct Open : ForwardOpenFields {
  Open()
      : ForwardOpenFields{0x70000001,
                          0x1001,
                          0x3333,
                          0x1337,
                          0,  // x4
                          100000,
                          0x43F4,  // point-to-point, 500 bytes
                          100000,
                          0x43F4,
                          0xA3,  // server, class 3
                          kMessageRouter} {}
};

inline CipReply requestOn(std::uint32_t session, const Bytes& cipMessage) {
  const int before = g_capture.sends;
  run(kRR, rrBody(cipMessage), session);
  EXPECT_EQ(g_capture.sends, before + 1);
  const SentMessage m = lastSent();
  if (m.items.size() < 2) {
    ADD_FAILURE() << "reply with " << m.items.size() << " items";
    return {};
  }
  return decodeCipReply(m.items[1].data);
}

inline CipReply forwardOpen(const Open& o, std::uint32_t session = kSession) {
  return requestOn(session, cip(0x54, kConnectionManager, o.data()));
}

inline Bytes closeData(std::uint16_t serial, std::uint16_t vendor, std::uint32_t originatorSerial) {
  Bytes d{0x0A, 0x0E};
  appendU16(d, serial);
  appendU16(d, vendor);
  appendU32(d, originatorSerial);
  d.insert(d.end(), {2, 0, 0x20, 0x02, 0x24, 0x01});
  return d;
}

inline CipReply forwardClose(const Open& o, std::uint32_t session = kSession) {
  return requestOn(
      session, cip(0x4E, kConnectionManager, closeData(o.serial, o.vendor, o.originatorSerial)));
}

inline Bytes triad(const Open& o) {
  Bytes b;
  appendU16(b, o.serial);
  appendU16(b, o.vendor);
  appendU32(b, o.originatorSerial);
  return b;
}

inline Bytes failureData(const Open& o) {
  Bytes b = triad(o);
  b.insert(b.end(), {0, 0});
  return b;
}

// A SendUnitData on connection `id`; the reply's items, or nothing when none was sent.
inline std::optional<SentMessage> unitData(std::uint32_t id, std::uint16_t sequence,
                                           const Bytes& cipMessage,
                                           std::uint32_t session = kSession) {
  Bytes address;
  appendU32(address, id);
  Bytes data;
  appendU16(data, sequence);
  data.insert(data.end(), cipMessage.begin(), cipMessage.end());
  const int before = g_capture.sends;
  run(kUnit, cpfBody({{0x00A1, address}, {0x00B1, data}}), session);
  if (g_capture.sends == before) {
    return std::nullopt;
  }
  return lastSent();
}

inline int connectionsInUse() {
  return static_cast<int>(std::count_if(std::begin(eips_class3Connections),
                                        std::end(eips_class3Connections),
                                        [](const ConnectionRecord& r) { return r.inUse != 0; }));
}

class ConnMgrTest : public ::testing::Test {
protected:
  void SetUp() override { resetAdapter(); }
};

}  // namespace cmtest
