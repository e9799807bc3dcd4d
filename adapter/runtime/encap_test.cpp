// The encapsulation layer against a fake socket layer that records what is sent and closed.
#include "runtime/encap.hpp"

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "objects/identity.hpp"
#include "runtime/cpf.hpp"
#include "runtime/timers.hpp"

using Bytes = std::vector<std::uint8_t>;

namespace {

struct Sent {
  std::int32_t fd;  // -1 for UDP
  std::uint32_t addr;
  std::uint16_t port;
  Bytes data;
};
std::vector<Sent> sent;
std::set<std::int32_t> closed;
std::set<std::int32_t> closingAfterPass;
std::vector<Bytes> cpfBodies;

}  // namespace

// ---- Fakes of the socket layer, the router and the Identity object ----

int local_sendTcp(std::int32_t fd, const std::uint8_t* data, std::uint32_t len) {
  sent.push_back({fd, 0, 0, Bytes(data, data + len)});
  return static_cast<int>(len);
}
std::int16_t local_sendUdp(std::uint32_t addr, std::uint16_t port, const std::uint8_t* data,
                           std::uint32_t len) {
  sent.push_back({-1, addr, port, Bytes(data, data + len)});
  return static_cast<std::int16_t>(len);
}
void local_closeSocket(std::int32_t fd) {
  closed.insert(fd);
  eips_session_close(fd);
}
std::uint32_t local_peerAddress(std::int32_t) {
  return 0x7F000001;
}
// The socket layer closes these at the end of the pass; endPass() does it here.
void local_closeAfterPass(std::int32_t fd) {
  closingAfterPass.insert(fd);
}
bool local_isOpen(std::int32_t fd) {
  return closed.count(fd) == 0;
}
std::uint32_t local_localAddress() {
  return 0xC0A80105;
}  // 192.168.1.5
void eips_cpf_process(const EncapHeader* hdr, const std::uint8_t* data, const PeerContext*) {
  cpfBodies.emplace_back(data, data + hdr->length);
}
std::uint16_t eips_identity_status() {
  return 0x0031;
}
AdapterIdentity g_IDObj;
std::uint16_t g_ProductNameLen;

namespace {

constexpr std::uint8_t kContext[8] = {'c', 't', 'x', '-', '1', '2', '3', '4'};

Bytes message(std::uint16_t command, const Bytes& body = {}, std::uint32_t session = 0,
              std::uint32_t status = 0, std::uint32_t options = 0, int length = -1) {
  const auto len = static_cast<std::uint16_t>(length < 0 ? body.size() : length);
  Bytes m = {std::uint8_t(command), std::uint8_t(command >> 8), std::uint8_t(len),
             std::uint8_t(len >> 8)};
  for (std::uint32_t v : {session, status}) {
    for (int i = 0; i < 32; i += 8) {
      m.push_back(std::uint8_t(v >> i));
    }
  }
  m.insert(m.end(), kContext, kContext + 8);
  for (int i = 0; i < 32; i += 8) {
    m.push_back(std::uint8_t(options >> i));
  }
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::uint16_t u16(const Bytes& b, size_t at) {
  return std::uint16_t(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}
std::uint32_t statusOf(const Sent& s) {
  return u32(s.data, 8);
}

const Bytes kRegisterBody = {1, 0, 0, 0};
const Bytes kRrBody = {0, 0, 0, 0, 10, 0, 2, 0, 0, 0, 0, 0, 0xB2, 0, 0, 0};

class Encap : public ::testing::Test {
protected:
  void SetUp() override {
    sent.clear();
    closed.clear();
    closingAfterPass.clear();
    cpfBodies.clear();
    eips_timer_init();
    eips_session_init();
    g_IDObj = AdapterIdentity{0x1234, 12, 1017, 2, 10, 0x22334455, "Velmora ZRM58 Module"};
    g_ProductNameLen = 20;
  }

  // Feeds `data` as a TCP receive buffer of connection `fd`; returns what stays buffered.
  Bytes tcp(const Bytes& data, std::int32_t fd = 5) {
    Bytes buf = data;
    const PeerContext peer{kTransportTcp, fd, 0, 0};
    const std::uint32_t left =
        eips_encap_process(&peer, buf.data(), static_cast<std::uint32_t>(buf.size()));
    EXPECT_LE(left, buf.size());
    buf.resize(left);
    return buf;
  }

  static void endPass() {
    for (std::int32_t fd : closingAfterPass) {
      local_closeSocket(fd);
    }
    closingAfterPass.clear();
  }

  void udp(Bytes data) {
    const PeerContext peer{kTransportUdp, -1, 0x0A000002, 0xD204};
    EXPECT_EQ(eips_encap_process(&peer, data.data(), static_cast<std::uint32_t>(data.size())), 0u);
  }

  std::uint32_t registerOn(std::int32_t fd) {
    sent.clear();
    tcp(message(kEncapRegisterSession, kRegisterBody), fd);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(statusOf(sent.at(0)), 0u);
    return u32(sent.at(0).data, 4);
  }
};

TEST_F(Encap, DiscoveryRepliesByteForByteOnBothTransports) {
  const Bytes identity = {
      0x01, 0x00, 0x0C, 0x00, 54,   0x00,                          // count, type, length
      0x01, 0x00, 0x00, 0x02, 0xAF, 0x12, 0xC0, 0xA8, 0x01, 0x05,  // version, BE sockaddr
      0,    0,    0,    0,    0,    0,    0,    0,                 // sin_zero
      0x34, 0x12, 0x0C, 0x00, 0xF9, 0x03, 0x02, 0x0A,              // vendor, type, code, revision
      0x31, 0x00, 0x55, 0x44, 0x33, 0x22, 20};                     // status, serial, name length
  Bytes expectIdentity = identity;
  for (char c : std::string("Velmora ZRM58 Module")) {
    expectIdentity.push_back(std::uint8_t(c));
  }
  expectIdentity.push_back(0xFF);
  const Bytes services = {1,   0,   0x00, 0x01, 20,  0,   1,   0,   0x20, 0x01, 'C', 'o', 'm',
                          'm', 'u', 'n',  'i',  'c', 'a', 't', 'i', 'o',  'n',  's', ' ', 0};
  struct Case {
    std::uint16_t command;
    Bytes body;
  } cases[] = {{kEncapListIdentity, expectIdentity},
               {kEncapListServices, services},
               {kEncapListInterfaces, {0, 0}}};
  for (bool overUdp : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "command " << c.command << " udp " << overUdp);
      sent.clear();
      const Bytes request = message(c.command, {}, 77, 0, 9);
      overUdp ? udp(request) : (void)tcp(request);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].data, message(c.command, c.body, 77, 0, 9));
      EXPECT_EQ(sent[0].fd, overUdp ? -1 : 5);
      if (overUdp) {
        EXPECT_EQ(sent[0].addr, 0x0A000002u);
        EXPECT_EQ(sent[0].port, 0xD204);
      }
      // With data the request is refused with a bare header.
      sent.clear();
      const Bytes withData = message(c.command, {1, 2}, 77);
      overUdp ? udp(withData) : (void)tcp(withData);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].data, message(c.command, {}, 77, kEncapStatusBadLength));
    }
  }
}

TEST_F(Encap, UdpRefusesSessionCommandsAndDropsMalformedDatagrams) {
  for (std::uint16_t command : {kEncapNop, kEncapRegisterSession, kEncapUnRegisterSession,
                                kEncapSendRRData, kEncapSendUnitData, std::uint16_t{0x1234}}) {
    sent.clear();
    udp(message(command, kRegisterBody));
    ASSERT_EQ(sent.size(), 1u) << command;
    EXPECT_EQ(statusOf(sent[0]), kEncapStatusUnsupported);
    EXPECT_EQ(u16(sent[0].data, 2), 0u);
  }
  sent.clear();
  udp(message(kEncapListIdentity) + Bytes{0});           // longer than declared
  udp(message(kEncapListIdentity, {}, 0, 0, 0, 4));      // shorter than declared
  udp(message(kEncapListIdentity, {}, 0, 1));            // non-zero status
  udp(message(kEncapListIdentity, {}, 0, 0, 0, 65512));  // over-long
  const Bytes whole = message(kEncapListIdentity);
  udp(Bytes(whole.begin(), whole.end() - 1));                      // truncated header
  udp(message(kEncapListIdentity) + message(kEncapListServices));  // one message per datagram
  EXPECT_TRUE(sent.empty());
}

TEST_F(Encap, TcpFramingKeepsOnlyTheIncompleteTail) {
  // Two messages in one receive: two replies, in order, nothing left.
  EXPECT_TRUE(tcp(message(kEncapListServices) + message(kEncapListInterfaces)).empty());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(u16(sent[0].data, 0), kEncapListServices);
  EXPECT_EQ(u16(sent[1].data, 0), kEncapListInterfaces);

  // A split message waits for its last byte; a truncated header waits too.
  sent.clear();
  const Bytes whole = message(kEncapRegisterSession, kRegisterBody);
  const Bytes head(whole.begin(), whole.begin() + 10);
  EXPECT_EQ(tcp(head), head);
  const Bytes most(whole.begin(), whole.end() - 1);
  EXPECT_EQ(tcp(message(kEncapListInterfaces) + most), most);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(tcp(whole).empty());
  EXPECT_EQ(sent.size(), 2u);

  // A non-zero status is consumed silently; the message after it is still handled.
  sent.clear();
  EXPECT_TRUE(tcp(message(kEncapListIdentity, {}, 0, 4) + message(kEncapListServices)).empty());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(u16(sent[0].data, 0), kEncapListServices);

  // Unknown command: bare header with status 1.
  sent.clear();
  tcp(message(0x00CC));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(statusOf(sent[0]), kEncapStatusUnsupported);
}

TEST_F(Encap, NopAndOverLongMessagesAreSwallowedAsTheyArrive) {
  // A NOP of 1000 bytes arriving as 300 + 700, then a request behind it.
  Bytes left = tcp(message(kEncapNop, Bytes(300, 0xEE), 0, 0, 0, 1000));
  ASSERT_EQ(left.size(), 24u);
  EXPECT_EQ(u16(left, 0), kEncapNop);
  EXPECT_EQ(u16(left, 2), 700);
  left = tcp(left + Bytes(500, 0xEE));
  EXPECT_EQ(u16(left, 2), 200);
  EXPECT_TRUE(tcp(left + Bytes(200, 0xEE) + message(kEncapListServices)).empty());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(u16(sent[0].data, 0), kEncapListServices);

  // An over-long message gets no reply; its tail is swallowed like a NOP body.
  sent.clear();
  left = tcp(message(kEncapSendRRData, Bytes(100, 1), 0, 0, 0, 65535));
  ASSERT_EQ(left.size(), 24u);
  EXPECT_EQ(u16(left, 0), kEncapNop);
  EXPECT_EQ(u16(left, 2), 65435);
  EXPECT_TRUE(sent.empty());

  // What cannot ever fit the buffer: a non-NOP needing more than its room.
  EXPECT_FALSE(eips_encap_fits(message(kEncapSendRRData, {}, 0, 0, 0, 577).data(), 24, 600));
  EXPECT_TRUE(eips_encap_fits(message(kEncapSendRRData, {}, 0, 0, 0, 576).data(), 24, 600));
  EXPECT_TRUE(eips_encap_fits(message(kEncapNop, {}, 0, 0, 0, 5000).data(), 24, 600));
}

TEST_F(Encap, RegisterSessionChecksAndHandles) {
  EXPECT_EQ(registerOn(10), 1u);
  EXPECT_EQ(registerOn(11), 2u);
  // Again on the same connection: refused, the first session stays.
  sent.clear();
  tcp(message(kEncapRegisterSession, kRegisterBody), 10);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(statusOf(sent[0]), kEncapStatusNoResources);
  EXPECT_EQ(eips_session_findByHandle(1)->fd, 10);
  EXPECT_EQ(eips_session_findByHandle(0), nullptr);
  // The reply echoes the body and carries the request's context.
  EXPECT_EQ(registerOn(12), 3u);

  struct Case {
    Bytes body;
    std::uint32_t options;
    int status;  // -1: no reply
  } cases[] = {{{1, 0, 0, 0, 0}, 0, int(kEncapStatusBadLength)},
               {{2, 0, 0, 0}, 0, int(kEncapStatusBadVersion)},
               {{1, 0, 1, 0}, 0, int(kEncapStatusBadVersion)},
               {kRegisterBody, 1, -1}};
  for (const Case& c : cases) {
    sent.clear();
    tcp(message(kEncapRegisterSession, c.body, 0, 0, c.options), 20);
    if (c.status < 0) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(statusOf(sent[0]), std::uint32_t(c.status));
    }
  }
  EXPECT_EQ(eips_session_findByFd(20), -1);
}

TEST_F(Encap, TheThirtyThirdSessionIsRefusedAndHandlesAreNeverReused) {
  for (int fd = 100; fd < 100 + kMaxSessions; ++fd) {
    EXPECT_EQ(registerOn(fd), std::uint32_t(fd - 99));
  }
  sent.clear();
  tcp(message(kEncapRegisterSession, kRegisterBody), 200);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(statusOf(sent[0]), kEncapStatusNoResources);
  // A freed record takes the next handle, not the old one.
  local_closeSocket(105);
  EXPECT_EQ(registerOn(200), 33u);
  EXPECT_EQ(eips_session_findByFd(200), 5);
}

TEST_F(Encap, SendDataChecksBeforeTheRouter) {
  struct Case {
    std::uint16_t command;
    Bytes body;
    std::int32_t fd;  // 7 holds session 1, 10 holds session 2, 8 has none
    std::uint32_t handle;
    int status;  // -1: handed to the router
  } cases[] = {
      {kEncapSendRRData, kRrBody, 8, 1, int(kEncapStatusNoSession)},
      {kEncapSendUnitData, kRrBody, 8, 1, int(kEncapStatusNoSession)},
      // Another connection's session, or a handle that names none, is refused alike.
      {kEncapSendRRData, kRrBody, 10, 1, int(kEncapStatusNoSession)},
      {kEncapSendUnitData, kRrBody, 10, 1, int(kEncapStatusNoSession)},
      {kEncapSendRRData, kRrBody, 7, 0, int(kEncapStatusNoSession)},
      {kEncapSendRRData, kRrBody, 7, 99, int(kEncapStatusNoSession)},
      {kEncapSendUnitData, {0, 0, 0, 0, 0}, 7, 1, int(kEncapStatusBadLength)},
      {kEncapSendRRData, {0, 0}, 7, 1, int(kEncapStatusBadLength)},
      {kEncapSendRRData, {1, 0, 0, 0, 0, 0, 0, 0}, 7, 1, int(kEncapStatusBadData)},
      {kEncapSendRRData, kRrBody, 7, 1, -1},
      {kEncapSendUnitData, kRrBody, 7, 1, -1},
      {kEncapSendUnitData, kRrBody, 10, 2, -1},
  };
  ASSERT_EQ(registerOn(7), 1u);
  ASSERT_EQ(registerOn(10), 2u);
  for (const Case& c : cases) {
    sent.clear();
    cpfBodies.clear();
    tcp(message(c.command, c.body, c.handle), c.fd);
    if (c.status < 0) {
      EXPECT_TRUE(sent.empty());
      ASSERT_EQ(cpfBodies.size(), 1u);
      EXPECT_EQ(cpfBodies[0], c.body);
    } else {
      EXPECT_TRUE(cpfBodies.empty());
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].data, message(c.command, {}, c.handle, std::uint32_t(c.status)));
    }
  }
}

TEST_F(Encap, UnRegisterClosesTheConnectionWithoutReplyAndStopsProcessing) {
  tcp(message(kEncapUnRegisterSession), 9);  // no session: nothing happens
  EXPECT_TRUE(closed.empty());
  registerOn(9);
  sent.clear();
  EXPECT_TRUE(
      tcp(message(kEncapUnRegisterSession, {}, 1) + message(kEncapListServices), 9).empty());
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(closed.count(9), 1u);
  EXPECT_EQ(eips_session_findByFd(9), -1);

  // Another connection's handle unregisters nothing.
  const std::uint32_t other = registerOn(11);
  registerOn(12);
  sent.clear();
  tcp(message(kEncapUnRegisterSession, {}, other), 12);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(statusOf(sent[0]), kEncapStatusNoSession);
  EXPECT_TRUE(closed.count(11) == 0 && closed.count(12) == 0);
  EXPECT_GE(eips_session_findByFd(11), 0);
}

TEST_F(Encap, InactivityTimerAndReferencesCloseTheSession) {
  registerOn(3);
  EncapSession* s = eips_session_findByHandle(1);
  // Traffic for the session reloads its timer.
  eips_timer_tick(20000000);
  eips_session_reloadTimer(s);
  eips_timer_tick(20000000);
  EXPECT_TRUE(closed.empty());

  // A connection opened on the session keeps it past the timer, until that connection ends;
  // the close waits for the end of the pass (the reply of the request that ended it first).
  ++s->refCount;
  eips_timer_tick(10000000);
  EXPECT_TRUE(closed.empty());
  eips_session_release(s);
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(closingAfterPass.count(3), 1u);
  endPass();
  EXPECT_EQ(closed.count(3), 1u);
  EXPECT_EQ(s->handle, 0u);
  EXPECT_EQ(s->refCount, 1);

  // Traffic after the timer fired while a connection held the session takes the session's own
  // reference back: closing that connection then leaves the session open for 30 s more.
  registerOn(5);
  ASSERT_GE(eips_session_findByFd(5), 0);
  s = &EIP_Sessions[eips_session_findByFd(5)];
  ++s->refCount;
  eips_timer_tick(31000000);
  EXPECT_EQ(s->refCount, 1);
  eips_session_reloadTimer(s);
  EXPECT_EQ(s->refCount, 2);
  eips_session_release(s);
  EXPECT_TRUE(closingAfterPass.empty());
  eips_timer_tick(29999999);
  EXPECT_TRUE(closingAfterPass.empty());
  eips_timer_tick(1);
  EXPECT_EQ(closingAfterPass.count(5), 1u);
  endPass();

  // Without connections the session ends when its 30 s run out.
  registerOn(4);
  eips_timer_tick(29999999);
  EXPECT_EQ(closingAfterPass.count(4), 0u);
  eips_timer_tick(1);
  EXPECT_EQ(closingAfterPass.count(4), 1u);
  endPass();
  EXPECT_EQ(eips_session_findByFd(4), -1);
  EXPECT_NE(EIPS_Timers[EIP_Sessions[0].timer].state, kTimerRunning);
}

}  // namespace
