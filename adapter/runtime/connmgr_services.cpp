// Connection Manager services: Forward_Open, Forward_Close and Unconnected_Send.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/connmgr.hpp"
#include "runtime/io.hpp"
#include "runtime/router.hpp"
#include "runtime/segment.hpp"
#include "runtime/sockets.hpp"
#include "runtime/timers.hpp"
#include "runtime/wire.hpp"

namespace {

// Forward_Open data up to the connection path, which follows as pathSize words.
constexpr std::uint16_t kOpenFixedBytes = 36;
// Forward_Close data up to its path size, reserved byte and (unexamined) path.
constexpr std::uint16_t kCloseFixedBytes = 10;
// Unconnected_Send data before the embedded message: priority/tick, timeout ticks, length.
constexpr std::uint16_t kSendHeaderBytes = 4;

constexpr std::uint8_t kTransportClassMask = 0x0F;
constexpr std::uint8_t kServerClass3Mask = 0x8F;
constexpr std::uint8_t kServerClass3 = 0x83;

// Connection type, bits 13-14 of the network connection parameters.
constexpr std::uint16_t kTypeMask = 0x6000;
constexpr std::uint16_t kTypeNull = 0x0000;
constexpr std::uint16_t kTypeMulticast = 0x2000;
constexpr std::uint16_t kTypePointToPoint = 0x4000;

constexpr std::uint8_t kMaxMultiplierCode = 7;

struct ConnectionTarget {
  std::uint8_t classId;
  std::uint8_t instance;
  bool allowed;
};

// Objects a connection request may be addressed to; only the Connection Manager accepts.
constexpr ConnectionTarget kTargets[] = {
    {kClassIdentity, 0, false},
    {kClassIdentity, 1, false},
    {kClassMessageRouter, 0, false},
    {kClassMessageRouter, 1, false},
    {kClassConnectionManager, 0, false},
    {kClassConnectionManager, 1, true},
    {kClassPort, 0, false},
    {kClassPort, 1, false},
    {kClassTcpIp, 0, false},
    {kClassTcpIp, 1, false},
    {kClassEthernetLink, 0, false},
    {kClassEthernetLink, 1, false},
};

// The connection being asked for, parsed before it is known whether it is admitted.
ConnectionRecord g_asked;
// The request that an Unconnected_Send carries.
CipRequest g_embedded;

std::uint16_t connectionType(std::uint16_t params) {
  return params & kTypeMask;
}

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
  for (const ConnectionTarget& t : kTargets) {
    if (t.classId == path.classId && t.instance == path.instance) {
      if (!t.allowed) {
        eips_setError(ctx, kCipServiceNotSupported, 0, 0);
      }
      return t.allowed;
    }
  }
  eips_setError(ctx, kCipPathUnknown, 0, 0);
  return false;
}

// General status 0x01 with the extended status and the triad of the request.
void refuse(CpfContext* ctx, std::uint16_t extended, const ConnectionRecord* asked) {
  CipResponse* rsp = ctx->response;
  eips_setError(ctx, kCipConnectionFailure, 1, extended);
  rsp->dataLength = 0;
  eips_replyPutU16(rsp, asked->serialNumber);
  eips_replyPutU16(rsp, asked->vendorId);
  eips_replyPutU32(rsp, asked->originatorSerial);
  eips_replyPutU8(rsp, 0);  // remaining path size
  eips_replyPutU8(rsp, 0);
}

void openSucceeded(CpfContext* ctx, const ConnectionRecord* record) {
  CipResponse* rsp = ctx->response;
  eips_replyPutU32(rsp, record->o2tId);
  eips_replyPutU32(rsp, record->t2oId);
  eips_replyPutU16(rsp, record->serialNumber);
  eips_replyPutU16(rsp, record->vendorId);
  eips_replyPutU32(rsp, record->originatorSerial);
  eips_replyPutU32(rsp, record->o2tApi);
  eips_replyPutU32(rsp, record->t2oApi);
  eips_replyPutU8(rsp, 0);  // application reply size
  eips_replyPutU8(rsp, 0);
  connectionTimedOut = 0;
}

bool sameTriad(const ConnectionRecord* a, std::uint16_t serial, std::uint16_t vendor,
               std::uint32_t originatorSerial) {
  return a->serialNumber == serial && a->vendorId == vendor &&
         a->originatorSerial == originatorSerial;
}

// Reads the Forward_Open data into g_asked. False (with the reply set) when its length does
// not match the path size it announces.
bool parseOpen(CpfContext* ctx) {
  const CipRequest* req = ctx->request;
  if (req->dataLength < kOpenFixedBytes) {
    eips_setError(ctx, kCipNotEnoughData, 0, 0);
    return false;
  }
  const std::uint8_t* d = req->data;
  const std::uint16_t expected = static_cast<std::uint16_t>(kOpenFixedBytes + 2 * d[35]);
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
  r.o2tParams = wire::getU16Le(d + 26);
  r.t2oRpi = wire::getU32Le(d + 28);
  r.t2oParams = wire::getU16Le(d + 32);
  r.transport = d[34];
  r.pathSize = d[35];
  for (std::uint16_t i = 0; i < r.pathSize; ++i) {
    r.path[i] = wire::getU16Le(d + kOpenFixedBytes + std::size_t{2} * i);
  }
  return true;
}

PathWords connectionPath(const ConnectionRecord* r) {
  return PathWords::ofHost(r->path, r->pathSize);
}

// A class 3 connection goes to the Message Router; returns 0 or the extended status.
std::uint16_t walkClass3Path(const ConnectionRecord* r) {
  const PathWords path = connectionPath(r);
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

// What a class 0/1 connection path names.
struct IoPath {
  std::uint16_t classId;
  bool haveClass;
  std::uint16_t configInstance;
  bool haveConfigInstance;
  std::uint16_t points[2];  // consumed (O->T), produced (T->O)
  std::uint8_t pointCount;
  bool port1;
  std::uint8_t linkAddress;
  // The configuration words of the simple data segment, in place in the path.
  std::uint16_t configAt;
  std::uint16_t configWords;
};

// A connection point behind a port segment for port 1 is offset by its link address, within
// the 8-bit range whichever width the point was written in.
std::uint16_t connectionPoint(const IoPath* p, std::uint16_t value) {
  if (!p->port1 || value > 0xFF) {
    return value;
  }
  return static_cast<std::uint8_t>(value + 4 * p->linkAddress);
}

std::uint16_t walkIoPath(const ConnectionRecord* r, IoPath* p) {
  *p = IoPath{};
  const PathWords path = connectionPath(r);
  for (std::uint16_t i = 0; i < path.count();) {
    Segment seg;
    if (const std::uint16_t status = eips_readCheckedSegment(path, i, &seg); status != 0) {
      return status;
    }
    switch (seg.kind) {
    case SegmentKind::Port:
      p->port1 = true;
      p->linkAddress = static_cast<std::uint8_t>(seg.value);
      break;
    case SegmentKind::Class:
      if (p->haveClass || p->haveConfigInstance || p->pointCount != 0) {
        return kExtPathSegment;
      }
      p->classId = seg.value;
      p->haveClass = true;
      break;
    case SegmentKind::Instance:
      if (!p->haveClass || p->haveConfigInstance || p->pointCount != 0) {
        return kExtPathSegment;
      }
      p->configInstance = seg.value;
      p->haveConfigInstance = true;
      break;
    case SegmentKind::ConnectionPoint:
      if (!p->haveClass || p->pointCount == 2) {
        return kExtPathSegment;
      }
      p->points[p->pointCount++] = connectionPoint(p, seg.value);
      break;
    case SegmentKind::Network: break;
    case SegmentKind::SimpleData:
      p->configAt = static_cast<std::uint16_t>(i + 1);
      p->configWords = seg.value;
      break;
    case SegmentKind::ElectronicKey: break;
    default: return kExtPathSegment;
    }
    i = static_cast<std::uint16_t>(i + seg.words);
  }
  return 0;
}

// Hands the configuration instance and the simple data segment's words (low byte first) to
// the configuration handler.
void configure(const IoPath& path, const ConnectionRecord* asked) {
  IoStatusBlock.configInstance = 0;
  if (!path.haveConfigInstance) {
    return;
  }
  std::uint8_t data[kConfigDataMax];
  std::uint16_t n = 0;
  for (std::uint16_t i = 0; i < path.configWords && n + 2 <= kConfigDataMax; ++i) {
    wire::putU16Le(data + n, asked->path[path.configAt + i]);
    n = static_cast<std::uint16_t>(n + 2);
  }
  eips_io_configure(path.configInstance, data, n);
}

constexpr std::uint8_t kTriggerMask = 0x70;
constexpr std::uint8_t kTriggerApplication = 0x20;
constexpr std::uint16_t kConnectionSizeMask = 0x01FF;
constexpr std::uint16_t kRunIdleHeaderBytes = 4;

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

// The open record that produces `instance` to a multicast group, other than `except`.
IoConnection* multicastProducer(std::uint16_t instance, const IoConnection* except) {
  for (IoConnection& io : eips_ioConnections) {
    if (&io != except && io.state == kIoOpen && io.producedInstance == instance &&
        eips_io_isMulticast(io.t2oAddr)) {
      return &io;
    }
  }
  return nullptr;
}

// The record a class 0/1 connection takes: the link address of its port segment, else the
// position of its produced assembly. An input-only connection shares its producer's assembly,
// so it falls back to the lowest free record when that position is taken.
int ioRecordIndex(const IoPath& path, std::uint8_t kind) {
  if (path.port1) {
    return path.linkAddress;
  }
  int index = kIoConnections;
  for (int i = 0; i < kIoConnections; ++i) {
    if (eips_AsmT2OObj[i].instance != 0 && eips_AsmT2OObj[i].instance == path.points[1]) {
      index = i;
      break;
    }
  }
  if (kind == kKindInputOnly && index < kIoConnections &&
      eips_ioConnections[index].state == kIoOpen) {
    for (int i = 0; i < kIoConnections; ++i) {
      if (eips_ioConnections[i].state != kIoOpen) {
        return i;
      }
    }
  }
  return index;
}

// A listen-only connection joins the multicast producer of its assembly. It takes no record:
// an entry of the joined record's small table, and a reference on that record's session (the
// one whose parameters it gets), both given back by its own Forward_Close or when the joined
// record ends.
void admitListenOnly(CpfContext* ctx, const IoPath& path, const ConnectionRecord* asked) {
  if (eips_io_findListener(asked->serialNumber, asked->vendorId, asked->originatorSerial) !=
          nullptr ||
      eips_io_findTriad(asked->serialNumber, asked->vendorId, asked->originatorSerial) != nullptr) {
    refuse(ctx, kExtDuplicateOpen, asked);
    return;
  }
  IoConnection* owner = multicastProducer(path.points[1], nullptr);
  if (owner == nullptr) {
    refuse(ctx, kExtNoOwner, asked);
    return;
  }
  if (owner->conn.t2oRpi != asked->t2oRpi || !eips_conn_rpiSupported(asked->o2tRpi)) {
    refuse(ctx, kExtRpiOrMultiplier, asked);
    return;
  }
  ListenOnly* entry = eips_io_listenerCount(owner->t2oAddr) < kListenersPerGroup
                          ? eips_io_freeListener(owner)
                          : nullptr;
  if (entry == nullptr) {
    refuse(ctx, kExtOutOfConnections, asked);
    return;
  }
  // The owner's session may have closed while its record lives on: then no reference is held.
  EncapSession* s = eips_session_findByHandle(owner->conn.sessionHandle);
  if (s != nullptr && !eips_session_addRef(s)) {
    refuse(ctx, kExtOutOfConnections, asked);
    return;
  }
  entry->inUse = 1;
  entry->serialNumber = asked->serialNumber;
  entry->vendorId = asked->vendorId;
  entry->originatorSerial = asked->originatorSerial;
  entry->sessionHandle = s != nullptr ? s->handle : 0;
  ConnectionRecord reply = *asked;
  reply.t2oId = owner->conn.t2oId;
  reply.o2tApi = owner->conn.o2tApi;
  reply.t2oApi = owner->conn.t2oApi;
  configure(path, asked);
  openSucceeded(ctx, &reply);
  addSockaddrItems(ctx, owner->t2oAddr);
}

// Class 0/1 admission; every refusal after a record was taken gives the record back.
void admitIo(CpfContext* ctx, EncapSession* session, const ConnectionRecord* asked) {
  const std::uint16_t t2oType = connectionType(asked->t2oParams);
  if (t2oType != kTypeMulticast && t2oType != kTypePointToPoint) {
    refuse(ctx, kExtConnectionType, asked);
    return;
  }
  if (connectionType(asked->o2tParams) != kTypePointToPoint) {
    refuse(ctx, kExtConnectionType, asked);
    return;
  }
  if (asked->pathSize == 0) {
    refuse(ctx, kExtPathSegment, asked);
    return;
  }
  IoPath path;
  if (const std::uint16_t status = walkIoPath(asked, &path); status != 0) {
    refuse(ctx, status, asked);
    return;
  }
  if (2u * path.configWords > kConfigDataMax) {
    refuse(ctx, kExtConfigSize, asked);
    return;
  }
  const std::uint16_t consumed = path.points[0];
  const std::uint16_t produced = path.points[1];
  const bool heartbeat = consumed == kHeartbeatInputOnly || consumed == kHeartbeatListenOnly;
  const AssemblyEntry* producedAsm = eips_asm_findT2O(produced);
  if (!path.haveClass || path.classId != kClassAssembly || path.pointCount != 2 ||
      !(heartbeat || eips_asm_findO2T(consumed) != nullptr) || producedAsm == nullptr) {
    refuse(ctx, kExtPathSegment, asked);
    return;
  }
  const std::uint8_t kind = consumed == kHeartbeatInputOnly    ? kKindInputOnly
                            : consumed == kHeartbeatListenOnly ? kKindListenOnly
                                                               : kKindExclusiveOwner;
  const int index = ioRecordIndex(path, kind);
  if ((asked->transport & kTriggerMask) == kTriggerApplication) {
    refuse(ctx, kExtTransportNotSupported, asked);
    return;
  }
  const bool class1 = (asked->transport & kTransportClassMask) == 1;
  const std::uint16_t h = class1 ? 2 : 0;
  const std::int16_t producedSize = eips_asm_size(produced);
  const std::int16_t consumedSize = eips_asm_size(consumed);
  const std::uint16_t runIdle = consumedSize > 0 ? kRunIdleHeaderBytes : 0;
  const std::uint16_t o2tSize = asked->o2tParams & kConnectionSizeMask;
  // An assembly of 0 words is a heartbeat like the points 128 and 129; scanners that still
  // announce the run/idle header for it (size 6, or 4 for class 0) keep it alive all the same.
  const bool headerWithoutData =
      !heartbeat && consumedSize == 0 && o2tSize == h + kRunIdleHeaderBytes;
  if ((asked->t2oParams & kConnectionSizeMask) != h + 2 * producedSize ||
      (o2tSize != h + runIdle + 2 * consumedSize && !headerWithoutData)) {
    refuse(ctx, kExtConnectionSize, asked);
    return;
  }
  if (kind == kKindExclusiveOwner) {
    for (const IoConnection& io : eips_ioConnections) {
      if (io.state == kIoOpen && io.consumedInstance == consumed &&
          io.producedInstance == produced) {
        refuse(ctx, kExtOwnershipConflict, asked);
        return;
      }
    }
  }
  if (kind == kKindListenOnly) {
    admitListenOnly(ctx, path, asked);
    return;
  }
  if (index >= kIoConnections || eips_ioConnections[index].state == kIoOpen) {
    refuse(ctx, kExtOutOfConnections, asked);
    return;
  }
  IoConnection* io = &eips_ioConnections[index];
  io->state = kIoOpen;
  const std::uint16_t watchdog = io->conn.watchdogTimer;
  const std::uint16_t production = io->conn.productionTimer;
  io->conn = *asked;
  io->conn.watchdogTimer = watchdog;
  io->conn.productionTimer = production;
  io->conn.recordIndex = io->recordIndex;
  io->conn.inUse = 1;
  io->kind = kind;
  io->conn.o2tApi = asked->o2tRpi;
  io->conn.t2oApi = asked->t2oRpi;
  const auto giveBack = [&](std::uint16_t extended) {
    eips_io_release(io);
    refuse(ctx, extended, asked);
  };
  if (!eips_conn_rpiSupported(asked->o2tRpi) || !eips_conn_rpiSupported(asked->t2oRpi) ||
      asked->timeoutMultiplier > kMaxMultiplierCode) {
    giveBack(kExtRpiOrMultiplier);
    return;
  }
  io->o2tPort = kIoPort;
  io->t2oPort = kIoPort;
  io->consumedInstance = consumed;
  io->consumedSize = static_cast<std::uint16_t>(consumedSize);
  const AssemblyEntry* consumedAsm = eips_asm_findO2T(consumed);
  io->consumedData = consumedAsm != nullptr ? consumedAsm->data : nullptr;
  io->producedInstance = produced;
  io->producedSize = static_cast<std::uint16_t>(producedSize);
  io->producedData = producedAsm->data;
  if ((io->consumedSize != 0 && io->consumedData == nullptr) ||
      (io->producedSize != 0 && io->producedData == nullptr)) {
    giveBack(kExtDataAreaMissing);
    return;
  }
  eips_conn_startWatchdog(&io->conn);
  // Connections with the same RPI produce on one grid of the pool's clock, so that they are
  // served by one pass instead of waking the loop once each.
  const std::uint32_t api = io->conn.t2oApi;
  eips_timer_set(production, api - static_cast<std::uint32_t>(eips_timer_clock() % api), api);
  io->peerAddr = local_peerAddress(ctx->fd);
  if (t2oType == kTypePointToPoint) {
    io->t2oAddr = io->peerAddr;
  } else if (const IoConnection* producer = multicastProducer(produced, io)) {
    eips_timer_stop(production);
    if (producer->conn.t2oRpi != asked->t2oRpi) {
      giveBack(kExtRpiOrMultiplier);
      return;
    }
    io->t2oAddr = producer->t2oAddr;
    io->conn.t2oId = producer->conn.t2oId;
  } else {
    io->t2oAddr = eips_io_allocMulticast();
    if (io->t2oAddr == 0) {
      // Every group of this adapter is taken: producing to 0.0.0.0 would reach no one.
      giveBack(kExtOutOfConnections);
      return;
    }
    io->conn.t2oId = eips_conn_newId();
  }
  if (!eips_session_addRef(session)) {
    giveBack(kExtOutOfConnections);
    return;
  }
  configure(path, asked);
  openSucceeded(ctx, &io->conn);
  addSockaddrItems(ctx, io->t2oAddr);
}

void admitClass3(CpfContext* ctx, EncapSession* session, const ConnectionRecord* asked) {
  if ((asked->transport & kServerClass3Mask) != kServerClass3) {
    refuse(ctx, kExtTransportNotSupported, asked);
    return;
  }
  if (connectionType(asked->t2oParams) != kTypePointToPoint ||
      connectionType(asked->o2tParams) != kTypePointToPoint) {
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

  const std::uint16_t watchdog = record->watchdogTimer;
  const std::uint16_t production = record->productionTimer;
  const std::uint32_t index = record->recordIndex;
  *record = *asked;
  record->watchdogTimer = watchdog;
  record->productionTimer = production;
  record->recordIndex = index;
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
  openSucceeded(ctx, record);
}

// A Forward_Open with the triad of an open connection of the same session: a null one may
// change its timing, any other is a duplicate.
void reparameterise(CpfContext* ctx, ConnectionRecord* existing, const ConnectionRecord* asked) {
  if (connectionType(asked->o2tParams) != kTypeNull ||
      connectionType(asked->t2oParams) != kTypeNull) {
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
  openSucceeded(ctx, existing);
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
