// The class 3 connection pool: records, watchdogs, connection IDs, and what the session layer
// and the connected path of the router ask of it.

#include "runtime/connmgr.hpp"

#include <cstdint>
#include <cstring>
#include <random>

#include "runtime/log.hpp"
#include "runtime/router.hpp"
#include "runtime/sockets.hpp"
#include "runtime/timers.hpp"

ConnectionRecord eips_class3Connections[kClass3Connections];

namespace {

// The 3-bit timeout multiplier code scales the O->T API by these factors.
constexpr std::uint32_t kMultipliers[] = {4, 8, 16, 32, 64, 128, 256, 512};
static_assert(sizeof kMultipliers / sizeof kMultipliers[0] == kMaxMultiplierCode + 1);

bool idBaseDrawn = false;
std::uint32_t lastId;

// The last reply of each class 3 connection (by record index), resent for a repeated request.
struct KeptReply {
  std::uint8_t valid;
  std::uint16_t sequenceCount;
  std::uint16_t length;
  std::uint8_t data[kCpfItemDataMax];
};
KeptReply keptReplies[kClass3Connections];

ConnectionRecord* poolRecord(std::uint32_t index) {
  return index < static_cast<std::uint32_t>(kClass3Connections) ? &eips_class3Connections[index]
                                                                : nullptr;
}

bool inPool(const ConnectionRecord* record) {
  return record >= eips_class3Connections && record < eips_class3Connections + kClass3Connections;
}

KeptReply* keptReply(const ConnectionRecord* record) {
  return inPool(record) &&
                 record->timers.recordIndex < static_cast<std::uint32_t>(kClass3Connections)
             ? &keptReplies[record->timers.recordIndex]
             : nullptr;
}

void clearRecord(ConnectionRecord* record) {
  if (KeptReply* kept = keptReply(record)) {
    kept->valid = 0;
  }
  *record = ConnectionRecord{};  // its timers stay
}

void closeRecord(ConnectionRecord* record) {
  eips_timer_stop(record->timers.watchdog);
  eips_timer_stop(record->timers.production);
  clearRecord(record);
}

void class3Timeout(std::uint16_t index, std::uint32_t arg, EipsTimer*) {
  ConnectionRecord* record = poolRecord(arg);
  if (record == nullptr || record->timers.watchdog != index || record->inUse == 0) {
    return;
  }
  eips_log(LOG_INFO, "Class 3 connection %04X/%04X/%08X timed out", record->serialNumber,
           record->vendorId, record->originatorSerial);
  // Without its session the record is freed all the same, so that no slot of the pool is lost.
  eips_class3_end(eips_session_findByHandle(record->sessionHandle), record);
}

}  // namespace

void eips_class3_init() {
  idBaseDrawn = false;
  for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(kClass3Connections); ++i) {
    ConnectionRecord& r = eips_class3Connections[i];
    r = ConnectionRecord{};
    r.timers.recordIndex = i;
    r.timers.production = kNoTimer;
    r.timers.watchdog = eips_timer_create(0, class3Timeout, i);
    keptReplies[i].valid = 0;
  }
}

bool eips_class3_anyInUse() {
  for (const ConnectionRecord& r : eips_class3Connections) {
    if (r.inUse != 0) {
      return true;
    }
  }
  return false;
}

void eips_class3_close(ConnectionRecord* record) {
  if (inPool(record)) {
    closeRecord(record);
  }
}

ConnectionRecord* eips_class3_allocate() {
  for (ConnectionRecord& r : eips_class3Connections) {
    if (r.inUse == 0) {
      return &r;
    }
  }
  return nullptr;
}

void eips_class3_end(EncapSession* session, ConnectionRecord* record) {
  if (session != nullptr) {
    for (ConnectionRecord*& slot : session->class3) {
      if (slot == record) {
        slot = nullptr;
      }
    }
  }
  closeRecord(record);
  // Last: dropping the final reference closes the session's connection, which walks its slots.
  if (session != nullptr) {
    eips_session_release(session);
  }
}

ConnectionRecord* eips_class3_find(EncapSession* session, std::uint32_t connectionId) {
  if (session == nullptr) {
    return nullptr;
  }
  for (ConnectionRecord* record : session->class3) {
    if (record != nullptr && record->inUse != 0 && record->o2tId == connectionId) {
      return record;
    }
  }
  return nullptr;
}

std::uint32_t eips_class3_received(ConnectionRecord* conn, std::uint16_t sequenceCount) {
  eips_timer_reloadIfRunning(conn->timers.watchdog);
  conn->lastSequenceCount = sequenceCount;
  conn->sequenceCount = sequenceCount;
  return conn->t2oId;
}

bool eips_class3_replay(const ConnectionRecord* conn, std::uint16_t sequenceCount, CpfItem* item) {
  const KeptReply* kept = keptReply(conn);
  if (kept == nullptr || kept->valid == 0 || kept->sequenceCount != sequenceCount) {
    return false;
  }
  item->length = kept->length;
  std::memcpy(item->data, kept->data, kept->length);
  return true;
}

void eips_class3_keepReply(const ConnectionRecord* conn, std::uint16_t sequenceCount,
                           const CpfItem* item) {
  KeptReply* kept = keptReply(conn);
  if (kept == nullptr || conn->inUse == 0 || item->length > sizeof kept->data) {
    return;
  }
  kept->valid = 1;
  kept->sequenceCount = sequenceCount;
  kept->length = item->length;
  std::memcpy(kept->data, item->data, item->length);
}

std::uint32_t eips_conn_newId() {
  if (!idBaseDrawn) {
    // Seeded with the address so that adapters on one network start from different bases.
    std::minstd_rand generator(local_localAddress());
    lastId = (static_cast<std::uint32_t>(generator()) & 0xFFFFu) << 16;
    idBaseDrawn = true;
  }
  return ++lastId;
}

std::uint32_t eips_conn_watchdogPeriod(std::uint32_t apiUs, std::uint8_t multiplier) {
  if (multiplier > kMaxMultiplierCode) {
    return 0;
  }
  const std::uint64_t period = static_cast<std::uint64_t>(apiUs) * kMultipliers[multiplier];
  return static_cast<std::uint32_t>(period < kTimerMaxUs ? period : kTimerMaxUs);
}

void eips_conn_startWatchdog(const ConnectionRecord* record) {
  const std::uint32_t period = eips_conn_watchdogPeriod(record->o2tApi, record->timeoutMultiplier);
  // An originator gets time to send its first request, however short its RPI.
  const std::uint32_t first = period > kFirstWatchdogMinUs ? period : kFirstWatchdogMinUs;
  eips_timer_set(record->timers.watchdog, first, period);
}
