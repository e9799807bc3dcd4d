// The socket layer, the stream layer and the entry's pass, with real sockets in a network
// namespace of the test's own (the adapter's ports are then free and nothing leaves it), and
// fakes of the router, the objects and the platform library.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gateway/vuvivi.h"
#include "objects/identity.hpp"
#include "runtime/cpf.hpp"
#include "runtime/encap.hpp"
#include "runtime/entry.hpp"
#include "runtime/hooks.hpp"
#include "runtime/sockets.hpp"
#include "runtime/streams.hpp"
#include "runtime/timers.hpp"

using Bytes = std::vector<std::uint8_t>;

namespace {

std::vector<std::pair<int, int>> ledCalls;  // (element, on)
std::uint16_t identityStatus;
std::uint32_t tcpipStatus = 1;
std::uint16_t ioActive;
bool class3InUse;
int ioDatagrams;

}  // namespace

// ---- Fakes ----
extern "C" {
int utilsDaemonize(const char*, const char*) {
  return 0;
}
int eipSetNSLed(int element, int on) {
  ledCalls.emplace_back(element, on);
  return 0;
}
int eipInitDiagnostic(void) {
  return 0;
}
int getMACAddress(const char*, unsigned char mac[6]) {
  std::memset(mac, 0, 6);
  return 0;
}
int getIPAddress(const char*, unsigned char addr[4]) {
  const unsigned char loopback[4] = {127, 0, 0, 1};
  std::memcpy(addr, loopback, 4);
  return 0;
}
}
void eips_cpf_init() {}
// Stands for a handler whose request drops the session's last reference (a Forward_Close of
// the connection that held it) and then sends its reply through the real socket layer.
bool releaseThenReply;
void eips_cpf_process(const EncapHeader* hdr, const std::uint8_t*, const PeerContext* peer) {
  if (!releaseThenReply) {
    return;
  }
  eips_session_release(eips_session_findByHandle(hdr->sessionHandle));
  std::uint8_t reply[30] = {};
  reply[0] = std::uint8_t(hdr->command);
  reply[2] = 6;
  local_sendTcp(peer->fd, reply, sizeof reply);
}
void eips_identity_setStatus(std::uint16_t status) {
  identityStatus = status;
}
std::uint16_t eips_identity_status() {
  return identityStatus;
}
void eips_data_init() {}
void eips_tags_init() {}
void eips_class3_init() {}
bool eips_class3_anyInUse() {
  return class3InUse;
}
void eips_class3_close(ConnectionRecord*) {}
void eips_io_init() {}
std::uint16_t eips_io_countActive() {
  return ioActive;
}
void eips_io_consume(std::uint32_t, const std::uint8_t*, std::uint32_t) {
  ++ioDatagrams;
}
void eips_objects_init() {}
std::uint32_t eips_tcpip_status() {
  return tcpipStatus;
}
void eips_tcpip_applyPending() {}

namespace {

bool enterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) {
    return false;
  }
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  const bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP),
                   ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  close(s);
  return up;
}

// The runtime is started once per process, as on the device.
bool runtimeStarted() {
  static const bool ok = [] {
    if (!enterPrivateNetwork()) {
      return false;
    }
    std::strcpy(g_ENET_Name, "lo");
    eips_init();
    return true;
  }();
  return ok;
}

Bytes message(std::uint16_t command, const Bytes& body = {}, int length = -1) {
  const auto len = static_cast<std::uint16_t>(length < 0 ? body.size() : length);
  // Sized once and filled in place: GCC 12 at -O2 misreads an insert of an empty body at the
  // end of the header as a copy out of bounds (-Warray-bounds).
  Bytes m(24 + body.size(), 0);
  m[0] = std::uint8_t(command);
  m[1] = std::uint8_t(command >> 8);
  m[2] = std::uint8_t(len);
  m[3] = std::uint8_t(len >> 8);
  std::copy(body.begin(), body.end(), m.begin() + 24);
  return m;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

sockaddr_in adapterAddress(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int connectClient() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  fcntl(fd, F_SETFL, O_NONBLOCK);  // the 75th must not wait for accept
  const sockaddr_in a = adapterAddress(kEncapPort);
  connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  return fd;
}

// Runs passes until `done` holds (at most about two seconds); returns the events handled.
template <typename Done>
int pumpUntil(Done done) {
  int events = 0;
  for (int i = 0; i < 200 && !done(); ++i) {
    events += local_pollSockets();
    if (!done()) {
      local_waitReadable(10000);
    }
  }
  return events;
}

int pumpPasses(int passes) {
  int events = 0;
  for (int i = 0; i < passes; ++i) {
    local_waitReadable(20000);
    events += local_pollSockets();
  }
  return events;
}

// Reads exactly n bytes from a client (a short wait for each), or fewer if it closes.
Bytes readClient(int fd, size_t n) {
  Bytes out;
  for (int i = 0; i < 100 && out.size() < n; ++i) {
    std::uint8_t buf[2048];
    const ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
    if (got == 0) {
      break;
    }
    if (got > 0) {
      out.insert(out.end(), buf, buf + got);
    } else {
      pumpPasses(1);
    }
  }
  return out;
}

// One datagram, or nothing after some 25 passes.
Bytes readDatagram(int fd) {
  for (int i = 0; i < 25; ++i) {
    std::uint8_t buf[2048];
    const ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got >= 0) {
      return Bytes(buf, buf + got);
    }
    pumpPasses(1);
  }
  return {};
}

bool clientSeesClose(int fd) {
  for (int i = 0; i < 100; ++i) {
    std::uint8_t b;
    const ssize_t got = recv(fd, &b, 1, MSG_DONTWAIT);
    if (got == 0) {
      return true;
    }
    pumpPasses(1);
  }
  return false;
}

int openConnections() {
  int n = 0;
  for (int i = kFirstTcpSocket; i < kNumSockets; ++i) {
    n += socketTable[i].fd >= 0 ? 1 : 0;
  }
  return n;
}

class Runtime : public ::testing::Test {
protected:
  void SetUp() override {
    if (!runtimeStarted()) {
      GTEST_SKIP() << "needs root for a private network namespace";
    }
  }
  void TearDown() override {
    eips_closeAllStreams();
    for (int fd : clients) {
      close(fd);
    }
  }
  int client() {
    clients.push_back(connectClient());
    return clients.back();
  }
  // A client whose connection the adapter has accepted.
  int accepted() {
    const int before = openConnections();
    const int fd = client();
    pumpUntil([&] { return openConnections() > before; });
    EXPECT_EQ(openConnections(), before + 1);
    return fd;
  }
  std::vector<int> clients;
};

TEST_F(Runtime, RepliesLeaveInOneSendEachAndIdlePassesCountNothing) {
  const int c = accepted();
  const Bytes reg = message(kEncapRegisterSession, {1, 0, 0, 0});
  Bytes both = reg + message(kEncapListServices);
  ASSERT_EQ(send(c, both.data(), both.size(), 0), ssize_t(both.size()));
  const Bytes replies = readClient(c, 28 + 50);
  ASSERT_EQ(replies.size(), 78u);
  EXPECT_EQ(replies[0], kEncapRegisterSession);
  EXPECT_EQ(replies[28], kEncapListServices);
  EXPECT_GE(eips_session_findByFd(socketTable[kFirstTcpSocket].fd), 0);
  // The completed sends are events of the next pass; after that the adapter is idle even
  // though its sockets stay writable.
  pumpPasses(2);
  EXPECT_EQ(local_pollSockets(), 0);
}

TEST_F(Runtime, ManyMessagesInFlightAreAllAnswered) {
  // More than the stream buffer takes at once: what is consumed makes room for the rest.
  const int c = accepted();
  Bytes burst;
  for (int i = 0; i < 40; ++i) {
    burst = burst + message(kEncapListInterfaces);
  }
  ASSERT_EQ(send(c, burst.data(), burst.size(), 0), ssize_t(burst.size()));
  EXPECT_EQ(readClient(c, 40 * 26).size(), 40u * 26);
}

TEST_F(Runtime, MessageThatCanNeverFitClosesTheConnection) {
  const int c = accepted();
  const Bytes big = message(kEncapSendRRData, Bytes(100, 0), kStreamBufferSize - 24 + 1);
  ASSERT_EQ(send(c, big.data(), big.size(), 0), ssize_t(big.size()));
  EXPECT_TRUE(clientSeesClose(c));
  // A NOP of any length is swallowed and the connection lives on.
  const int d = accepted();
  const Bytes nop = message(kEncapNop, Bytes(500, 0), 5000);
  ASSERT_EQ(send(d, nop.data(), nop.size(), 0), ssize_t(nop.size()));
  pumpPasses(3);
  EXPECT_EQ(openConnections(), 1);
}

TEST_F(Runtime, PeerCloseReleasesTheSessionInTheSamePass) {
  const int c = accepted();
  const Bytes reg = message(kEncapRegisterSession, {1, 0, 0, 0});
  send(c, reg.data(), reg.size(), 0);
  ASSERT_EQ(readClient(c, 28).size(), 28u);
  pumpPasses(2);
  const int fd = socketTable[kFirstTcpSocket].fd;
  ASSERT_GE(eips_session_findByFd(fd), 0);
  close(c);
  clients.clear();
  local_waitReadable(100000);
  EXPECT_EQ(local_pollSockets(), 1);
  EXPECT_EQ(eips_session_findByFd(fd), -1);
  EXPECT_EQ(openConnections(), 0);
  EXPECT_EQ(highestSocketIndex, 2);
  EXPECT_EQ(maxFd, std::max({socketTable[0].fd, socketTable[1].fd, socketTable[2].fd}));
}

TEST_F(Runtime, SessionTimerClosesAnIdleConnection) {
  const int c = accepted();
  const Bytes reg = message(kEncapRegisterSession, {1, 0, 0, 0});
  send(c, reg.data(), reg.size(), 0);
  ASSERT_EQ(readClient(c, 28).size(), 28u);
  eips_timer_tick(kSessionTimeoutUs);
  EXPECT_TRUE(clientSeesClose(c));
  EXPECT_EQ(openConnections(), 0);
}

TEST_F(Runtime, AConnectionWithoutASessionIsFreedAfterItsIdleTime) {
  const int idle = accepted();
  const int registering = accepted();
  eips_timer_tick(kStreamIdleUs - 10000000);
  // Any data restarts a connection's idle time; a session then has its own 30 s.
  const Bytes reg = message(kEncapRegisterSession, {1, 0, 0, 0});
  send(registering, reg.data(), reg.size(), 0);
  ASSERT_EQ(readClient(registering, 28).size(), 28u);
  eips_timer_tick(10000000);
  EXPECT_TRUE(clientSeesClose(idle));
  EXPECT_EQ(openConnections(), 1);
  eips_timer_tick(kSessionTimeoutUs - 10000000);
  EXPECT_TRUE(clientSeesClose(registering));
}

TEST_F(Runtime, AReplyLeavesBeforeTheCloseItsRequestCaused) {
  const int c = accepted();
  const Bytes reg = message(kEncapRegisterSession, {1, 0, 0, 0});
  send(c, reg.data(), reg.size(), 0);
  const Bytes regReply = readClient(c, 28);
  ASSERT_EQ(regReply.size(), 28u);
  // A connection holds the session past its timer; its request then drops the last reference.
  EncapSession* session = &EIP_Sessions[eips_session_findByFd(socketTable[kFirstTcpSocket].fd)];
  ++session->refCount;
  eips_timer_tick(kSessionTimeoutUs);
  ASSERT_EQ(session->refCount, 1);
  releaseThenReply = true;
  Bytes rr = message(kEncapSendRRData, Bytes(16, 0));
  std::copy(regReply.begin() + 4, regReply.begin() + 8, rr.begin() + 4);  // its handle
  send(c, rr.data(), rr.size(), 0);
  const Bytes reply = readClient(c, 30);
  releaseThenReply = false;
  EXPECT_EQ(reply.size(), 30u);
  EXPECT_TRUE(clientSeesClose(c));
  EXPECT_EQ(openConnections(), 0);
}

TEST_F(Runtime, TheSeventyFifthConnectionWaitsForAFreeEntry) {
  for (int i = 0; i < kMaxTcpConnections; ++i) {
    accepted();
  }
  EXPECT_EQ(highestSocketIndex, kNumSockets - 1);
  client();
  pumpPasses(3);
  EXPECT_EQ(openConnections(), kMaxTcpConnections);
  // The waiting listener is not an event: an idle adapter must not spin.
  EXPECT_EQ(local_pollSockets(), 0);
  close(clients.back());  // the highest entry's client
  clients.pop_back();
  close(clients[10]);
  clients[10] = -1;
  pumpUntil([] { return openConnections() == kMaxTcpConnections; });
  EXPECT_EQ(openConnections(), kMaxTcpConnections);
  EXPECT_EQ(socketTable[kFirstTcpSocket + 10].fd >= 0, true);
}

TEST_F(Runtime, DatagramsAreAnsweredToTheirSourceAndIoDatagramsNever) {
  const int u = socket(AF_INET, SOCK_DGRAM, 0);
  clients.push_back(u);
  sockaddr_in a = adapterAddress(kEncapPort);
  const Bytes req = message(kEncapListIdentity);
  sendto(u, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  const Bytes reply = readDatagram(u);
  ASSERT_EQ(reply.size(), 24u + 40 + g_ProductNameLen);
  // 127.0.0.1 big-endian in the socket address.
  EXPECT_EQ(Bytes(reply.begin() + 36, reply.begin() + 40), (Bytes{127, 0, 0, 1}));

  // A burst is read in one pass, up to the bound per socket; the rest in the next.
  for (int i = 0; i < kMaxDatagramsPerPass + 3; ++i) {
    sendto(u, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  const auto answeredSoFar = [u, &reply] {
    int n = 0;
    std::uint8_t buf[2048];
    while (recv(u, buf, sizeof buf, MSG_DONTWAIT) == ssize_t(reply.size())) {
      ++n;
    }
    return n;
  };
  local_waitReadable(100000);
  local_pollSockets();
  EXPECT_EQ(answeredSoFar(), kMaxDatagramsPerPass);
  local_pollSockets();
  EXPECT_EQ(answeredSoFar(), 3);

  a = adapterAddress(kIoPort);
  const int before = ioDatagrams;
  sendto(u, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  pumpUntil([&] { return ioDatagrams > before; });
  EXPECT_EQ(ioDatagrams, before + 1);
  EXPECT_TRUE(readDatagram(u).empty());
}

// ---- The entry's pass and indicator ----

TEST_F(Runtime, StatusWordAndIndicatorFollowTheConnectionSituation) {
  struct Case {
    std::uint32_t tcpip;
    std::uint8_t timedOut;
    std::uint16_t io;
    bool class3;
    std::uint8_t led;
    std::uint16_t status;  // 0xFFFF: left as it was
  } cases[] = {
      {1, 0, 0, false, 1, 0x0030}, {1, 0, 0, true, 3, 0x0031}, {1, 0, 2, true, 3, 0x0061},
      {1, 1, 2, true, 2, 0xFFFF},  {0, 1, 2, true, 0, 0xFFFF}, {1, 0, 0, false, 1, 0x0030},
  };
  for (const Case& c : cases) {
    tcpipStatus = c.tcpip;
    connectionTimedOut = c.timedOut;
    ioActive = c.io;
    class3InUse = c.class3;
    identityStatus = 0xFFFF;
    eips_poll(0);  // counts the I/O connections for the next pass
    eips_poll(0);
    EXPECT_EQ(eips_networkLedState(), c.led) << int(c.led);
    EXPECT_EQ(identityStatus, c.status);
  }
  tcpipStatus = 1;
  connectionTimedOut = 0;
  ioActive = 0;
  class3InUse = false;
}

TEST_F(Runtime, SignalsLatchAndClearTheIndicator) {
  eips_poll(0);
  ASSERT_EQ(eips_networkLedState(), 1);
  ledCalls.clear();
  raise(SIGUSR1);
  EXPECT_TRUE(ledCalls.empty());  // the handler only records the request; the pass applies it
  eips_poll(0);
  EXPECT_EQ(ledCalls, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {1, 1}}));
  class3InUse = true;
  eips_poll(0);
  EXPECT_EQ(eips_networkLedState(), 4);  // latched while connections come and go
  class3InUse = false;
  ledCalls.clear();
  raise(SIGUSR2);
  EXPECT_EQ(eips_networkLedState(), 4);
  eips_poll(0);  // released, then the status of the pass applies
  EXPECT_EQ(ledCalls, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {0, 1}}));
  EXPECT_EQ(eips_networkLedState(), 1);
}

TEST_F(Runtime, BlinkTogglesTheElementOfTheBlinkingState) {
  eips_poll(0);
  ASSERT_EQ(eips_networkLedState(), 1);
  ledCalls.clear();
  eips_timer_tick(kLedBlinkUs);
  eips_timer_tick(kLedBlinkUs);
  ASSERT_EQ(ledCalls.size(), 2u);
  EXPECT_EQ(ledCalls[0].first, 0);
  EXPECT_EQ(ledCalls[1].first, 0);
  EXPECT_NE(ledCalls[0].second, ledCalls[1].second);
}

TEST_F(Runtime, AcceptedResetClosesEveryConnectionInTheNextPass) {
  const int a = accepted();
  const int b = accepted();
  resetState = 0;
  identityStatus = 0x1234;
  eips_poll(0);
  EXPECT_EQ(resetState, 2);
  EXPECT_EQ(identityStatus, 0x1234);  // no status computation in that pass
  EXPECT_TRUE(clientSeesClose(a));
  EXPECT_TRUE(clientSeesClose(b));
}

TEST(EntryTiming, ElapsedIsZeroOnTheFirstPassAndKeepsTheLow32Bits) {
  std::uint64_t last = 0;
  EXPECT_EQ(eips_elapsedSince(&last, 5000000), 0u);
  EXPECT_EQ(eips_elapsedSince(&last, 5250000), 250000u);
  EXPECT_EQ(eips_elapsedSince(&last, 5250000 + 0x100000010ull), 0x10u);
}

TEST_F(Runtime, IdleWaitEndsWhenTheNextTimerFallsDue) {
  static const std::uint16_t t = eips_timer_create(0, nullptr, 0);
  EXPECT_LE(eips_idleWaitUs(), kIdleWaitUs);
  eips_timer_start(t, 1200);
  EXPECT_EQ(eips_idleWaitUs(), 1200u);
  eips_timer_stop(t);
  EXPECT_GT(eips_idleWaitUs(), 1200u);  // the blink timer, at most half a second away
  EXPECT_LE(eips_idleWaitUs(), kIdleWaitUs);
}

}  // namespace
