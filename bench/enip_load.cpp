// A load client for zrm20eip, written so that it is not the limit: raw sockets and one poll
// loop for every originator. It reads the Identity vendor ID (Get_Attribute_Single of class 1
// instance 1 attribute 1) over SendRRData or over a class 3 connection, or sends ListIdentity
// over UDP, from one or several originators, back to back or with several requests in flight,
// and prints p50/p99 latency, requests per second and the requests that got no reply.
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

// Class 3 to the Message Router, RPI 1 s with multiplier 7: its watchdog never interrupts a run.
Bytes forwardOpen(std::uint16_t serial) {
  Bytes b = cipRequest(0x54, kConnectionManager, sizeof kConnectionManager);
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
    put16(b, 0x43F4);   // point to point, low priority, variable size, 500 bytes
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
  const Bytes open = exchange(p.fd, rrData(p.session, 0, forwardOpen(p.serial)));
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

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: enip_load rr|class3|udp [--host A] [--port N] [--sessions S] [--depth K]\n"
               "                 [--requests N] [--warmup N] [--gap-ms MS] [--timeout-ms MS]\n"
               "  rr      Get_Attribute_Single (Identity vendor ID) over SendRRData\n"
               "  class3  the same over a class 3 connection per session (SendUnitData)\n"
               "  udp     ListIdentity over UDP, one socket per --sessions\n"
               "  --sessions S   originators served by one poll loop (rr: 1..32, class3: 1..5)\n"
               "  --depth K      requests kept in flight per originator (1 = back to back)\n"
               "  --requests N   measured requests per originator (20000), after --warmup (1000)\n"
               "  --gap-ms MS    idle time after each reply before the next request (0)\n"
               "  --timeout-ms   a reply later than this is counted as unanswered (1000)\n");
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
  if (ready) {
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
  return ready ? 0 : 1;
}
