// Connection Manager services: Forward_Open, Forward_Close and Unconnected_Send.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/connmgr.hpp"
#include "runtime/io.hpp"
#include "runtime/log.hpp"
#include "runtime/router.hpp"
#include "runtime/segment.hpp"
#include "runtime/sockets.hpp"
#include "runtime/wire.hpp"

namespace {

// Forward_Open data up to the connection path, which follows as pathSize words; a Large
// Forward_Open's network connection parameters take 4 bytes each instead of 2.
constexpr std::uint16_t kOpenFixedBytes = 36;
constexpr std::uint16_t kLargeOpenFixedBytes = 40;
// Connection size, bits 0-8 of 16-bit network connection parameters, bits 0-15 of 32-bit ones.
constexpr std::uint16_t kSizeMask16 = 0x01FF;
// The largest connection a class 3 Forward_Open may ask for: a message and its sequence count
// in one data item.
constexpr std::uint16_t kClass3SizeMax = kCpfItemDataMax;
// Forward_Close data up to its path size, reserved byte and (unexamined) path.
constexpr std::uint16_t kCloseFixedBytes = 10;
// Unconnected_Send data before the embedded message: priority/tick, timeout ticks, length.
constexpr std::uint16_t kSendHeaderBytes = 4;

constexpr std::uint8_t kServerClass3Mask = 0x8F;
constexpr std::uint8_t kServerClass3 = 0x83;

// The connection being asked for, parsed before it is known whether it is admitted.
ConnectionRecord g_asked;
// The request that an Unconnected_Send carries.
CipRequest g_embedded;

// The request path of Forward_Open and Forward_Close must name an allowed target.
bool checkTarget(CpfContext* ctx) {
  CipPath path;
  if (!eips_parsePath(ctx->request, &path)) {
    eips_setError(ctx, kCipPathSegmentError, 1, 0x0000);
    return false;
  }
  if (path.classId == 0 || path.instance == 0) {
    eips_setError(ctx, kCipPathUnknown, 0, 0);
    return false;
  }
  for (const ConnectionTarget& t : ConnectionTargets) {
    if (t.row->classId == path.classId && t.row->instance == path.instance) {
      const bool accepts = t.row->handlers[kSlotForwardOpen] != nullptr;
      if (!accepts) {
        eips_setError(ctx, kCipServiceNotSupported, 0, 0);
      }
      return accepts;
    }
  }
  eips_setError(ctx, kCipPathUnknown, 0, 0);
  return false;
}

// "serial/vendor/originator serial" and the connection path (its first words), for the log.
struct Described {
  char triad[32];
  char path[3 * 2 * 32 + 8];
};
Described describe(const ConnectionRecord* r) {
  constexpr std::uint8_t kShownWords = 32;
  Described d{};
  std::snprintf(d.triad, sizeof d.triad, "%04X/%04X/%08X", r->serialNumber, r->vendorId,
                r->originatorSerial);
  std::snprintf(d.path, sizeof d.path, "-");
  std::size_t at = 0;
  for (std::uint8_t i = 0; i < r->pathSize && i < kShownWords; ++i) {
    const int n = std::snprintf(d.path + at, sizeof d.path - at, "%s%02X %02X", i == 0 ? "" : " ",
                                r->path[i] & 0xFF, r->path[i] >> 8);
    at += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  if (r->pathSize > kShownWords) {
    std::snprintf(d.path + at, sizeof d.path - at, " ...");
  }
  return d;
}

// The service for the log; a Large Forward_Open's lines still read "Forward_Open from".
const char* serviceName(const CpfContext* ctx) {
  switch (ctx->request->service) {
  case kSvcForwardClose: return "Forward_Close";
  case kSvcLargeForwardOpen: return "Large Forward_Open";
  default: return "Forward_Open";
  }
}

// General status 0x01 with the extended status and the triad of the request; `supported`, when
// not 0, follows the extended status (the largest connection size taken, for 0x0109).
void refuse(CpfContext* ctx, std::uint16_t extended, const ConnectionRecord* asked,
            std::uint16_t supported = 0) {
  const Described d = describe(asked);
  eips_log(LOG_INFO, "%s from %s refused: 0x%04X %s (connection %s, path %s)", serviceName(ctx),
           eips_requestPeer(), extended, eips_extendedStatusName(extended), d.triad, d.path);
  CipResponse* rsp = ctx->response;
  eips_setError(ctx, kCipConnectionFailure, 1, extended);
  if (supported != 0) {
    rsp->additionalSize = 2;
    rsp->additionalStatus[1] = supported;
  }
  rsp->dataLength = 0;
  eips_replyPutU16(rsp, asked->serialNumber);
  eips_replyPutU16(rsp, asked->vendorId);
  eips_replyPutU32(rsp, asked->originatorSerial);
  eips_replyPutU8(rsp, 0);  // remaining path size
  eips_replyPutU8(rsp, 0);
}

// The reply of an opened connection: its IDs, the request's triad and the intervals taken.
void openSucceeded(CpfContext* ctx, const ConnectionRecord* asked, const OpenedConnection& opened) {
  const Described d = describe(asked);
  eips_log(LOG_INFO,
           "%s from %s accepted: class %u, connection %s, path %s, RPI %u/%u us (O->T/T->O)",
           serviceName(ctx), eips_requestPeer(), asked->transport & kTransportClassMask, d.triad,
           d.path, opened.o2tApi, opened.t2oApi);
  CipResponse* rsp = ctx->response;
  eips_replyPutU32(rsp, opened.o2tId);
  eips_replyPutU32(rsp, opened.t2oId);
  eips_replyPutU16(rsp, asked->serialNumber);
  eips_replyPutU16(rsp, asked->vendorId);
  eips_replyPutU32(rsp, asked->originatorSerial);
  eips_replyPutU32(rsp, opened.o2tApi);
  eips_replyPutU32(rsp, opened.t2oApi);
  eips_replyPutU8(rsp, 0);  // application reply size
  eips_replyPutU8(rsp, 0);
  connectionTimedOut = 0;
}

// What the reply of a class 3 connection carries: the record's own IDs and intervals; its data
// comes from the TCP connection, so no socket address goes with them.
OpenedConnection opened(const ConnectionRecord* record) {
  return OpenedConnection{record->o2tId, record->t2oId, record->o2tApi, record->t2oApi, 0};
}

bool sameTriad(const ConnectionRecord* a, std::uint16_t serial, std::uint16_t vendor,
               std::uint32_t originatorSerial) {
  return a->serialNumber == serial && a->vendorId == vendor &&
         a->originatorSerial == originatorSerial;
}

// 32-bit network connection parameters in the 16-bit form the admission reads: owner, type,
// priority and fixed/variable move from bits 25-31 to bits 9-15; the size is kept apart.
std::uint16_t narrowParams(std::uint32_t params) {
  const std::uint32_t size = params & 0xFFFF;
  return static_cast<std::uint16_t>(((params >> 16) & 0xFE00) | (size & kSizeMask16));
}

// Reads the Forward_Open (or Large Forward_Open) data into g_asked. False (with the reply set)
// when its length does not match the path size it announces.
bool parseOpen(CpfContext* ctx) {
  const CipRequest* req = ctx->request;
  const bool large = req->service == kSvcLargeForwardOpen;
  const std::uint16_t fixed = large ? kLargeOpenFixedBytes : kOpenFixedBytes;
  if (req->dataLength < fixed) {
    eips_setError(ctx, kCipNotEnoughData, 0, 0);
    return false;
  }
  const std::uint8_t* d = req->data;
  const std::uint16_t expected = static_cast<std::uint16_t>(fixed + 2 * d[fixed - 1]);
  if (req->dataLength != expected) {
    eips_setError(ctx, req->dataLength > expected ? kCipTooMuchData : kCipNotEnoughData, 0, 0);
    return false;
  }
  ConnectionRecord& r = g_asked;
  r = ConnectionRecord{};
  r.priorityTick = d[0];
  r.timeoutTicks = d[1];
  r.o2tId = wire::getU32Le(d + 2);
  r.t2oId = wire::getU32Le(d + 6);
  r.serialNumber = wire::getU16Le(d + 10);
  r.vendorId = wire::getU16Le(d + 12);
  r.originatorSerial = wire::getU32Le(d + 14);
  r.timeoutMultiplier = d[18];  // three reserved bytes follow
  r.o2tRpi = wire::getU32Le(d + 22);
  if (large) {
    const std::uint32_t o2t = wire::getU32Le(d + 26);
    const std::uint32_t t2o = wire::getU32Le(d + 34);
    r.t2oRpi = wire::getU32Le(d + 30);
    r.o2tParams = narrowParams(o2t);
    r.t2oParams = narrowParams(t2o);
    r.o2tSize = static_cast<std::uint16_t>(o2t & 0xFFFF);
    r.t2oSize = static_cast<std::uint16_t>(t2o & 0xFFFF);
  } else {
    r.o2tParams = wire::getU16Le(d + 26);
    r.t2oRpi = wire::getU32Le(d + 28);
    r.t2oParams = wire::getU16Le(d + 32);
    r.o2tSize = r.o2tParams & kSizeMask16;
    r.t2oSize = r.t2oParams & kSizeMask16;
  }
  r.transport = d[fixed - 2];
  r.pathSize = d[fixed - 1];
  for (std::uint16_t i = 0; i < r.pathSize; ++i) {
    r.path[i] = wire::getU16Le(d + fixed + std::size_t{2} * i);
  }
  return true;
}

// A class 3 connection goes to the Message Router; returns 0 or the extended status.
std::uint16_t walkClass3Path(const ConnectionRecord* r) {
  const PathWords path = PathWords::ofHost(r->path, r->pathSize);
  bool haveClass = false;
  bool haveInstance = false;
  std::uint16_t classId = 0;
  std::uint16_t instance = 0;
  for (std::uint16_t i = 0; i < path.count();) {
    Segment seg;
    if (const std::uint16_t status = eips_readCheckedSegment(path, i, &seg); status != 0) {
      return status;
    }
    switch (seg.kind) {
    case SegmentKind::Port: break;  // the route to us; its link address does not matter here
    case SegmentKind::ElectronicKey: break;
    case SegmentKind::Class:
      if (haveClass || haveInstance) {
        return kExtPathSegment;
      }
      classId = seg.value;
      haveClass = true;
      break;
    case SegmentKind::Instance:
      if (!haveClass || haveInstance) {
        return kExtPathSegment;
      }
      instance = seg.value;
      haveInstance = true;
      break;
    default: return kExtPathSegment;
    }
    i = static_cast<std::uint16_t>(i + seg.words);
  }
  if (!haveClass || !haveInstance || classId != kClassMessageRouter || instance != 1) {
    return kExtPathSegment;
  }
  return 0;
}

// Both Sockaddr Info items of a class 0/1 Forward_Open reply: where the originator sends its
// data and where ours comes from.
void addSockaddrItems(CpfContext* ctx, std::uint32_t t2oAddr) {
  const std::uint32_t addrs[2] = {local_localAddress(), t2oAddr};
  const std::uint16_t types[2] = {kItemSockaddrO2T, kItemSockaddrT2O};
  for (int i = 0; i < 2; ++i) {
    CpfItem& item = ctx->items[2 + i];
    item.type = types[i];
    item.length = 16;
    std::memset(item.data, 0, 16);
    wire::putU16Be(item.data, 2);  // AF_INET
    wire::putU16Be(item.data + 2, kIoPort);
    wire::putU32Be(item.data + 4, addrs[i]);
  }
  ctx->itemCount = 4;
}

// Class 0/1 connections are opened by the I/O module; the reply carries both socket addresses.
void admitIo(CpfContext* ctx, EncapSession* session, const ConnectionRecord* asked) {
  OpenedConnection result{};
  if (const std::uint16_t status = eips_io_open(asked, session, ctx->fd, &result); status != 0) {
    refuse(ctx, status, asked);
    return;
  }
  openSucceeded(ctx, asked, result);
  addSockaddrItems(ctx, result.t2oAddr);
}

void admitClass3(CpfContext* ctx, EncapSession* session, const ConnectionRecord* asked) {
  if ((asked->transport & kServerClass3Mask) != kServerClass3) {
    refuse(ctx, kExtTransportNotSupported, asked);
    return;
  }
  if (eips_conn_type(asked->t2oParams) != kConnTypePointToPoint ||
      eips_conn_type(asked->o2tParams) != kConnTypePointToPoint) {
    refuse(ctx, kExtConnectionType, asked);
    return;
  }
  if (asked->pathSize == 0) {
    refuse(ctx, kExtPathSegment, asked);
    return;
  }
  if (const std::uint16_t status = walkClass3Path(asked); status != 0) {
    refuse(ctx, status, asked);
    return;
  }
  // A message larger than one data item could neither be received nor answered.
  if (asked->o2tSize > kClass3SizeMax || asked->t2oSize > kClass3SizeMax) {
    refuse(ctx, kExtConnectionSize, asked, kClass3SizeMax);
    return;
  }
  ConnectionRecord** slot = session->class3[0] == nullptr   ? &session->class3[0]
                            : session->class3[1] == nullptr ? &session->class3[1]
                                                            : nullptr;
  ConnectionRecord* record = slot != nullptr ? eips_class3_allocate() : nullptr;
  if (record == nullptr) {
    refuse(ctx, kExtOutOfConnections, asked);
    return;
  }
  if (!eips_session_addRef(session)) {
    refuse(ctx, kExtOutOfConnections, asked);
    return;
  }
  *slot = record;

  *record = *asked;  // its timers stay
  record->inUse = 1;
  record->o2tApi = record->o2tRpi;
  record->t2oApi = record->t2oRpi;

  // An RPI of 0 would give a watchdog period of 0: the connection would die after its first
  // request. Any other RPI is taken (tools ask for several seconds); the watchdog is held
  // within the timer pool.
  if (record->timeoutMultiplier > kMaxMultiplierCode || record->o2tRpi == 0) {
    eips_class3_end(session, record);
    refuse(ctx, kExtRpiOrMultiplier, asked);
    return;
  }
  eips_conn_startWatchdog(record);
  openSucceeded(ctx, asked, opened(record));
}

// A Forward_Open with the triad of an open connection of the same session: a null one may
// change its timing, any other is a duplicate.
void reparameterise(CpfContext* ctx, ConnectionRecord* existing, const ConnectionRecord* asked) {
  if (eips_conn_type(asked->o2tParams) != kConnTypeNull ||
      eips_conn_type(asked->t2oParams) != kConnTypeNull) {
    refuse(ctx, kExtDuplicateOpen, asked);
    return;
  }
  if (asked->transport != existing->transport) {
    refuse(ctx, kExtTransportNotSupported, asked);
    return;
  }
  if (asked->pathSize != 0) {
    refuse(ctx, kExtPathSegment, asked);
    return;
  }
  if (asked->timeoutMultiplier > kMaxMultiplierCode || asked->o2tRpi == 0) {
    refuse(ctx, kExtRpiOrMultiplier, asked);
    return;
  }
  existing->priorityTick = asked->priorityTick;
  existing->timeoutTicks = asked->timeoutTicks;
  existing->o2tId = asked->o2tId;
  existing->t2oId = asked->t2oId;
  existing->timeoutMultiplier = asked->timeoutMultiplier;
  existing->o2tRpi = asked->o2tRpi;
  existing->t2oRpi = asked->t2oRpi;
  existing->o2tApi = asked->o2tRpi;
  existing->t2oApi = asked->t2oRpi;
  existing->transport = asked->transport;
  eips_conn_startWatchdog(existing);
  openSucceeded(ctx, asked, opened(existing));
}

// A class 0/1 connection named by its triad: closed, and its multicast production handed to
// a remaining follower; or a listen-only connection, which gives its reference back.
bool closeIoConnection(std::uint16_t serial, std::uint16_t vendor, std::uint32_t originatorSerial) {
  IoConnection* io = eips_io_findTriad(serial, vendor, originatorSerial);
  if (io == nullptr) {
    ListenOnly* listener = eips_io_findListener(serial, vendor, originatorSerial);
    if (listener == nullptr) {
      return false;
    }
    eips_io_endListener(listener);
    return true;
  }
  eips_io_end(io);
  return true;
}

}  // namespace

void eips_conn_forwardOpen(CpfContext* ctx, std::uint16_t /*row*/) {
  if (!checkTarget(ctx) || !parseOpen(ctx)) {
    return;
  }
  ConnectionRecord* asked = &g_asked;
  const std::uint32_t handle = ctx->header != nullptr ? ctx->header->sessionHandle : 0;
  EncapSession* session = eips_session_findByHandle(handle);
  if (session == nullptr) {
    // A connection must belong to a session that holds a reference for it.
    refuse(ctx, kExtOutOfConnections, asked);
    return;
  }
  asked->sessionHandle = session->handle;
  asked->o2tId = eips_conn_newId();

  for (ConnectionRecord* existing : session->class3) {
    if (existing != nullptr && existing->inUse != 0 &&
        sameTriad(existing, asked->serialNumber, asked->vendorId, asked->originatorSerial)) {
      reparameterise(ctx, existing, asked);
      return;
    }
  }
  if ((asked->transport & kTransportClassMask) >= 2) {
    admitClass3(ctx, session, asked);
  } else {
    admitIo(ctx, session, asked);
  }
}

void eips_conn_forwardClose(CpfContext* ctx, std::uint16_t /*row*/) {
  if (!checkTarget(ctx)) {
    return;
  }
  const CipRequest* req = ctx->request;
  if (req->dataLength < kCloseFixedBytes) {
    eips_setError(ctx, kCipNotEnoughData, 0, 0);
    return;
  }
  const std::uint16_t serial = wire::getU16Le(req->data + 2);
  const std::uint16_t vendor = wire::getU16Le(req->data + 4);
  const std::uint32_t originatorSerial = wire::getU32Le(req->data + 6);

  if (!closeIoConnection(serial, vendor, originatorSerial)) {
    ConnectionRecord* found = nullptr;
    for (ConnectionRecord& r : eips_class3Connections) {
      if (r.inUse != 0 && sameTriad(&r, serial, vendor, originatorSerial)) {
        found = &r;
        break;
      }
    }
    EncapSession* session =
        found != nullptr ? eips_session_findByHandle(found->sessionHandle) : nullptr;
    if (session == nullptr) {
      ConnectionRecord triad{};
      triad.serialNumber = serial;
      triad.vendorId = vendor;
      triad.originatorSerial = originatorSerial;
      refuse(ctx, kExtConnectionNotFound, &triad);
      return;
    }
    eips_class3_end(session, found);
  }
  eips_log(LOG_INFO, "Forward_Close from %s: connection %04X/%04X/%08X closed", eips_requestPeer(),
           serial, vendor, originatorSerial);
  CipResponse* rsp = ctx->response;
  eips_replyPutU16(rsp, serial);
  eips_replyPutU16(rsp, vendor);
  eips_replyPutU32(rsp, originatorSerial);
  eips_replyPutU8(rsp, 0);  // application reply size
  eips_replyPutU8(rsp, 0);
}

std::uint8_t eips_conn_unwrapSend(const CipRequest* send, CipRequest* embedded) {
  if (send->dataLength < kSendHeaderBytes) {
    return kCipNotEnoughData;
  }
  const std::uint16_t embeddedLength = wire::getU16Le(send->data + 2);
  const std::uint16_t available = static_cast<std::uint16_t>(send->dataLength - kSendHeaderBytes);
  const std::uint8_t* m = send->data + kSendHeaderBytes;
  // The embedded message must hold its service, path size and path.
  if (embeddedLength > available || embeddedLength < 2 || 2 + 2 * m[1] > embeddedLength) {
    return kCipNotEnoughData;
  }
  const std::uint16_t pathBytes = static_cast<std::uint16_t>(2 * m[1]);
  embedded->service = m[0];
  embedded->pathSize = m[1];
  std::memcpy(embedded->path, m + 2, pathBytes);
  // The pad byte and the route path that follow belong to the Unconnected_Send, not to the
  // embedded request: a request answers the same wrapped as sent directly.
  embedded->dataLength = static_cast<std::uint16_t>(embeddedLength - 2 - pathBytes);
  std::memcpy(embedded->data, m + 2 + pathBytes, embedded->dataLength);
  return kCipSuccess;
}

void eips_cm_unconnectedSend(CpfContext* ctx) {
  CipPath path;
  if (!eips_parsePath(ctx->request, &path)) {
    eips_setError(ctx, kCipPathSegmentError, 1, 0x0000);
    return;
  }
  if (path.classId != kClassConnectionManager || path.instance != 1) {
    eips_setError(ctx, kCipServiceNotSupported, 0, 0);
    return;
  }
  // Priority and timeout ticks do not matter: the embedded request is answered at once, and
  // its answer is the whole reply.
  if (const std::uint8_t status = eips_conn_unwrapSend(ctx->request, &g_embedded); status != 0) {
    eips_setError(ctx, status, 0, 0);
    return;
  }
  ctx->response->service = g_embedded.service;
  eips_router_routeEmbedded(ctx, &g_embedded);
}
