// Opening a class 0/1 connection: the connection path, the sizes and ownership, the record it
// takes (or the multicast producer a listen-only connection joins), its timers and its T->O
// address.

#include <cstdint>

#include "runtime/encap.hpp"
#include "runtime/io.hpp"
#include "runtime/segment.hpp"
#include "runtime/sockets.hpp"
#include "runtime/timers.hpp"
#include "runtime/wire.hpp"

namespace {

// Production trigger, bits 4-6 of the transport byte: the application trigger is refused.
constexpr std::uint8_t kTriggerMask = 0x70;
constexpr std::uint8_t kTriggerApplication = 0x20;
constexpr std::uint16_t kRunIdleHeaderBytes = 4;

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

// What the checks made of a request before any record is taken.
struct IoRequest {
  IoPath path;
  std::uint16_t consumed;
  std::uint16_t produced;
  std::uint8_t kind;
  std::int16_t consumedSize;
  std::int16_t producedSize;
  const AssemblyEntry* producedAsm;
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
  const PathWords path = PathWords::ofHost(r->path, r->pathSize);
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

// The connection types and the path: what is asked for must exist and be named in order.
std::uint16_t checkPath(const ConnectionRecord* asked, IoRequest* req) {
  const std::uint16_t t2oType = eips_conn_type(asked->t2oParams);
  if (t2oType != kConnTypeMulticast && t2oType != kConnTypePointToPoint) {
    return kExtConnectionType;
  }
  if (eips_conn_type(asked->o2tParams) != kConnTypePointToPoint) {
    return kExtConnectionType;
  }
  if (asked->pathSize == 0) {
    return kExtPathSegment;
  }
  const IoPath& path = req->path;
  if (const std::uint16_t status = walkIoPath(asked, &req->path); status != 0) {
    return status;
  }
  if (2u * path.configWords > kConfigDataMax) {
    return kExtConfigSize;
  }
  req->consumed = path.points[0];
  req->produced = path.points[1];
  const bool heartbeat =
      req->consumed == kHeartbeatInputOnly || req->consumed == kHeartbeatListenOnly;
  req->producedAsm = eips_asm_findT2O(req->produced);
  if (!path.haveClass || path.classId != kClassAssembly || path.pointCount != 2 ||
      !(heartbeat || eips_asm_findO2T(req->consumed) != nullptr) || req->producedAsm == nullptr) {
    return kExtPathSegment;
  }
  req->kind = req->consumed == kHeartbeatInputOnly    ? kKindInputOnly
              : req->consumed == kHeartbeatListenOnly ? kKindListenOnly
                                                      : kKindExclusiveOwner;
  return 0;
}

// The trigger, the connection sizes against the assemblies', and an owner's exclusivity.
std::uint16_t checkSizes(const ConnectionRecord* asked, IoRequest* req) {
  if ((asked->transport & kTriggerMask) == kTriggerApplication) {
    return kExtTransportNotSupported;
  }
  const bool class1 = (asked->transport & kTransportClassMask) == 1;
  const bool heartbeat = req->kind != kKindExclusiveOwner;
  const std::uint16_t h = class1 ? 2 : 0;
  req->producedSize = eips_asm_size(req->produced);
  req->consumedSize = eips_asm_size(req->consumed);
  const std::uint16_t runIdle = req->consumedSize > 0 ? kRunIdleHeaderBytes : 0;
  const std::uint16_t o2tSize = asked->o2tSize;
  // An assembly of 0 words is a heartbeat like the points 128 and 129; scanners that still
  // announce the run/idle header for it (size 6, or 4 for class 0) keep it alive all the same.
  const bool headerWithoutData =
      !heartbeat && req->consumedSize == 0 && o2tSize == h + kRunIdleHeaderBytes;
  if (asked->t2oSize != h + 2 * req->producedSize ||
      (o2tSize != h + runIdle + 2 * req->consumedSize && !headerWithoutData)) {
    return kExtConnectionSize;
  }
  if (req->kind == kKindExclusiveOwner) {
    for (const IoConnection& io : eips_ioConnections) {
      if (io.state == kIoOpen && io.consumedInstance == req->consumed &&
          io.producedInstance == req->produced) {
        return kExtOwnershipConflict;
      }
    }
  }
  return 0;
}

// A listen-only connection joins the multicast producer of its assembly. It takes no record:
// an entry of the joined record's small table, and a reference on that record's session (the
// one whose parameters it gets), both given back by its own Forward_Close or when the joined
// record ends.
std::uint16_t openListenOnly(const IoRequest& req, const ConnectionRecord* asked,
                             OpenedConnection* opened) {
  if (eips_io_findListener(asked->serialNumber, asked->vendorId, asked->originatorSerial) !=
          nullptr ||
      eips_io_findTriad(asked->serialNumber, asked->vendorId, asked->originatorSerial) != nullptr) {
    return kExtDuplicateOpen;
  }
  IoConnection* owner = multicastProducer(req.produced, nullptr);
  if (owner == nullptr) {
    return kExtNoOwner;
  }
  if (owner->conn.t2oRpi != asked->t2oRpi || !eips_conn_rpiSupported(asked->o2tRpi)) {
    return kExtRpiOrMultiplier;
  }
  ListenOnly* entry = eips_io_listenerCount(owner->t2oAddr) < kListenersPerGroup
                          ? eips_io_freeListener(owner)
                          : nullptr;
  if (entry == nullptr) {
    return kExtOutOfConnections;
  }
  // The owner's session may have closed while its record lives on: then no reference is held.
  EncapSession* s = eips_session_findByHandle(owner->conn.sessionHandle);
  if (s != nullptr && !eips_session_addRef(s)) {
    return kExtOutOfConnections;
  }
  entry->inUse = 1;
  entry->serialNumber = asked->serialNumber;
  entry->vendorId = asked->vendorId;
  entry->originatorSerial = asked->originatorSerial;
  entry->sessionHandle = s != nullptr ? s->handle : 0;
  configure(req.path, asked);
  *opened = OpenedConnection{asked->o2tId, owner->conn.t2oId, owner->conn.o2tApi,
                             owner->conn.t2oApi, owner->t2oAddr};
  return 0;
}

// Fills a taken record with the request and its assemblies.
std::uint16_t fillRecord(IoConnection* io, const IoRequest& req, const ConnectionRecord* asked) {
  io->state = kIoOpen;
  io->conn = *asked;  // its timers stay
  io->conn.inUse = 1;
  io->kind = req.kind;
  io->conn.o2tApi = asked->o2tRpi;
  io->conn.t2oApi = asked->t2oRpi;
  if (!eips_conn_rpiSupported(asked->o2tRpi) || !eips_conn_rpiSupported(asked->t2oRpi) ||
      asked->timeoutMultiplier > kMaxMultiplierCode) {
    return kExtRpiOrMultiplier;
  }
  io->o2tPort = kIoPort;
  io->t2oPort = kIoPort;
  io->consumedInstance = req.consumed;
  io->consumedSize = static_cast<std::uint16_t>(req.consumedSize);
  const AssemblyEntry* consumedAsm = eips_asm_findO2T(req.consumed);
  io->consumedData = consumedAsm != nullptr ? consumedAsm->data : nullptr;
  io->producedInstance = req.produced;
  io->producedSize = static_cast<std::uint16_t>(req.producedSize);
  io->producedData = req.producedAsm->data;
  if ((io->consumedSize != 0 && io->consumedData == nullptr) ||
      (io->producedSize != 0 && io->producedData == nullptr)) {
    return kExtDataAreaMissing;
  }
  return 0;
}

// Starts the record's watchdog and production, and chooses where its data goes: to the peer,
// to the group of the record that already produces the assembly (which goes on producing for
// both), or to a new group.
std::uint16_t startRecord(IoConnection* io, const ConnectionRecord* asked, std::int32_t fd) {
  eips_conn_startWatchdog(&io->conn);
  // Connections with the same RPI produce on one grid of the pool's clock, so that they are
  // served by one pass instead of waking the loop once each.
  const std::uint16_t production = io->conn.timers.production;
  const std::uint32_t api = io->conn.t2oApi;
  eips_timer_set(production, api - static_cast<std::uint32_t>(eips_timer_clock() % api), api);
  io->peerAddr = local_peerAddress(fd);
  if (eips_conn_type(asked->t2oParams) == kConnTypePointToPoint) {
    io->t2oAddr = io->peerAddr;
  } else if (const IoConnection* producer = multicastProducer(io->producedInstance, io)) {
    eips_timer_stop(production);
    if (producer->conn.t2oRpi != asked->t2oRpi) {
      return kExtRpiOrMultiplier;
    }
    io->t2oAddr = producer->t2oAddr;
    io->conn.t2oId = producer->conn.t2oId;
  } else {
    io->t2oAddr = eips_io_allocMulticast();
    if (io->t2oAddr == 0) {
      // Every group of this adapter is taken: producing to 0.0.0.0 would reach no one.
      return kExtOutOfConnections;
    }
    io->conn.t2oId = eips_conn_newId();
  }
  return 0;
}

}  // namespace

std::uint16_t eips_io_open(const ConnectionRecord* asked, EncapSession* session, std::int32_t fd,
                           OpenedConnection* opened) {
  IoRequest req{};
  if (const std::uint16_t status = checkPath(asked, &req); status != 0) {
    return status;
  }
  if (const std::uint16_t status = checkSizes(asked, &req); status != 0) {
    return status;
  }
  if (req.kind == kKindListenOnly) {
    return openListenOnly(req, asked, opened);
  }
  const int index = ioRecordIndex(req.path, req.kind);
  if (index >= kIoConnections || eips_ioConnections[index].state == kIoOpen) {
    return kExtOutOfConnections;
  }
  // Every refusal from here gives the record back.
  IoConnection* io = &eips_ioConnections[index];
  std::uint16_t status = fillRecord(io, req, asked);
  if (status == 0) {
    status = startRecord(io, asked, fd);
  }
  if (status == 0 && !eips_session_addRef(session)) {
    status = kExtOutOfConnections;
  }
  if (status != 0) {
    eips_io_release(io);
    return status;
  }
  configure(req.path, asked);
  *opened = OpenedConnection{io->conn.o2tId, io->conn.t2oId, io->conn.o2tApi, io->conn.t2oApi,
                             io->t2oAddr};
  return 0;
}
