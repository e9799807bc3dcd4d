// A load client for zrm20eip, written so that it is not the limit: raw sockets and one poll
// loop for every originator. It reads the Identity vendor ID (Get_Attribute_Single of class 1
// instance 1 attribute 1) over SendRRData or over a class 3 connection, or sends ListIdentity
// over UDP, from one or several originators, back to back or with several requests in flight,
// and prints p50/p99 latency, requests per second and the requests that got no reply.
//
// With --tags N it is one client polling N tags instead, as an HMI does: each poll reads the N
// tags either with one Read Tag per tag or packed into Multiple Service Packets, and it prints
// the latency of a poll, polls and tag reads per second.
//
// Every wait is bounded: a reply that does not come within the timeout is counted as
// unanswered and the run goes on.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/wire.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kListIdentity = 0x0063;
constexpr std::uint16_t kRegisterSession = 0x0065;
constexpr std::uint16_t kSendRRData = 0x006F;
constexpr std::uint16_t kSendUnitData = 0x0070;
constexpr std::size_t kHeaderSize = 24;

// Get_Attribute_Single, class 1 instance 1 attribute 1: the smallest request that goes
// through the whole router.
constexpr std::uint8_t kGetVendor[] = {0x0E, 3, 0x20, 1, 0x24, 1, 0x30, 1};
constexpr std::uint8_t kConnectionManager[] = {0x20, 0x06, 0x24, 0x01};
constexpr std::uint8_t kMessageRouter[] = {0x20, 0x02, 0x24, 0x01};
constexpr std::uint16_t kOriginatorVendor = 0x3333;
constexpr std::uint32_t kOriginatorSerial = 0x10AD;

enum class Mode { RRData, Class3, Udp };

struct Options {
  Mode mode = Mode::RRData;
  std::string host = "127.0.0.1";
  std::uint16_t port = 44818;
  int sessions = 1;
  int depth = 1;
  long requests = 20000;  // per originator
  long warmup = 1000;     // per originator, not counted
  long gapMs = 0;         // pause after each reply before the next request
  long timeoutMs = 1000;
  std::uint16_t size = 500;  // class 3 connection size, both ways; Large Forward_Open above 511
  int tags = 0;              // tag reads per poll; 0: the request modes above
  bool packed = false;       // the reads of a poll in Multiple Service Packets
  bool onePacket = false;    // all of them in one packet, whatever the limits
  std::string mix = "hmi";
};

void put16(Bytes& b, std::uint16_t v) {
  b.resize(b.size() + 2);
  wire::putU16Le(&b[b.size() - 2], v);
}

void put32(Bytes& b, std::uint32_t v) {
  b.resize(b.size() + 4);
  wire::putU32Le(&b[b.size() - 4], v);
}

void putBytes(Bytes& b, const std::uint8_t* p, std::size_t n) {
  b.insert(b.end(), p, p + n);
}

using wire::getU16Le;
using wire::getU32Le;

std::uint64_t getU64Le(const std::uint8_t* p) {
  return getU32Le(p) | (static_cast<std::uint64_t>(getU32Le(p + 4)) << 32);
}

// An encapsulation message; the sender context carries the request's number, which the
// adapter copies into its reply.
Bytes message(std::uint16_t command, std::uint32_t session, std::uint64_t context,
              const Bytes& body) {
  Bytes b;
  b.reserve(kHeaderSize + body.size());
  put16(b, command);
  put16(b, static_cast<std::uint16_t>(body.size()));
  put32(b, session);
  put32(b, 0);
  put32(b, static_cast<std::uint32_t>(context));
  put32(b, static_cast<std::uint32_t>(context >> 32));
  put32(b, 0);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Interface handle, timeout and item count of a common packet format body.
Bytes cpfStart() {
  Bytes b;
  put32(b, 0);
  put16(b, 0);
  put16(b, 2);
  return b;
}

Bytes rrData(std::uint32_t session, std::uint64_t context, const Bytes& cip) {
  Bytes body = cpfStart();
  put16(body, 0x0000);  // null address item
  put16(body, 0);
  put16(body, 0x00B2);
  put16(body, static_cast<std::uint16_t>(cip.size()));
  body.insert(body.end(), cip.begin(), cip.end());
  return message(kSendRRData, session, context, body);
}

Bytes unitData(std::uint32_t session, std::uint64_t context, std::uint32_t connectionId,
               std::uint16_t sequence, const Bytes& cip) {
  Bytes body = cpfStart();
  put16(body, 0x00A1);  // connected address item
  put16(body, 4);
  put32(body, connectionId);
  put16(body, 0x00B1);
  put16(body, static_cast<std::uint16_t>(2 + cip.size()));
  put16(body, sequence);
  body.insert(body.end(), cip.begin(), cip.end());
  return message(kSendUnitData, session, context, body);
}

Bytes cipRequest(std::uint8_t service, const std::uint8_t* path, std::size_t pathLen) {
  Bytes b;
  b.reserve(64);  // a whole Forward_Open; also keeps GCC 12's -Warray-bounds quiet
  b.push_back(service);
  b.push_back(static_cast<std::uint8_t>(pathLen / 2));
  putBytes(b, path, pathLen);
  return b;
}

// The largest connection size a Forward_Open's 16-bit parameters carry (9 bits).
constexpr std::uint16_t kSmallOpenSizeMax = 511;

// Class 3 to the Message Router, RPI 1 s with multiplier 7: its watchdog never interrupts a run.
// Sizes above 511 bytes take a Large Forward_Open (32-bit network connection parameters).
Bytes forwardOpen(std::uint16_t serial, std::uint16_t size) {
  const bool large = size > kSmallOpenSizeMax;
  Bytes b = cipRequest(large ? 0x5B : 0x54, kConnectionManager, sizeof kConnectionManager);
  b.push_back(0x0A);  // priority / tick time
  b.push_back(0x0E);  // timeout ticks
  put32(b, 0);        // O->T connection ID, chosen by the adapter
  put32(b, 0x70000000u + serial);
  put16(b, serial);
  put16(b, kOriginatorVendor);
  put32(b, kOriginatorSerial);
  b.push_back(7);  // timeout multiplier
  b.insert(b.end(), 3, 0);
  for (int direction = 0; direction < 2; ++direction) {
    put32(b, 1000000);  // RPI, microseconds
    if (large) {
      put32(b, 0x42000000u | size);  // point to point, low priority, variable size
    } else {
      put16(b, static_cast<std::uint16_t>(0x4200 | size));
    }
  }
  b.push_back(0xA3);  // server, class 3
  b.push_back(sizeof kMessageRouter / 2);
  putBytes(b, kMessageRouter, sizeof kMessageRouter);
  return b;
}

Bytes forwardClose(std::uint16_t serial) {
  Bytes b = cipRequest(0x4E, kConnectionManager, sizeof kConnectionManager);
  b.push_back(0x0A);
  b.push_back(0x0E);
  put16(b, serial);
  put16(b, kOriginatorVendor);
  put32(b, kOriginatorSerial);
  b.push_back(sizeof kMessageRouter / 2);
  b.push_back(0);
  putBytes(b, kMessageRouter, sizeof kMessageRouter);
  return b;
}

// The CIP reply inside a SendRRData or SendUnitData reply: a pointer to its first byte (reply
// service) and its length, or null when the items do not add up.
const std::uint8_t* cipReply(const std::uint8_t* msg, std::size_t len, std::size_t* cipLen) {
  std::size_t at = kHeaderSize + 6;
  if (len < at + 2) {
    return nullptr;
  }
  const unsigned count = getU16Le(msg + at);
  at += 2;
  for (unsigned i = 0; i < count && at + 4 <= len; ++i) {
    const std::uint16_t type = getU16Le(msg + at);
    const std::size_t itemLen = getU16Le(msg + at + 2);
    at += 4;
    if (at + itemLen > len) {
      return nullptr;
    }
    if (type == 0x00B2 || (type == 0x00B1 && itemLen >= 2)) {
      const std::size_t skip = type == 0x00B1 ? 2 : 0;  // sequence count
      if (itemLen - skip < 4) {
        return nullptr;
      }
      *cipLen = itemLen - skip;
      return msg + at + skip;
    }
    at += itemLen;
  }
  return nullptr;
}

// A complete reply with the expected command, encapsulation status 0 and, for the data
// commands, CIP general status 0.
bool replyOk(const std::uint8_t* msg, std::size_t len, std::uint16_t command) {
  if (len < kHeaderSize || getU16Le(msg) != command || getU32Le(msg + 8) != 0) {
    return false;
  }
  if (command == kListIdentity) {
    return true;
  }
  std::size_t cipLen = 0;
  const std::uint8_t* cip = cipReply(msg, len, &cipLen);
  return cip != nullptr && cip[2] == 0;
}

void setTimeouts(int fd, long ms) {
  const timeval tv{ms / 1000, (ms % 1000) * 1000};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int openSocket(const Options& o, int type) {
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(o.port);
  if (inet_pton(AF_INET, o.host.c_str(), &a.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) {
    close(fd);
    return -1;
  }
  setTimeouts(fd, o.timeoutMs);
  if (type == SOCK_STREAM) {
    // Pipelined requests must leave at once, not wait for the previous segment's ACK.
    const int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return fd;
}

bool recvExact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = recv(fd, p, n, 0);
    if (got <= 0) {
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// One request and its reply on a blocking socket (set-up and tear-down): the reply, or empty
// when it did not come within the socket's timeout.
Bytes exchange(int fd, const Bytes& request) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return {};
  }
  Bytes reply(kHeaderSize);
  if (!recvExact(fd, reply.data(), kHeaderSize)) {
    return {};
  }
  reply.resize(kHeaderSize + getU16Le(reply.data() + 2));
  if (!recvExact(fd, reply.data() + kHeaderSize, reply.size() - kHeaderSize)) {
    return {};
  }
  return reply;
}

// One originator: its socket, session, connection and the requests it is waiting for.
struct Peer {
  int fd = -1;
  std::uint32_t session = 0;
  std::uint32_t connectionId = 0;
  std::uint16_t serial = 0;
  std::uint64_t nextId = 0;
  long sent = 0;
  long target = 0;
  bool closed = false;
  Clock::time_point nextSend;
  std::deque<std::pair<std::uint64_t, Clock::time_point>> inFlight;
  Bytes rx;
};

struct Tally {
  std::vector<std::int64_t> latencyNs;
  long unanswered = 0;
  long late = 0;    // came after its timeout; already counted as unanswered
  long errors = 0;  // answered with a non-zero status
  long closedByAdapter = 0;
  double seconds = 0;
};

bool setUp(Peer& p, const Options& o) {
  p.fd = openSocket(o, o.mode == Mode::Udp ? SOCK_DGRAM : SOCK_STREAM);
  if (p.fd < 0) {
    std::perror("enip_load: connect");
    return false;
  }
  if (o.mode == Mode::Udp) {
    return true;
  }
  const Bytes reg = exchange(p.fd, message(kRegisterSession, 0, 0, Bytes{1, 0, 0, 0}));
  if (reg.size() < kHeaderSize || getU32Le(reg.data() + 8) != 0) {
    std::fprintf(stderr, "enip_load: RegisterSession refused or unanswered\n");
    return false;
  }
  p.session = getU32Le(reg.data() + 4);
  if (o.mode != Mode::Class3) {
    return true;
  }
  const Bytes open = exchange(p.fd, rrData(p.session, 0, forwardOpen(p.serial, o.size)));
  std::size_t cipLen = 0;
  const std::uint8_t* cip = cipReply(open.data(), open.size(), &cipLen);
  if (cip == nullptr || cip[2] != 0 || cipLen < 4u + 2u * cip[3] + 4u) {
    std::fprintf(stderr, "enip_load: Forward_Open refused or unanswered\n");
    return false;
  }
  p.connectionId = getU32Le(cip + 4 + 2 * cip[3]);
  return true;
}

void tearDown(Peer& p, const Options& o) {
  if (p.fd < 0) {
    return;
  }
  if (o.mode == Mode::Class3 && p.connectionId != 0 && !p.closed) {
    // Frees the record at once; the adapter has only five.
    (void)exchange(p.fd, rrData(p.session, 0, forwardClose(p.serial)));
  }
  close(p.fd);
  p.fd = -1;
}

class Load {
public:
  explicit Load(const Options& o) : o_(o), request_(kGetVendor, kGetVendor + sizeof kGetVendor) {}

  // Sends `count` requests from every peer and waits for their replies or timeouts.
  Tally run(std::vector<Peer>& peers, long count) {
    Tally t;
    const Clock::time_point start = Clock::now();
    for (Peer& p : peers) {
      p.sent = 0;
      p.target = count;
      p.nextSend = start + gap();
    }
    std::vector<pollfd> fds(peers.size());
    for (;;) {
      Clock::time_point now = Clock::now();
      Clock::time_point wake = now + std::chrono::milliseconds(100);
      bool busy = false;
      for (Peer& p : peers) {
        if (p.closed) {
          continue;
        }
        expire(p, now, t);
        fill(p, now, t);
        if (!p.inFlight.empty()) {
          wake = std::min(wake, p.inFlight.front().second + timeout());
        } else if (p.sent < p.target) {
          wake = std::min(wake, p.nextSend);
        }
        busy = busy || (!p.closed && (p.sent < p.target || !p.inFlight.empty()));
      }
      if (!busy) {
        break;
      }
      for (std::size_t i = 0; i < peers.size(); ++i) {
        fds[i] = pollfd{peers[i].closed ? -1 : peers[i].fd, POLLIN, 0};
      }
      const auto waitUs = std::chrono::duration_cast<std::chrono::microseconds>(wake - now);
      const int waitMs = waitUs.count() <= 0 ? 0 : static_cast<int>((waitUs.count() + 999) / 1000);
      if (poll(fds.data(), fds.size(), waitMs) <= 0) {
        continue;
      }
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if (fds[i].revents != 0) {
          receive(peers[i], t);
        }
      }
    }
    t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return t;
  }

private:
  Clock::duration gap() const { return std::chrono::milliseconds(o_.gapMs); }
  Clock::duration timeout() const { return std::chrono::milliseconds(o_.timeoutMs); }

  Bytes build(const Peer& p, std::uint64_t id) const {
    switch (o_.mode) {
    case Mode::RRData: return rrData(p.session, id, request_);
    case Mode::Class3:
      return unitData(p.session, id, p.connectionId, static_cast<std::uint16_t>(id), request_);
    case Mode::Udp: return message(kListIdentity, 0, id, {});
    }
    return {};
  }

  std::uint16_t command() const {
    switch (o_.mode) {
    case Mode::RRData: return kSendRRData;
    case Mode::Class3: return kSendUnitData;
    case Mode::Udp: return kListIdentity;
    }
    return 0;
  }

  void expire(Peer& p, Clock::time_point now, Tally& t) const {
    while (!p.inFlight.empty() && now - p.inFlight.front().second >= timeout()) {
      p.inFlight.pop_front();
      ++t.unanswered;
      p.nextSend = now + gap();
    }
  }

  void fill(Peer& p, Clock::time_point now, Tally& t) const {
    while (!p.closed && p.sent < p.target && static_cast<int>(p.inFlight.size()) < o_.depth &&
           now >= p.nextSend) {
      const std::uint64_t id = ++p.nextId;
      const Bytes m = build(p, id);
      const Clock::time_point sentAt = Clock::now();
      if (send(p.fd, m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
          static_cast<ssize_t>(m.size())) {
        // A short send would leave half a request in the stream; give the peer up.
        lose(p, t);
        return;
      }
      ++p.sent;
      p.inFlight.emplace_back(id, sentAt);
    }
  }

  void lose(Peer& p, Tally& t) const {
    t.unanswered += static_cast<long>(p.inFlight.size());
    p.inFlight.clear();
    p.closed = true;
    ++t.closedByAdapter;
  }

  void receive(Peer& p, Tally& t) {
    std::uint8_t buf[65536];
    for (;;) {
      const ssize_t n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      }
      const Clock::time_point now = Clock::now();
      if (o_.mode == Mode::Udp) {
        if (n < 0) {
          return;  // an ICMP error, reported once: says nothing about later replies
        }
        answered(p, buf, static_cast<std::size_t>(n), now, t);
        continue;
      }
      if (n <= 0) {
        lose(p, t);
        return;
      }
      p.rx.insert(p.rx.end(), buf, buf + n);
      std::size_t at = 0;
      while (p.rx.size() - at >= kHeaderSize) {
        const std::size_t len = kHeaderSize + getU16Le(p.rx.data() + at + 2);
        if (p.rx.size() - at < len) {
          break;
        }
        answered(p, p.rx.data() + at, len, now, t);
        at += len;
      }
      p.rx.erase(p.rx.begin(), p.rx.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }

  // Replies come in request order: anything still waiting in front of this one was skipped.
  void answered(Peer& p, const std::uint8_t* msg, std::size_t len, Clock::time_point now,
                Tally& t) const {
    const std::uint64_t id = len >= kHeaderSize ? getU64Le(msg + 12) : 0;
    while (!p.inFlight.empty() && p.inFlight.front().first < id) {
      p.inFlight.pop_front();
      ++t.unanswered;
    }
    if (p.inFlight.empty() || p.inFlight.front().first != id) {
      ++t.late;
      return;
    }
    t.latencyNs.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - p.inFlight.front().second)
            .count());
    p.inFlight.pop_front();
    if (!replyOk(msg, len, command())) {
      ++t.errors;
    }
    p.nextSend = now + gap();
  }

  const Options& o_;
  const Bytes request_;
};

double percentileUs(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  const auto i = std::min(v.size() - 1, static_cast<std::size_t>(v.size() * p / 100));
  return static_cast<double>(v[i]) / 1000;
}

const char* modeName(Mode m) {
  switch (m) {
  case Mode::RRData: return "Get_Attribute_Single over SendRRData";
  case Mode::Class3: return "Get_Attribute_Single over class 3 connections";
  case Mode::Udp: return "ListIdentity over UDP";
  }
  return "";
}

void report(const Options& o, Tally& t, long count) {
  const long answered = static_cast<long>(t.latencyNs.size());
  std::printf("%s, %d %s, %d in flight each, %ld requests: ", modeName(o.mode), o.sessions,
              o.mode == Mode::Udp ? (o.sessions == 1 ? "socket" : "sockets")
                                  : (o.sessions == 1 ? "session" : "sessions"),
              o.depth, count * o.sessions);
  std::printf("p50 %.1f us, p99 %.1f us, max %.1f us", percentileUs(t.latencyNs, 50),
              percentileUs(t.latencyNs, 99), percentileUs(t.latencyNs, 100));
  if (o.gapMs == 0) {
    std::printf(", %.0f requests/s", answered / t.seconds);
  }
  std::printf(", %ld unanswered", t.unanswered);
  if (t.late > 0) {
    std::printf(" (%ld answered after the timeout)", t.late);
  }
  if (t.errors > 0) {
    std::printf(", %ld error replies", t.errors);
  }
  if (t.closedByAdapter > 0) {
    std::printf(", %ld connections lost", t.closedByAdapter);
  }
  std::printf("\n");
}

[[noreturn]] void usage();

// Tag polls: one client reading N tags per poll, one Read Tag per tag or packed.

constexpr std::uint8_t kSvcReadTag = 0x4C;
constexpr std::uint8_t kSvcMultipleServicePacket = 0x0A;
// What the adapter takes and gives in one message: a CIP request of at most 1414 bytes, reply
// data of at most 1406 bytes (on class 3, the connection's sizes bound both further), and at
// most 100 requests in one Multiple Service Packet.
constexpr std::size_t kRequestMax = 1414;
constexpr std::size_t kReplyDataMax = 1406;
constexpr std::size_t kPacketMaxRequests = 100;
// A packet's service, path size and path (the Message Router), then its count.
constexpr std::size_t kPacketHeader = 2 + sizeof kMessageRouter + 2;

// A tag as a Read Tag names it: the tag, a member or nullptr, and the element count (an array
// member's length, so that a whole text or address comes back, as an HMI asks for it).
struct TagRead {
  const char* tag;
  const char* member;
  std::uint16_t elements;
};

// What HMI screens of the gateway show: the diagnostics members, the most watched first, then
// the last received SMS. A poll of N tags reads the first N, round again past the end.
constexpr TagRead kHmiTags[] = {
    {"ZRM58_Diag", "RSSI", 1},
    {"ZRM58_Diag", "Cell_Net_State", 1},
    {"ZRM58_Diag", "Cell_Net_Disconnects", 1},
    {"ZRM58_Diag", "WAN_KBytes_Sent", 1},
    {"ZRM58_Diag", "WAN_KBytes_Received", 1},
    {"ZRM58_Diag", "Data_Usage_Current_Day", 1},
    {"ZRM58_Diag", "Data_Usage_Current_Month", 1},
    {"ZRM58_Diag", "Link_Days", 1},
    {"ZRM58_Diag", "Link_Hours", 1},
    {"ZRM58_Diag", "Tunnel_Status", 1},
    {"ZRM58_Diag", "Min_RSSI", 1},
    {"ZRM58_Diag", "Max_RSSI", 1},
    {"ZRM58_Diag", "WAN_IP", 4},
    {"ZRM58_Diag", "Link_Min", 1},
    {"ZRM58_Diag", "Link_Sec", 1},
    {"ZRM58_Diag", "SMS_MSGs_Sent", 1},
    {"ZRM58_Diag", "SMS_MSGs_Received", 1},
    {"ZRM58_Diag", "SMS_MSGs_Free", 1},
    {"ZRM58_Diag", "LAN_KBytes_Sent", 1},
    {"ZRM58_Diag", "LAN_KBytes_Received", 1},
    {"ZRM58_Diag", "Data_Usage_Previous_Day", 1},
    {"ZRM58_Diag", "Data_Usage_Previous_Month", 1},
    {"ZRM58_Diag", "FW_Version", 24},
    {"ZRM58_Diag", "Phone_Number", 18},
    {"ZRM58_Diag", "IMEI", 20},
    {"ZRM58_Diag", "MAC_Address", 6},
    {"ZRM58_Diag", "Power_Year", 1},
    {"ZRM58_Diag", "Power_Month", 1},
    {"ZRM58_Diag", "Power_Day", 1},
    {"ZRM58_Diag", "Power_Hour", 1},
    {"ZRM58_Diag", "Power_Min", 1},
    {"ZRM58_Diag", "Power_Sec", 1},
    {"ZRM58_RX_SMS_TEXT", "DateTime", 32},
    {"ZRM58_RX_SMS_TEXT", "Phone_Number", 24},
    {"ZRM58_RX_SMS_TEXT", "Text_Str", 160},
};

void putSymbol(Bytes& b, const char* name) {
  const std::size_t n = std::strlen(name);
  b.push_back(0x91);  // ANSI extended symbolic segment
  b.push_back(static_cast<std::uint8_t>(n));
  putBytes(b, reinterpret_cast<const std::uint8_t*>(name), n);
  if (n % 2 != 0) {
    b.push_back(0);
  }
}

Bytes readTag(const TagRead& t) {
  Bytes path;
  putSymbol(path, t.tag);
  if (t.member != nullptr) {
    putSymbol(path, t.member);
  }
  Bytes b = cipRequest(kSvcReadTag, path.data(), path.size());
  put16(b, t.elements);
  return b;
}

// The N requests of a poll: hmi (the list above), rssi (one SINT member each), diag (the whole
// 149-byte record each), sms (the whole received SMS each), identity (Get_Attribute_Single of
// the vendor ID, not a tag: the smallest request, to fill a packet's count).
bool pollRequests(const std::string& mix, int n, std::vector<Bytes>* out) {
  for (int i = 0; i < n; ++i) {
    if (mix == "hmi") {
      out->push_back(readTag(kHmiTags[static_cast<std::size_t>(i) % std::size(kHmiTags)]));
    } else if (mix == "rssi") {
      out->push_back(readTag({"ZRM58_Diag", "RSSI", 1}));
    } else if (mix == "diag") {
      out->push_back(readTag({"ZRM58_Diag", nullptr, 1}));
    } else if (mix == "sms") {
      out->push_back(readTag({"ZRM58_RX_SMS_TEXT", nullptr, 1}));
    } else if (mix == "identity") {
      out->emplace_back(kGetVendor, kGetVendor + sizeof kGetVendor);
    } else {
      return false;
    }
  }
  return true;
}

// One message of a poll: a request alone, or a packet and the requests it holds.
struct PollMessage {
  Bytes cip;
  std::size_t reads = 1;
  bool packet = false;
};

Bytes packet(const std::vector<Bytes>& requests, std::size_t first, std::size_t count) {
  Bytes b = cipRequest(kSvcMultipleServicePacket, kMessageRouter, sizeof kMessageRouter);
  put16(b, static_cast<std::uint16_t>(count));
  std::size_t offset = 2 + 2 * count;  // from the count on
  for (std::size_t i = first; i < first + count; ++i) {
    put16(b, static_cast<std::uint16_t>(offset));
    offset += requests[i].size();
  }
  for (std::size_t i = first; i < first + count; ++i) {
    b.insert(b.end(), requests[i].begin(), requests[i].end());
  }
  return b;
}

// The requests in as few packets as the adapter's limits allow, in order: at most 100 each, a
// request no larger than `requestMax`, replies (`replySize[i]` bytes each, as learnt from the
// request sent alone) that fit `replyMax`. `whySplit` names the limit that split them first.
std::vector<PollMessage> pack(const std::vector<Bytes>& requests,
                              const std::vector<std::size_t>& replySize, std::size_t requestMax,
                              std::size_t replyMax, bool onePacket, std::string* whySplit) {
  std::vector<PollMessage> out;
  std::size_t first = 0;
  std::size_t requestBytes = kPacketHeader;
  std::size_t replyBytes = 2;
  for (std::size_t i = 0; i <= requests.size(); ++i) {
    const char* limit = nullptr;
    if (i < requests.size() && i > first && !onePacket) {
      if (i - first == kPacketMaxRequests) {
        limit = "100 requests";
      } else if (requestBytes + 2 + requests[i].size() > requestMax) {
        limit = "request size";
      } else if (replyBytes + 2 + replySize[i] > replyMax) {
        limit = "reply size";
      }
    }
    if (i == requests.size() || limit != nullptr) {
      out.push_back({packet(requests, first, i - first), i - first, true});
      if (limit != nullptr && whySplit->empty()) {
        *whySplit = limit;
      }
      first = i;
      requestBytes = kPacketHeader;
      replyBytes = 2;
    }
    if (i < requests.size()) {
      requestBytes += 2 + requests[i].size();
      replyBytes += 2 + replySize[i];
    }
  }
  return out;
}

struct PollTally {
  std::vector<std::int64_t> latencyNs;
  long failedReads = 0;  // answered with a non-zero status, or in a refused packet
  std::string refusal;   // the status of a refused packet
  long unanswered = 0;
  double seconds = 0;
};

std::string hex(std::uint32_t v, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, v);
  return text;
}

class TagPoller {
public:
  TagPoller(Peer& p, const Options& o) : p_(p), o_(o) {}

  // Sends one request alone and returns its CIP reply, or empty when none came.
  Bytes ask(const Bytes& cip) {
    if (!sendMessage(cip)) {
      return {};
    }
    const Bytes m = nextReply();
    std::size_t len = 0;
    const std::uint8_t* r = m.empty() ? nullptr : cipReply(m.data(), m.size(), &len);
    return r == nullptr ? Bytes{} : Bytes(r, r + len);
  }

  // `polls` polls of the messages, each after the one before has been answered; false when a
  // reply did not come (the stream is then out of step and the run ends).
  bool run(const std::vector<PollMessage>& poll, long polls, PollTally* t) {
    const Clock::time_point start = Clock::now();
    for (long i = 0; i < polls; ++i) {
      const Clock::time_point t0 = Clock::now();
      if (!pollOnce(poll, t)) {
        t->seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return false;
      }
      t->latencyNs.push_back(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    }
    t->seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return true;
  }

  // Whether a missing reply was the adapter closing the connection.
  bool closed() const { return closed_; }

private:
  // Up to --depth messages in flight; replies come in order.
  bool pollOnce(const std::vector<PollMessage>& poll, PollTally* t) {
    std::size_t sent = 0;
    std::size_t done = 0;
    while (done < poll.size()) {
      while (sent < poll.size() && sent - done < static_cast<std::size_t>(o_.depth)) {
        if (!sendMessage(poll[sent].cip)) {
          t->unanswered += static_cast<long>(poll.size() - done);
          return false;
        }
        ++sent;
      }
      const Bytes m = nextReply();
      if (m.empty() || getU64Le(m.data() + 12) != id_ - (sent - done - 1)) {
        t->unanswered += static_cast<long>(poll.size() - done);
        return false;
      }
      check(poll[done], m, t);
      ++done;
    }
    return true;
  }

  void check(const PollMessage& sent, const Bytes& m, PollTally* t) const {
    std::size_t len = 0;
    const std::uint32_t encapStatus = getU32Le(m.data() + 8);
    const std::uint8_t* r = encapStatus == 0 ? cipReply(m.data(), m.size(), &len) : nullptr;
    if (r == nullptr) {
      t->failedReads += static_cast<long>(sent.reads);
      t->refusal = "encapsulation status 0x" + hex(encapStatus, 4);
      return;
    }
    if (!sent.packet) {
      t->failedReads += r[2] != 0 ? 1 : 0;
      return;
    }
    // 0x1E: some embedded request failed; any other status refuses the packet whole.
    const std::size_t data = 4 + 2 * std::size_t{r[3]};
    if ((r[2] != 0 && r[2] != 0x1E) || len < data + 2 || getU16Le(r + data) != sent.reads ||
        len < data + 2 + 2 * sent.reads) {
      t->failedReads += static_cast<long>(sent.reads);
      t->refusal = "general status 0x" + hex(r[2], 2);
      return;
    }
    for (std::size_t i = 0; i < sent.reads; ++i) {
      const std::size_t at = data + getU16Le(r + data + 2 + 2 * i);
      t->failedReads += at + 4 > len || r[at + 2] != 0 ? 1 : 0;
    }
  }

  bool sendMessage(const Bytes& cip) {
    ++id_;
    const Bytes m = o_.mode == Mode::Class3 ? unitData(p_.session, id_, p_.connectionId,
                                                       static_cast<std::uint16_t>(id_), cip)
                                            : rrData(p_.session, id_, cip);
    return send(p_.fd, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size());
  }

  // The next whole message, or empty when none came within the socket's timeout.
  Bytes nextReply() {
    for (;;) {
      if (rx_.size() - at_ >= kHeaderSize) {
        const std::size_t len = kHeaderSize + getU16Le(rx_.data() + at_ + 2);
        if (rx_.size() - at_ >= len) {
          Bytes m(rx_.begin() + static_cast<std::ptrdiff_t>(at_),
                  rx_.begin() + static_cast<std::ptrdiff_t>(at_ + len));
          at_ += len;
          return m;
        }
      }
      rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(at_));
      at_ = 0;
      std::uint8_t buf[65536];
      const ssize_t n = recv(p_.fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = n == 0 || errno == ECONNRESET;
        return {};
      }
      rx_.insert(rx_.end(), buf, buf + n);
    }
  }

  Peer& p_;
  const Options& o_;
  std::uint64_t id_ = 0;
  Bytes rx_;
  std::size_t at_ = 0;
  bool closed_ = false;
};

// Polls --tags reads, one per request or packed; prints one line and returns the exit status.
int pollTags(Peer& p, const Options& o) {
  std::vector<Bytes> requests;
  if (!pollRequests(o.mix, o.tags, &requests)) {
    usage();
  }
  TagPoller poller(p, o);
  // Each distinct request alone first: it must be answered, and its reply's size packs it.
  std::vector<std::size_t> replySize(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto same = std::find(requests.begin(), requests.end(), requests[i]);
    if (same != requests.begin() + static_cast<std::ptrdiff_t>(i)) {
      replySize[i] = replySize[static_cast<std::size_t>(same - requests.begin())];
      continue;
    }
    const Bytes r = poller.ask(requests[i]);
    if (r.size() < 4 || r[2] != 0) {
      std::fprintf(stderr, "enip_load: request %zu of the poll %s\n", i + 1,
                   r.size() < 4 ? "unanswered" : "refused");
      return 1;
    }
    replySize[i] = r.size();
  }
  const bool class3 = o.mode == Mode::Class3;
  const std::size_t requestMax =
      class3 ? std::min<std::size_t>(o.size - 2, kRequestMax) : kRequestMax;
  const std::size_t replyMax =
      class3 ? std::min<std::size_t>(o.size - 6, kReplyDataMax) : kReplyDataMax;
  std::vector<PollMessage> poll;
  std::string whySplit;
  if (o.packed) {
    poll = pack(requests, replySize, requestMax, replyMax, o.onePacket, &whySplit);
  } else {
    for (Bytes& r : requests) {
      poll.push_back({std::move(r), 1, false});
    }
  }
  PollTally t;
  bool ok = o.warmup == 0 || poller.run(poll, o.warmup, &t);
  t = PollTally{};
  ok = ok && poller.run(poll, o.requests, &t);

  const auto answered = static_cast<double>(t.latencyNs.size());
  if (class3) {
    std::printf("%s mix, %d reads per poll, over a class 3 connection of %u bytes, ", o.mix.c_str(),
                o.tags, o.size);
  } else {
    std::printf("%s mix, %d reads per poll, unconnected, ", o.mix.c_str(), o.tags);
  }
  if (o.packed) {
    std::printf("%zu %s per poll", poll.size(), poll.size() == 1 ? "packet" : "packets");
    if (!whySplit.empty()) {
      std::printf(" (split by the %s limit)", whySplit.c_str());
    }
  } else {
    std::printf("one request per read");
  }
  std::printf(", %d in flight, %ld polls: ", o.depth, o.requests);
  std::printf("poll p50 %.1f us, p99 %.1f us, max %.1f us, %.0f polls/s, %.0f tag reads/s",
              percentileUs(t.latencyNs, 50), percentileUs(t.latencyNs, 99),
              percentileUs(t.latencyNs, 100), answered / t.seconds, answered * o.tags / t.seconds);
  std::printf(", %ld failed reads", t.failedReads);
  if (!t.refusal.empty()) {
    std::printf(" (refused with %s)", t.refusal.c_str());
  }
  if (!ok) {
    std::printf(", a reply missing after %ld answered polls (%s)", static_cast<long>(answered),
                poller.closed() ? "the adapter closed the connection" : "none within the timeout");
  }
  std::printf("\n");
  return ok ? 0 : 1;
}

[[noreturn]] void usage() {
  std::fprintf(
      stderr,
      "usage: enip_load rr|class3|udp [--host A] [--port N] [--sessions S] [--depth K]\n"
      "                 [--requests N] [--warmup N] [--gap-ms MS] [--timeout-ms MS]\n"
      "                 [--size BYTES] [--tags N [--packed [--one-packet]] [--mix M]]\n"
      "  rr      Get_Attribute_Single (Identity vendor ID) over SendRRData\n"
      "  class3  the same over a class 3 connection per session (SendUnitData)\n"
      "  udp     ListIdentity over UDP, one socket per --sessions\n"
      "  --sessions S   originators served by one poll loop (rr: 1..32, class3: 1..5)\n"
      "  --depth K      requests kept in flight per originator (1 = back to back)\n"
      "  --requests N   measured requests per originator (20000), after --warmup (1000)\n"
      "  --gap-ms MS    idle time after each reply before the next request (0)\n"
      "  --timeout-ms   a reply later than this is counted as unanswered (1000)\n"
      "  --size BYTES   class 3 connection size (500); above 511 a Large Forward_Open\n"
      "  --tags N       one client (rr or class3) polls N reads (1..100), one request\n"
      "                 per read, --depth of them in flight; --requests and --warmup\n"
      "                 count polls\n"
      "  --packed       the reads of a poll in Multiple Service Packets, as few as the\n"
      "                 adapter's limits allow (--one-packet: one, whatever the limits)\n"
      "  --mix M        hmi (35 diagnostics and SMS members, round again past 35), rssi,\n"
      "                 diag (the whole record), sms (the whole received SMS) or identity\n"
      "                 (Get_Attribute_Single, not a tag)\n");
  std::exit(2);
}

long number(const char* text, long low, long high) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) {
    usage();
  }
  return v;
}

Options parse(int argc, char** argv) {
  static const option kLong[] = {{"host", required_argument, nullptr, 'h'},
                                 {"port", required_argument, nullptr, 'p'},
                                 {"sessions", required_argument, nullptr, 's'},
                                 {"depth", required_argument, nullptr, 'k'},
                                 {"requests", required_argument, nullptr, 'n'},
                                 {"warmup", required_argument, nullptr, 'w'},
                                 {"gap-ms", required_argument, nullptr, 'g'},
                                 {"timeout-ms", required_argument, nullptr, 't'},
                                 {"size", required_argument, nullptr, 'z'},
                                 {"tags", required_argument, nullptr, 'T'},
                                 {"packed", no_argument, nullptr, 'P'},
                                 {"one-packet", no_argument, nullptr, '1'},
                                 {"mix", required_argument, nullptr, 'm'},
                                 {nullptr, 0, nullptr, 0}};
  Options o;
  int c = 0;
  while ((c = getopt_long(argc, argv, "", kLong, nullptr)) != -1) {
    switch (c) {
    case 'h': o.host = optarg; break;
    case 'p': o.port = static_cast<std::uint16_t>(number(optarg, 1, 65535)); break;
    case 's': o.sessions = static_cast<int>(number(optarg, 1, 64)); break;
    case 'k': o.depth = static_cast<int>(number(optarg, 1, 256)); break;
    case 'n': o.requests = number(optarg, 1, 100000000); break;
    case 'w': o.warmup = number(optarg, 0, 100000000); break;
    case 'g': o.gapMs = number(optarg, 0, 3600000); break;
    case 't': o.timeoutMs = number(optarg, 1, 3600000); break;
    case 'z': o.size = static_cast<std::uint16_t>(number(optarg, 8, 1416)); break;
    case 'T': o.tags = static_cast<int>(number(optarg, 1, 100)); break;
    case 'P': o.packed = true; break;
    case '1': o.onePacket = true; break;
    case 'm': o.mix = optarg; break;
    default: usage();
    }
  }
  if (optind + 1 != argc) {
    usage();
  }
  const std::string mode = argv[optind];
  if (mode == "rr") {
    o.mode = Mode::RRData;
  } else if (mode == "class3") {
    o.mode = Mode::Class3;
  } else if (mode == "udp") {
    o.mode = Mode::Udp;
  } else {
    usage();
  }
  // The adapter's own limits: 32 sessions, 5 class 3 connections.
  if ((o.mode == Mode::RRData && o.sessions > 32) || (o.mode == Mode::Class3 && o.sessions > 5)) {
    usage();
  }
  // A tag poll is one client; a single packet is a packed poll.
  if ((o.tags > 0 && (o.mode == Mode::Udp || o.sessions != 1 || o.gapMs != 0)) ||
      (o.onePacket && !o.packed) || ((o.packed || o.mix != "hmi") && o.tags == 0)) {
    usage();
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::vector<Peer> peers(static_cast<std::size_t>(o.sessions));
  bool ready = true;
  for (std::size_t i = 0; i < peers.size() && ready; ++i) {
    peers[i].serial = static_cast<std::uint16_t>(0x4C00 + i);
    ready = setUp(peers[i], o);
  }
  int status = ready ? 0 : 1;
  if (ready && o.tags > 0) {
    status = pollTags(peers[0], o);
  } else if (ready) {
    Load load(o);
    if (o.warmup > 0) {
      (void)load.run(peers, o.warmup);
    }
    Tally t = load.run(peers, o.requests);
    report(o, t, o.requests);
  }
  for (Peer& p : peers) {
    tearDown(p, o);
  }
  return status;
}
