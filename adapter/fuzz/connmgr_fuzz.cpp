// The connection manager's paths for the adapter fuzz target: on a registered session, a
// Forward_Open that the input shapes is followed by a script of requests cut from the input —
// Forward_Open, Forward_Close and Unconnected_Send data, SendUnitData on the open connection,
// raw SendRRData bodies, class 0/1 Forward_Opens with the input's connection path, datagrams on
// the I/O port, and timer advances that let watchdogs, production and the session timer expire.
#include "connmgr_fuzz.hpp"

#include <cstring>

#include "runtime/connmgr.hpp"
#include "runtime/cpf.hpp"
#include "runtime/encap.hpp"
#include "runtime/io.hpp"
#include "runtime/sockets.hpp"
#include "runtime/streams.hpp"
#include "runtime/timers.hpp"
#include "runtime/wire.hpp"

namespace {

// Not in the socket table, so replies go nowhere.
constexpr std::int32_t kDescriptor = 1001;
constexpr std::uint16_t kSendRRData = 0x006F;
constexpr std::uint16_t kSendUnitData = 0x0070;

// Room for the largest body the encapsulation layer hands over (its receive buffer).
std::uint8_t g_body[kStreamBufferSize];

void send(std::uint16_t command, std::uint32_t session, std::uint16_t length) {
  const EncapHeader header{command, length, session, 0, {}, 0};
  const PeerContext peer{kTransportTcp, kDescriptor, 0, 0};
  eips_cpf_process(&header, g_body, &peer);
}

// A SendRRData to the Connection Manager: service, then its request data.
void connectionManager(std::uint8_t service, std::uint32_t session, const std::uint8_t* data,
                       std::size_t n) {
  static const std::uint8_t kHead[] = {0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0xB2, 0};
  const std::size_t room = sizeof g_body - sizeof kHead - 2 - 6;
  n = n < room ? n : room;
  std::memcpy(g_body, kHead, sizeof kHead);
  wire::putU16Le(g_body + sizeof kHead, static_cast<std::uint16_t>(6 + n));
  std::uint8_t* p = g_body + sizeof kHead + 2;
  const std::uint8_t message[] = {service, 2, 0x20, 0x06, 0x24, 0x01};
  std::memcpy(p, message, sizeof message);
  std::memcpy(p + sizeof message, data, n);
  send(kSendRRData, session, static_cast<std::uint16_t>(sizeof kHead + 2 + 6 + n));
}

void unitData(std::uint32_t session, std::uint32_t id, const std::uint8_t* data, std::size_t n) {
  const std::size_t room = sizeof g_body - 22;
  n = n < room ? n : room;
  static const std::uint8_t kHead[] = {0, 0, 0, 0, 0, 0, 2, 0, 0xA1, 0, 4, 0};
  std::memcpy(g_body, kHead, sizeof kHead);
  wire::putU32Le(g_body + 12, id);
  wire::putU16Le(g_body + 16, 0xB1);
  wire::putU16Le(g_body + 18, static_cast<std::uint16_t>(n));
  std::memcpy(g_body + 20, data, n);
  send(kSendUnitData, session, static_cast<std::uint16_t>(20 + n));
}

// An RPI from one input byte: whole milliseconds, or with the top bit set the edges of the
// supported range and the values past it that fed the timers a negative time.
std::uint32_t rpiFrom(std::uint8_t b) {
  static const std::uint32_t kEdges[] = {
      0, 1, kRpiMinUs - 1, kRpiMinUs, kRpiMaxUs, kRpiMaxUs + 1, 0x80000000u, 0xFFFFFFFFu};
  return (b & 0x80) != 0 ? kEdges[b & 7] : 1000u * b;
}

// A valid class 3 Forward_Open whose triad, RPI and multiplier come from the input.
std::uint32_t openConnection(std::uint32_t session, const std::uint8_t* seed) {
  std::uint8_t d[40] = {0x0A, 0x0E};
  std::memcpy(d + 10, seed, 8);  // triad
  d[18] = seed[8] & 0x07;
  wire::putU32Le(d + 22, rpiFrom(seed[9]));
  wire::putU16Le(d + 26, 0x43F4);
  wire::putU32Le(d + 28, rpiFrom(seed[9]));
  wire::putU16Le(d + 32, 0x43F4);
  d[34] = 0xA3;
  d[35] = 2;
  const std::uint8_t path[] = {0x20, 0x02, 0x24, 0x01};
  std::memcpy(d + 36, path, sizeof path);
  connectionManager(0x54, session, d, sizeof d);
  EncapSession* s = eips_session_findByHandle(session);
  return s != nullptr && s->class3[0] != nullptr ? s->class3[0]->o2tId : 0;
}

// A class 1 Forward_Open (sizes of the fuzz configuration's connection 0, multicast or not) on
// the connection path `path` of `words` words. `variant` changes the triad's serial number, and
// its bit 0x40 asks for the O->T size of a heartbeat (input-only and listen-only points).
void openIo(std::uint32_t session, const std::uint8_t* seed, const std::uint8_t* path,
            std::size_t words, std::uint8_t variant) {
  std::uint8_t d[36 + 2 * 255] = {0x0A, 0x0E};
  words = words < 255 ? words : 255;
  std::memcpy(d + 10, seed, 8);  // triad
  d[10] ^= variant;
  d[18] = seed[8] & 0x07;
  wire::putU32Le(d + 22, rpiFrom(seed[9]));
  wire::putU16Le(d + 26, 0x4800 | ((variant & 0x40) != 0 ? 2 : 2 + 4 + 4));
  wire::putU32Le(d + 28, rpiFrom(seed[9]));
  wire::putU16Le(d + 32, ((seed[8] & 0x80) != 0 ? 0x2800 : 0x4800) | (2 + 8));
  d[34] = (seed[8] & 0x40) != 0 ? 0x00 : 0x01;
  d[35] = static_cast<std::uint8_t>(words);
  std::memcpy(d + 36, path, 2 * words);
  connectionManager(0x54, session, d, 36 + 2 * words);
}

}  // namespace

void fuzzConnectionManager(const std::uint8_t* data, std::size_t size) {
  std::uint8_t registration[28] = {0x65, 0, 4, 0};
  registration[24] = 1;
  const PeerContext peer{kTransportTcp, kDescriptor, 0, 0};
  eips_encap_process(&peer, registration, sizeof registration);
  const int index = eips_session_findByFd(kDescriptor);
  if (index < 0 || size < 10) {
    eips_session_close(kDescriptor);
    return;
  }
  const std::uint32_t session = EIP_Sessions[index].handle;
  const std::uint32_t id = openConnection(session, data);
  static const std::uint8_t kOwnerPath[] = {0x20, 0x04, 0x24, 0x64, 0x2C, 0x02, 0x2C, 0x01};
  openIo(session, data, kOwnerPath, sizeof kOwnerPath / 2, 0);

  // Steps: kind, length, then that many bytes.
  std::size_t at = 10;
  while (size - at >= 2) {
    const std::uint8_t kind = data[at];
    std::size_t n = data[at + 1];
    at += 2;
    n = n < size - at ? n : size - at;
    const std::uint8_t* p = data + at;
    switch (kind % 9) {
    case 0: connectionManager(0x54, session, p, n); break;
    case 1: connectionManager(0x4E, session, p, n); break;
    case 2: connectionManager(0x52, session, p, n); break;
    case 3: unitData(session, id, p, n); break;
    case 4:
      // A body of the input's own making, under this session or a made-up one.
      std::memcpy(g_body, p, n);
      send((kind & 0x80) != 0 ? kSendUnitData : kSendRRData,
           (kind & 0x40) != 0 ? session + 1 : session, static_cast<std::uint16_t>(n));
      break;
    case 5: eips_timer_tick(n * 100000u); break;
    case 6: unitData(session, id + (kind >> 4), p, n); break;
    case 7:
      // The source the I/O records know (the session's peer), or another.
      eips_io_consume((kind & 0x80) != 0 ? 0 : local_peerAddress(kDescriptor), p,
                      static_cast<std::uint32_t>(n));
      break;
    default: openIo(session, data, p, n / 2, kind); break;
    }
    at += n;
  }
  eips_session_close(kDescriptor);
  // Records left by a session whose handle was lost end by their watchdogs.
  eips_timer_tick(0x7FFFFFFF);
}
