#pragma once

// Class 0/1 requests and datagrams as a scanner sends them, and the fixture of the I/O tests:
// the sessions and the send layer faked, the real timer pool driven by hand.

#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpf_test_support.hpp"
#include "runtime/entry.hpp"
#include "runtime/io.hpp"
#include "runtime/timers.hpp"

namespace iotest {

using namespace cpftest;

// Connection 0: produces 4 words (assembly 1), consumes 2 (assembly 2); connection 1: 2 and 2
// (assemblies 5 and 6).
inline AdapterConfigBlock twoConnections() {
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
inline const Bytes kExclusiveOwnerPath{0x20, 0x04, 0x24, 0x64, 0x2C, 0x02, 0x2C, 0x01};

// A class 1 exclusive-owner Forward_Open for connection 0, as a scanner sends it.
struct IoOpen : ForwardOpenFields {
  IoOpen()
      : ForwardOpenFields{0x50000001,
                          0x2001,
                          0x4444,
                          0x7777,
                          3,
                          10000,
                          0x4800 | (2 + 4 + 4),
                          10000,
                          0x4800 | (2 + 8),
                          0x01,  // class 1
                          kExclusiveOwnerPath} {}
};

inline const Bytes kConnectionManager{0x20, 0x06, 0x24, 0x01};

struct Answer {
  CipReply reply;
  std::vector<Item> items;
};

inline Answer send(std::uint8_t service, const Bytes& data, std::uint32_t session = kSession) {
  run(0x006F, rrBody(cip(service, kConnectionManager, data)), session);
  const SentMessage m = lastSent();
  Answer a;
  a.items = m.items;
  if (m.items.size() >= 2) {
    a.reply = decodeCipReply(m.items[1].data);
  }
  return a;
}

inline Answer forwardOpen(const IoOpen& o, std::uint32_t session = kSession) {
  return send(0x54, o.data(), session);
}

inline Answer forwardClose(const IoOpen& o, std::uint32_t session = kSession) {
  Bytes d{0x0A, 0x0E};
  appendU16(d, o.serial);
  appendU16(d, o.vendor);
  appendU32(d, o.originatorSerial);
  d.insert(d.end(), {0, 0});
  return send(0x4E, d, session);
}

inline Bytes failureData(const IoOpen& o) {
  Bytes b;
  appendU16(b, o.serial);
  appendU16(b, o.vendor);
  appendU32(b, o.originatorSerial);
  b.insert(b.end(), {0, 0});
  return b;
}

// An O->T datagram: Sequenced Address item and Connected Data item.
inline Bytes datagram(std::uint32_t id, std::uint32_t sequence, const Bytes& payload) {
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
inline Bytes class1(std::uint16_t count, std::uint32_t runIdle, const Bytes& words) {
  Bytes b;
  appendU16(b, count);
  appendU32(b, runIdle);
  b.insert(b.end(), words.begin(), words.end());
  return b;
}

inline void consume(const Bytes& d, std::uint32_t from = kPeerAddr) {
  eips_io_consume(from, d.data(), static_cast<std::uint32_t>(d.size()));
}

inline Bytes area(const AssemblyArea& a, std::size_t n) {
  return Bytes(a.data, a.data + n);
}

inline std::uint32_t remaining(std::uint16_t timer) {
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

}  // namespace iotest
