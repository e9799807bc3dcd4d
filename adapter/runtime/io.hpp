#pragma once

// Class 0/1 I/O: the assembly data areas, the ten I/O connection records, production on the
// I/O port, consumption with its drop rules, the watchdog, multicast addresses and the I/O
// status block.

#include <cstdint>

#include "runtime/connmgr.hpp"
#include "runtime/io_config.hpp"

inline constexpr std::uint16_t kAssemblyDataBytes = 500;
inline constexpr std::uint16_t kHeartbeatInputOnly = 128;
inline constexpr std::uint16_t kHeartbeatListenOnly = 129;
inline constexpr std::uint16_t kNoInstance = 0xFFFF;
inline constexpr std::uint16_t kConfigDataMax = 402;
inline constexpr std::uint16_t kConfigInstance = 100;

// One assembly of the data tables: instance, size in words, its 500-byte area.
struct AssemblyArea {
  std::uint16_t instance;
  std::uint16_t sizeWords;
  std::uint8_t data[kAssemblyDataBytes];
};

// The assemblies the connections may name: the first N of the data tables.
struct AssemblyEntry {
  std::uint16_t instance;
  std::int16_t sizeWords;
  std::uint8_t* data;
};

extern "C" AssemblyArea eips_inputAssemblies[kIoConnections];   // T->O: 1, 5, 9, ...
extern "C" AssemblyArea eips_outputAssemblies[kIoConnections];  // O->T: 2, 6, 10, ...
extern "C" AssemblyEntry eips_AsmT2OObj[kIoConnections];
extern "C" AssemblyEntry eips_AsmO2TObj[kIoConnections];

inline constexpr std::uint8_t kIoFree = 0;
inline constexpr std::uint8_t kIoOpen = 1;
inline constexpr std::uint8_t kKindExclusiveOwner = 0;
inline constexpr std::uint8_t kKindInputOnly = 1;
inline constexpr std::uint8_t kKindListenOnly = 2;

// Listen-only connections a multicast group takes, in all: each holds a reference on the
// session of the record it joined, so they are bounded (0x0113 beyond it).
inline constexpr int kListenersPerGroup = 4;

// A listen-only connection: no record, timers or data of its own; it is named by its triad and
// lives as long as the record it joined, or until its own Forward_Close.
struct ListenOnly {
  std::uint8_t inUse;
  std::uint16_t serialNumber;
  std::uint16_t vendorId;
  std::uint32_t originatorSerial;
  // The session whose reference it holds (the joined record's), 0 when that session was gone.
  std::uint32_t sessionHandle;
};

struct IoConnection {
  std::uint8_t state;
  ConnectionRecord conn;  // conn.timers.recordIndex is the record's index
  std::uint8_t kind;
  std::uint32_t runIdle;   // header of the last accepted data
  std::uint32_t peerAddr;  // host order
  std::uint16_t o2tPort;
  std::uint32_t o2tSequence;  // last accepted; 0xFFFFFFFF when free
  std::uint16_t consumedInstance;
  std::uint16_t consumedSize;
  std::uint8_t* consumedData;
  std::uint32_t t2oAddr;  // host order: the peer or a multicast group
  std::uint16_t t2oPort;
  std::uint32_t t2oSequence;
  std::uint16_t producedInstance;
  std::uint16_t producedSize;
  std::uint8_t* producedData;
  // The listen-only connections that joined the group through this record; they end with it.
  ListenOnly listeners[kListenersPerGroup];
};

struct IoStatusBlockRecord {
  std::uint32_t openConnections;
  std::uint16_t configInstance;
  std::uint8_t configData[kConfigDataMax];
};

extern "C" IoConnection eips_ioConnections[kIoConnections];
extern "C" IoStatusBlockRecord IoStatusBlock;
extern "C" std::uint16_t eips_multicastCounter;

// The assembly areas from AdapterConfig, cleared (start-up reads the file first, in
// eips_data_init).
void eips_asm_areasInit();
// Builds eips_AsmT2OObj and eips_AsmO2TObj from the data tables (from eips_cpf_init); an
// instance with a size but no data area is fatal.
void eips_asm_init();
// Size in words of an assembly instance: T->O list first, then O->T; 0 for 128 and 129;
// -1 for anything else.
std::int16_t eips_asm_size(std::uint16_t instance);
const AssemblyEntry* eips_asm_findT2O(std::uint16_t instance);
const AssemblyEntry* eips_asm_findO2T(std::uint16_t instance);

// Opens the class 0/1 connection a Forward_Open asks for (parsed, with its O->T ID and
// session handle set) for `session`, whose TCP connection is `fd`: checks the path, the sizes
// and ownership, takes a record (or joins the multicast producer as a listen-only connection),
// starts its watchdog and production, takes a session reference and stores the configuration
// data (io_open.cpp). Returns 0 with `opened` filled, or the extended status of the refusal
// with nothing kept.
std::uint16_t eips_io_open(const ConnectionRecord* asked, EncapSession* session, std::int32_t fd,
                           OpenedConnection* opened);

void eips_io_produce(std::uint32_t recordIndex);
void eips_io_timeout(std::uint16_t timerIndex, std::uint32_t recordIndex);
// Gives a record back that admission took but then refused: timers stopped, fields reset.
void eips_io_release(IoConnection* io);
// Frees a record (timers stopped, fields reset) and ends the listen-only connections that
// joined through it, giving their session references back.
void eips_io_close(IoConnection* io);
// Ends an open record (Forward_Close, watchdog): gives its session reference back, closes it,
// and when no record of its T->O address produces any more, restarts production of the
// lowest one left. The heir goes on with the 32-bit sequence number and the 16-bit count of the
// record that ended (they belong to the group's connection ID, whose consumers drop what looks
// older).
void eips_io_end(IoConnection* io);
// The next free multicast group for a first multicast producer; 0 when all 32 are taken.
std::uint32_t eips_io_allocMulticast();
bool eips_io_isMulticast(std::uint32_t addrHost);
// Configuration data of a Forward_Open: instance 100 stores it in the I/O status block.
void eips_io_configure(std::uint16_t instance, const std::uint8_t* data, std::uint16_t length);
// Whether an open I/O connection consumes `instance`.
bool eips_io_consumes(std::uint16_t instance);
// The open record with that triad, or nullptr.
IoConnection* eips_io_findTriad(std::uint16_t serial, std::uint16_t vendor,
                                std::uint32_t originatorSerial);
// The listen-only connection with that triad, or nullptr.
ListenOnly* eips_io_findListener(std::uint16_t serial, std::uint16_t vendor,
                                 std::uint32_t originatorSerial);
// Listen-only connections of the group (T->O address), over all its records.
int eips_io_listenerCount(std::uint32_t t2oAddr);
// A free listen-only entry of `joined`, or nullptr.
ListenOnly* eips_io_freeListener(IoConnection* joined);
// Ends a listen-only connection: its session reference is given back.
void eips_io_endListener(ListenOnly* listener);
