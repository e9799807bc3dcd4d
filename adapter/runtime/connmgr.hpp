#pragma once

// The Connection Manager (class 0x06, instance 1): Forward_Open, Forward_Close and
// Unconnected_Send, and the pool of class 3 explicit connections with their watchdogs.

#include <cstdint>

#include "runtime/encap.hpp"
#include "runtime/hooks.hpp"
#include "runtime/object_list.hpp"
#include "runtime/protocol_codes.hpp"

struct CpfContext;
struct CipRequest;

inline constexpr std::uint16_t kConnPathMaxWords = 256;

// What a record owns for the life of the process: its timers and its index in its table, which
// the timers' callbacks are given. Assigning a record (a request's parameters copied in, or a
// cleared record) leaves them alone, so no copy has to save and restore them; they are set one
// by one at start-up.
struct RecordTimers {
  std::uint16_t watchdog;
  std::uint16_t production;  // kNoTimer for class 3
  std::uint32_t recordIndex;

  RecordTimers() = default;
  RecordTimers(const RecordTimers&) = default;
  RecordTimers& operator=(const RecordTimers&) { return *this; }
};

// The parameters of one connection, class 3 here or class 0/1 inside an I/O record.
struct ConnectionRecord {
  std::uint8_t priorityTick;
  std::uint8_t timeoutTicks;
  std::uint32_t o2tId;
  std::uint32_t t2oId;
  // The triad that names the connection to Forward_Close.
  std::uint16_t serialNumber;
  std::uint16_t vendorId;
  std::uint32_t originatorSerial;
  std::uint8_t timeoutMultiplier;
  std::uint32_t o2tRpi;  // microseconds
  std::uint16_t o2tParams;
  std::uint32_t t2oRpi;
  std::uint16_t t2oParams;
  std::uint8_t transport;  // transport class and trigger
  // Connection sizes in bytes (a Large Forward_Open's may exceed the 9 bits of the parameters).
  std::uint16_t o2tSize;
  std::uint16_t t2oSize;
  std::uint8_t pathSize;  // in words
  std::uint16_t path[kConnPathMaxWords];
  std::uint32_t o2tApi;  // microseconds
  std::uint32_t t2oApi;
  std::uint8_t inUse;
  std::uint32_t sessionHandle;
  std::uint16_t lastSequenceCount;
  std::uint16_t sequenceCount;
  RecordTimers timers;
};

// The largest timeout multiplier code (x512).
inline constexpr std::uint8_t kMaxMultiplierCode = 7;
inline constexpr std::uint8_t kTransportClassMask = 0x0F;

// Connection type, bits 13-14 of the network connection parameters.
inline constexpr std::uint16_t kConnTypeMask = 0x6000;
inline constexpr std::uint16_t kConnTypeNull = 0x0000;
inline constexpr std::uint16_t kConnTypeMulticast = 0x2000;
inline constexpr std::uint16_t kConnTypePointToPoint = 0x4000;

inline std::uint16_t eips_conn_type(std::uint16_t networkParams) {
  return networkParams & kConnTypeMask;
}

// What the reply to a Forward_Open that opened a connection carries besides the request's triad.
struct OpenedConnection {
  std::uint32_t o2tId;
  std::uint32_t t2oId;
  std::uint32_t o2tApi;  // microseconds
  std::uint32_t t2oApi;
  std::uint32_t t2oAddr;  // class 0/1, host order: where the T->O data comes from
};

inline constexpr int kClass3Connections = 5;
// Class 3 connections; a session holds at most two of them (its slots).
extern "C" ConnectionRecord eips_class3Connections[kClass3Connections];

// A watchdog never waits less than this before its first expiry.
inline constexpr std::uint32_t kFirstWatchdogMinUs = 10000000;

// The requested packet intervals a Forward_Open may ask for, in either direction and for any
// transport class (microseconds); anything else is refused with 0x0111. The lower bound is what
// the main loop produces at on the gateway; the upper one keeps every timer the RPI feeds (the
// watchdog at the largest multiplier, 512, included) below the pool's signed 32-bit limit.
inline constexpr std::uint32_t kRpiMinUs = 1000;
inline constexpr std::uint32_t kRpiMaxUs = 4000000;
static_assert(std::uint64_t{kRpiMaxUs} * 512 < 0x80000000u && kFirstWatchdogMinUs < 0x80000000u,
              "a watchdog of the largest RPI must fit the timer pool");

inline bool eips_conn_rpiSupported(std::uint32_t rpiUs) {
  return rpiUs >= kRpiMinUs && rpiUs <= kRpiMaxUs;
}

// ServiceTable handlers of the Connection Manager row (slots 5 and 6).
void eips_conn_forwardOpen(CpfContext* ctx, std::uint16_t row);
void eips_conn_forwardClose(CpfContext* ctx, std::uint16_t row);

inline constexpr ServiceRow kConnectionManagerServices[] = {
    {kClassConnectionManager, 0, {}},
    {kClassConnectionManager,
     1,
     {nullptr, nullptr, nullptr, nullptr, nullptr, eips_conn_forwardOpen, eips_conn_forwardClose,
      nullptr}},
};
inline constexpr CipObject kConnectionManagerObject{.services = kConnectionManagerServices,
                                                    .connectionTarget = true};

// Unconnected_Send data to the request it carries: the embedded message's service, path and
// data, which ends with the embedded message length (the pad byte and the route path after it
// are not the request's). Returns 0, or 0x13 when the embedded message runs past the data or is
// too short for its own path.
std::uint8_t eips_conn_unwrapSend(const CipRequest* send, CipRequest* embedded);

// A target-chosen connection ID: a base drawn once from a generator seeded with the
// adapter's address, then one more on every call.
std::uint32_t eips_conn_newId();

// O->T API x timeout multiplier code, saturated so that the signed timer pool never sees a
// negative time; 0 for an invalid code.
std::uint32_t eips_conn_watchdogPeriod(std::uint32_t apiUs, std::uint8_t multiplier);
// Starts a connection's watchdog: first expiry after the period but at least 10 s, then every
// period.
void eips_conn_startWatchdog(const ConnectionRecord* record);

// The free class 3 record with the lowest index, or nullptr.
ConnectionRecord* eips_class3_allocate();
// Class 3 connection ends by Forward_Close or its watchdog: the session's slot is cleared,
// the record freed and one session reference dropped.
void eips_class3_end(EncapSession* session, ConnectionRecord* record);
