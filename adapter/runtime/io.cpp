// Class 0/1 I/O data exchange: assemblies, records, production, consumption, watchdog.

#include "runtime/io.hpp"

#include <cstring>

#include "runtime/encap.hpp"
#include "runtime/fatal.hpp"
#include "runtime/hooks.hpp"
#include "runtime/log.hpp"
#include "runtime/sockets.hpp"
#include "runtime/timers.hpp"
#include "runtime/wire.hpp"

AssemblyArea eips_inputAssemblies[kIoConnections];
AssemblyArea eips_outputAssemblies[kIoConnections];
AssemblyEntry eips_AsmT2OObj[kIoConnections];
AssemblyEntry eips_AsmO2TObj[kIoConnections];
IoConnection eips_ioConnections[kIoConnections];
IoStatusBlockRecord IoStatusBlock;
std::uint16_t eips_multicastCounter;

namespace {

constexpr std::uint16_t kMaxItemLength = 512;
constexpr std::uint32_t kRunBit = 1;
constexpr std::uint8_t kMulticastGroups = 32;

// Item count, Sequenced Address item, Connected Data item header, sequence count, data.
std::uint8_t produceBuffer[2 + 4 + 8 + 4 + 2 + kAssemblyDataBytes];

// Whether the record has accepted an O->T datagram since it opened: the first sequence number
// is taken whatever its value.
bool o2tSeen[kIoConnections];
// Whether the record has applied class 1 data since it opened: the first data is applied
// whatever its 16-bit count (a scanner may start at 0, the count's value when none was seen).
bool countSeen[kIoConnections];

IoConnection* recordAt(std::uint32_t index) {
  return index < static_cast<std::uint32_t>(kIoConnections) ? &eips_ioConnections[index] : nullptr;
}

void releaseSessionOf(const IoConnection* io) {
  eips_session_release(eips_session_findByHandle(io->conn.sessionHandle));
}

bool isClass1(const IoConnection* io) {
  return (io->conn.transport & 0x0F) == 1;
}

bool isHeartbeat(std::uint16_t consumedInstance) {
  return consumedInstance == kHeartbeatInputOnly || consumedInstance == kHeartbeatListenOnly;
}

// A connection that consumes no data (a heartbeat point, or an assembly of 0 words): admission
// gave it an O->T size without a run/idle header, and anything it receives only keeps it alive.
bool consumesNothing(const IoConnection* io) {
  return isHeartbeat(io->consumedInstance) || io->consumedSize == 0;
}

void productionTick(std::uint16_t index, std::uint32_t arg, EipsTimer*) {
  eips_io_produce(arg);
  eips_timer_restartInPhase(index);
}

void watchdogTick(std::uint16_t index, std::uint32_t arg, EipsTimer*) {
  eips_io_timeout(index, arg);
}

std::uint32_t indexOf(const IoConnection* io) {
  return io->conn.timers.recordIndex;
}

void resetRecord(IoConnection* io) {
  *io = IoConnection{};  // its timers and index stay
  const std::uint32_t index = indexOf(io);
  io->o2tSequence = 0xFFFFFFFFu;
  io->consumedInstance = kNoInstance;
  io->producedInstance = kNoInstance;
  o2tSeen[index] = false;
  countSeen[index] = false;
}

const AssemblyEntry* findIn(const AssemblyEntry* list, std::uint16_t instance) {
  if (instance == 0) {
    return nullptr;
  }
  for (int i = 0; i < kIoConnections; ++i) {
    if (list[i].instance == instance) {
      return &list[i];
    }
  }
  return nullptr;
}

}  // namespace

void eips_data_init() {
  eips_ioConfig_load();
  eips_asm_areasInit();
}

void eips_asm_areasInit() {
  for (int i = 0; i < kIoConnections; ++i) {
    AssemblyArea& in = eips_inputAssemblies[i];
    AssemblyArea& out = eips_outputAssemblies[i];
    in = AssemblyArea{};
    out = AssemblyArea{};
    in.instance = static_cast<std::uint16_t>(1 + 4 * i);
    out.instance = static_cast<std::uint16_t>(2 + 4 * i);
    in.sizeWords = static_cast<std::uint16_t>(AdapterConfig.connections[i].inputSize);
    out.sizeWords = static_cast<std::uint16_t>(AdapterConfig.connections[i].outputSize);
  }
}

void eips_asm_init() {
  const std::uint32_t n = AdapterConfig.connectionCount < static_cast<std::uint32_t>(kIoConnections)
                              ? AdapterConfig.connectionCount
                              : static_cast<std::uint32_t>(kIoConnections);
  for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(kIoConnections); ++i) {
    AssemblyEntry& t2o = eips_AsmT2OObj[i];
    AssemblyEntry& o2t = eips_AsmO2TObj[i];
    t2o = AssemblyEntry{};
    o2t = AssemblyEntry{};
    if (i >= n) {
      continue;
    }
    AssemblyArea& in = eips_inputAssemblies[i];
    AssemblyArea& out = eips_outputAssemblies[i];
    t2o = AssemblyEntry{in.instance, static_cast<std::int16_t>(in.sizeWords), in.data};
    o2t = AssemblyEntry{out.instance, static_cast<std::int16_t>(out.sizeWords), out.data};
    if (o2t.sizeWords != 0 && o2t.data == nullptr) {
      eips_fatal("eips_cpf_init (o2t)", o2t.instance);
    }
    if (t2o.sizeWords != 0 && t2o.data == nullptr) {
      eips_fatal("eips_cpf_init (t2o)", t2o.instance);
    }
  }
}

void eips_io_init() {
  eips_multicastCounter = 0;
  IoStatusBlock = IoStatusBlockRecord{};
  for (int i = 0; i < kIoConnections; ++i) {
    IoConnection& io = eips_ioConnections[i];
    io.conn.timers.recordIndex = static_cast<std::uint32_t>(i);
    io.conn.timers.watchdog = eips_timer_create(0, watchdogTick, static_cast<std::uint32_t>(i));
    io.conn.timers.production = eips_timer_create(0, productionTick, static_cast<std::uint32_t>(i));
    resetRecord(&io);
  }
}

std::uint16_t eips_io_countActive() {
  std::uint16_t count = 0;
  for (const IoConnection& io : eips_ioConnections) {
    if (io.state == kIoOpen) {
      ++count;
    }
  }
  IoStatusBlock.openConnections = count;
  return count;
}

const AssemblyEntry* eips_asm_findT2O(std::uint16_t instance) {
  return findIn(eips_AsmT2OObj, instance);
}

const AssemblyEntry* eips_asm_findO2T(std::uint16_t instance) {
  return findIn(eips_AsmO2TObj, instance);
}

std::int16_t eips_asm_size(std::uint16_t instance) {
  if (const AssemblyEntry* e = eips_asm_findT2O(instance)) {
    return e->sizeWords;
  }
  if (const AssemblyEntry* e = eips_asm_findO2T(instance)) {
    // The area's own size, in case it changed since the list was built.
    for (const AssemblyArea& a : eips_outputAssemblies) {
      if (a.instance == instance && a.data == e->data) {
        return static_cast<std::int16_t>(a.sizeWords);
      }
    }
    return e->sizeWords;
  }
  if (isHeartbeat(instance)) {
    return 0;
  }
  return -1;
}

void eips_io_produce(std::uint32_t recordIndex) {
  IoConnection* io = recordAt(recordIndex);
  if (io == nullptr || io->state != kIoOpen || io->producedSize == 0 ||
      io->producedData == nullptr) {
    return;
  }
  ++io->t2oSequence;
  const bool class1 = isClass1(io);
  const std::uint16_t dataBytes = static_cast<std::uint16_t>(2 * io->producedSize);
  std::uint8_t* p = produceBuffer;
  wire::putU16Le(p, 2);
  wire::putU16Le(p + 2, kItemSequencedAddress);
  wire::putU16Le(p + 4, 8);
  wire::putU32Le(p + 6, io->conn.t2oId);
  wire::putU32Le(p + 10, io->t2oSequence);
  wire::putU16Le(p + 14, kItemConnectedData);
  wire::putU16Le(p + 16, static_cast<std::uint16_t>(dataBytes + (class1 ? 2 : 0)));
  p += 18;
  if (class1) {
    wire::putU16Le(p, io->conn.sequenceCount);
    p += 2;
  }
  std::memcpy(p, io->producedData, dataBytes);
  p += dataBytes;
  (void)local_sendIoUdp(io->t2oAddr, produceBuffer, static_cast<std::uint32_t>(p - produceBuffer),
                        eips_dscpOfParams(io->conn.t2oParams));
}

void eips_io_consume(std::uint32_t addrHost, const std::uint8_t* data, std::uint32_t len) {
  // Item count, then each item's type and length; the items must fill the datagram exactly.
  if (len < 2 || wire::getU16Le(data) != 2) {
    return;
  }
  std::uint32_t pos = 2;
  std::uint16_t types[2] = {};
  std::uint16_t lengths[2] = {};
  std::uint32_t starts[2] = {};
  for (int i = 0; i < 2; ++i) {
    if (len - pos < 4) {
      return;
    }
    types[i] = wire::getU16Le(data + pos);
    lengths[i] = wire::getU16Le(data + pos + 2);
    pos += 4;
    if (lengths[i] > kMaxItemLength || lengths[i] > len - pos) {
      return;
    }
    starts[i] = pos;
    pos += lengths[i];
  }
  // A Connected Data item of length 0 is a class 0 heartbeat; the record decides below.
  if (pos != len || types[0] != kItemSequencedAddress || lengths[0] != 8 ||
      types[1] != kItemConnectedData) {
    return;
  }
  const std::uint32_t connectionId = wire::getU32Le(data + starts[0]);
  const std::uint32_t sequence = wire::getU32Le(data + starts[0] + 4);
  IoConnection* io = nullptr;
  for (IoConnection& r : eips_ioConnections) {
    if (r.state == kIoOpen && r.peerAddr == addrHost && r.conn.o2tId == connectionId) {
      io = &r;
      break;
    }
  }
  if (io == nullptr) {
    return;
  }
  if (o2tSeen[indexOf(io)] && static_cast<std::int32_t>(io->o2tSequence - sequence) > 0) {
    return;  // older than the last one taken
  }
  o2tSeen[indexOf(io)] = true;
  io->o2tSequence = sequence;

  const std::uint8_t* d = data + starts[1];
  const std::uint16_t n = lengths[1];
  const std::uint16_t expected = static_cast<std::uint16_t>(2 * io->consumedSize);
  std::uint16_t at;
  if (!isClass1(io)) {
    if (consumesNothing(io)) {
      eips_timer_reloadIfRunning(io->conn.timers.watchdog);
      return;
    }
    if (n < 4 || n - 4 != expected) {
      return;
    }
    eips_timer_reloadIfRunning(io->conn.timers.watchdog);
    io->runIdle = wire::getU32Le(d);
    if ((io->runIdle & kRunBit) == 0) {
      return;
    }
    at = 4;
  } else {
    if (n < 2) {
      return;
    }
    if (consumesNothing(io)) {
      eips_timer_reloadIfRunning(io->conn.timers.watchdog);
      return;
    }
    if (n < 6 || n - 6 != expected) {
      return;
    }
    eips_timer_reloadIfRunning(io->conn.timers.watchdog);
    const std::uint16_t count = wire::getU16Le(d);
    io->runIdle = wire::getU32Le(d + 2);
    if ((io->runIdle & kRunBit) == 0 ||
        (countSeen[indexOf(io)] && count == io->conn.lastSequenceCount)) {
      return;
    }
    countSeen[indexOf(io)] = true;
    io->conn.lastSequenceCount = count;
    at = 6;
  }
  if (io->consumedData != nullptr) {
    std::memcpy(io->consumedData, d + at, expected);
  }
  ++io->conn.sequenceCount;
}

void eips_io_release(IoConnection* io) {
  eips_timer_stop(io->conn.timers.watchdog);
  eips_timer_stop(io->conn.timers.production);
  resetRecord(io);
}

void eips_io_close(IoConnection* io) {
  for (ListenOnly& l : io->listeners) {
    if (l.inUse != 0) {
      eips_io_endListener(&l);
    }
  }
  eips_io_release(io);
  IoStatusBlock.configInstance = 0;
}

void eips_io_end(IoConnection* io) {
  releaseSessionOf(io);
  const std::uint32_t t2oAddr = io->t2oAddr;
  const std::uint32_t t2oSequence = io->t2oSequence;
  const std::uint16_t sequenceCount = io->conn.sequenceCount;
  eips_io_close(io);
  IoConnection* lowest = nullptr;
  for (IoConnection& io : eips_ioConnections) {
    if (io.state != kIoOpen || io.t2oAddr != t2oAddr) {
      continue;
    }
    const std::uint16_t t = io.conn.timers.production;
    if (t < kMaxTimers && EIPS_Timers[t].state == kTimerRunning) {
      return;
    }
    if (lowest == nullptr) {
      lowest = &io;
    }
  }
  if (lowest != nullptr) {
    lowest->t2oSequence = t2oSequence;
    lowest->conn.sequenceCount = sequenceCount;
    eips_timer_restart(lowest->conn.timers.production);
  }
}

void eips_io_timeout(std::uint16_t timerIndex, std::uint32_t recordIndex) {
  IoConnection* io = recordAt(recordIndex);
  if (io == nullptr || io->conn.timers.watchdog != timerIndex || io->state != kIoOpen) {
    return;
  }
  connectionTimedOut = 1;
  char to[16];
  eips_formatAddress(io->t2oAddr, to);
  eips_log(LOG_INFO,
           "I/O connection %04X/%04X/%08X (T->O to %s) timed out: no data from its originator for "
           "%u us",
           io->conn.serialNumber, io->conn.vendorId, io->conn.originatorSerial, to,
           eips_conn_watchdogPeriod(io->conn.o2tApi, io->conn.timeoutMultiplier));
  if (io->kind == kKindExclusiveOwner && eips_io_isMulticast(io->t2oAddr)) {
    // Its followers lose the data they were listening to.
    for (IoConnection& other : eips_ioConnections) {
      if (&other != io && other.state == kIoOpen && other.t2oAddr == io->t2oAddr) {
        releaseSessionOf(&other);
        eips_io_close(&other);
      }
    }
  }
  eips_io_end(io);
}

bool eips_io_isMulticast(std::uint32_t addrHost) {
  const std::uint32_t first = addrHost >> 24;
  return first >= 224 && first <= 239;
}

std::uint32_t eips_io_allocMulticast() {
  const std::uint32_t lastOctet = local_localAddress() & 0xFFu;
  for (int attempt = 0; attempt < kMulticastGroups; ++attempt) {
    const std::uint16_t c = eips_multicastCounter;
    eips_multicastCounter = static_cast<std::uint16_t>((c + 1) % kMulticastGroups);
    const auto value = static_cast<std::uint16_t>(c + 32 * lastOctet);
    const std::uint32_t candidate = (239u << 24) | (192u << 16) | value;
    bool taken = false;
    for (const IoConnection& io : eips_ioConnections) {
      if (io.state == kIoOpen && io.t2oAddr == candidate) {
        taken = true;
      }
    }
    if (!taken) {
      return candidate;
    }
  }
  return 0;
}

void eips_io_configure(std::uint16_t instance, const std::uint8_t* data, std::uint16_t length) {
  if (instance != kConfigInstance) {
    return;
  }
  IoStatusBlock.configInstance = kConfigInstance;
  const std::uint16_t n = length < kConfigDataMax ? length : kConfigDataMax;
  std::memset(IoStatusBlock.configData, 0, sizeof IoStatusBlock.configData);
  if (n != 0) {
    std::memcpy(IoStatusBlock.configData, data, n);
  }
}

bool eips_io_consumes(std::uint16_t instance) {
  for (const IoConnection& io : eips_ioConnections) {
    if (io.state == kIoOpen && io.consumedInstance == instance) {
      return true;
    }
  }
  return false;
}

IoConnection* eips_io_findTriad(std::uint16_t serial, std::uint16_t vendor,
                                std::uint32_t originatorSerial) {
  for (IoConnection& io : eips_ioConnections) {
    if (io.state == kIoOpen && io.conn.serialNumber == serial && io.conn.vendorId == vendor &&
        io.conn.originatorSerial == originatorSerial) {
      return &io;
    }
  }
  return nullptr;
}

ListenOnly* eips_io_findListener(std::uint16_t serial, std::uint16_t vendor,
                                 std::uint32_t originatorSerial) {
  for (IoConnection& io : eips_ioConnections) {
    if (io.state != kIoOpen) {
      continue;
    }
    for (ListenOnly& l : io.listeners) {
      if (l.inUse != 0 && l.serialNumber == serial && l.vendorId == vendor &&
          l.originatorSerial == originatorSerial) {
        return &l;
      }
    }
  }
  return nullptr;
}

int eips_io_listenerCount(std::uint32_t t2oAddr) {
  int count = 0;
  for (const IoConnection& io : eips_ioConnections) {
    if (io.state != kIoOpen || io.t2oAddr != t2oAddr) {
      continue;
    }
    for (const ListenOnly& l : io.listeners) {
      count += l.inUse != 0 ? 1 : 0;
    }
  }
  return count;
}

ListenOnly* eips_io_freeListener(IoConnection* joined) {
  for (ListenOnly& l : joined->listeners) {
    if (l.inUse == 0) {
      return &l;
    }
  }
  return nullptr;
}

void eips_io_endListener(ListenOnly* listener) {
  const std::uint32_t handle = listener->sessionHandle;
  *listener = ListenOnly{};
  // Last: the final reference closes the session's TCP connection.
  eips_session_release(eips_session_findByHandle(handle));
}
