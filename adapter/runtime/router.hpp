#pragma once

// The explicit-messaging object model: the request and reply records that every CIP object
// handler works on, the message router, and the tables through which objects are reached.

#include <cstdint>
#include <span>

#include "runtime/encap.hpp"
#include "runtime/protocol_codes.hpp"

// The largest CIP message, request or reply, the adapter takes or sends: a class 3 message of
// this size, with its sequence count, CPF items and encapsulation header, fills one TCP segment
// of an Ethernet frame (1460 bytes). Large Forward_Open connections are sized up to it.
inline constexpr std::uint16_t kCipMessageMax = 1414;
// A data item holds a CIP message and, connected, its sequence count.
inline constexpr std::uint16_t kCpfItemDataMax = kCipMessageMax + 2;
inline constexpr std::uint16_t kCpfMaxItems = 4;
inline constexpr std::uint16_t kCipPathMaxWords = 255;
inline constexpr std::uint16_t kCipRequestDataMax = kCpfItemDataMax;
inline constexpr std::uint8_t kCipAdditionalMax = 2;
// The reply goes into one CPF item: sequence count (connected), service, reserved, status,
// additional-status size and words come before the data.
inline constexpr std::uint16_t kCipReplyDataMax = kCpfItemDataMax - 2 - 4 - 2 * kCipAdditionalMax;

struct CpfItem {
  std::uint16_t type;
  std::uint16_t length;
  std::uint8_t data[kCpfItemDataMax];
};

struct CipRequest {
  std::uint8_t service;
  std::uint8_t pathSize;  // in 16-bit words
  // The path as it came on the wire (pathSize words, little-endian). Kept as bytes because the
  // symbolic-tag resolver walks it byte by byte; cipPathWord() gives the words.
  std::uint8_t path[2 * kCipPathMaxWords];
  std::uint16_t dataLength;
  std::uint8_t data[kCipRequestDataMax];
};

inline std::uint16_t cipPathWord(const CipRequest* req, std::uint16_t index) {
  return static_cast<std::uint16_t>(req->path[2 * index] | (req->path[2 * index + 1] << 8));
}

struct CipResponse {
  std::uint8_t service;  // preset to the request's service; bit 7 is added on the wire
  std::uint8_t reserved;
  std::uint8_t generalStatus;
  std::uint8_t additionalSize;  // in words
  std::uint16_t additionalStatus[kCipAdditionalMax];
  std::uint16_t dataLength;
  std::uint8_t data[kCipReplyDataMax];
};

struct CpfContext {
  std::int32_t fd;  // TCP connection the request came on
  std::uint16_t parsePos;
  std::uint16_t parsedBytes;
  std::uint32_t interfaceHandle;
  std::uint16_t timeout;
  std::uint16_t itemCount;
  std::uint32_t connectionId;  // connected requests: O->T ID as received
  std::uint16_t sequenceCount;
  std::uint8_t connected;  // set while routing a class 3 request
  // Reply data the originator takes: the class 3 connection's T->O size less the sequence
  // count and reply header; unconnected, what the reply record holds.
  std::uint16_t replyRoom;
  const EncapHeader* header;
  CpfItem items[kCpfMaxItems];  // the reply is built in place
  CipRequest* request;
  CipResponse* response;
};

// The request being routed, after its path has been walked.
struct CiaStruct {
  std::uint8_t service;
  std::uint16_t slot;  // 0..7, kSlotNone when the service has no table slot
  std::uint16_t classId;
  std::uint8_t classPresent;
  std::uint16_t instance;
  std::uint8_t instancePresent;
  std::uint16_t attribute;
  std::uint8_t attributePresent;
  std::uint8_t symbolic;  // the path holds an ANSI extended symbolic segment
};

inline constexpr std::uint16_t kSlotGetAttributesAll = 0;
inline constexpr std::uint16_t kSlotReset = 1;
inline constexpr std::uint16_t kSlotGetAttributeSingle = 2;
inline constexpr std::uint16_t kSlotSetAttributeSingle = 3;
inline constexpr std::uint16_t kSlotExecutePccc = 4;
inline constexpr std::uint16_t kSlotForwardOpen = 5;
inline constexpr std::uint16_t kSlotForwardClose = 6;
inline constexpr std::uint16_t kSlotSetAttributesAll = 7;
inline constexpr std::uint16_t kSlotCount = 8;
inline constexpr std::uint16_t kSlotNone = 8;

// Fills ctx->response; `row` is the ServiceTable row that selected the handler.
using ServiceHandler = void (*)(CpfContext* ctx, std::uint16_t row);

struct ServiceRow {
  std::uint8_t classId;
  std::uint8_t instance;
  ServiceHandler handlers[kSlotCount];
};

inline constexpr std::uint8_t kAttrGet = 4;
inline constexpr std::uint8_t kAttrGetSet = 8;

// Value kinds of AttributeTable rows; only the width matters to the generic getter.
inline constexpr std::uint8_t kAttrKindUsint = 0;
inline constexpr std::uint8_t kAttrKindUint = 1;
inline constexpr std::uint8_t kAttrKindUdint = 2;
inline constexpr std::uint8_t kAttrKindByte = 3;
inline constexpr std::uint8_t kAttrKindWord = 4;
inline constexpr std::uint8_t kAttrKindDword = 5;
inline constexpr std::uint8_t kAttrKindDint = 6;
inline constexpr std::uint8_t kAttrKindComputed = 7;

// Appends a computed attribute value to the reply.
using AttributeGetter = void (*)(const CipRequest* req, CipResponse* rsp);

struct AttributeRow {
  std::uint8_t access;
  std::uint8_t classId;
  std::uint8_t instance;
  std::uint8_t attribute;
  std::uint8_t kind;
  const void* value;  // host-order integer of the kind's width
  AttributeGetter getter;
  // Bytes of the value a Set_Attribute_List entry carries for it; 0 when the attribute is not
  // set by list (not settable, or a value of variable length, set one at a time).
  std::uint8_t listSetSize;
};

// Objects that answer every service of their class themselves (instance and attribute from
// CIA_Struct): looked up before the service slots.
using ClassHandler = void (*)(CpfContext* ctx);
struct ClassRow {
  std::uint16_t classId;
  ClassHandler handler;
};

// A service row that a Forward_Open or Forward_Close may name; only a row with a Forward_Open
// handler accepts one.
struct ConnectionTarget {
  const ServiceRow* row;
};

// Requests whose path is symbolic (Read Tag, Write Tag and their fragmented forms).
using SymbolicHandler = void (*)(CpfContext* ctx);
// Tried for a request no row serves: 1 when it does not handle it either.
using FallbackHandler = int (*)(const CipRequest* req, CipResponse* rsp);

// The object model's tables, assembled from the list of objects (runtime/object_list.hpp).
// The first row whose class and instance match serves the request.
extern const std::span<const ServiceRow> ServiceTable;
extern const std::span<const AttributeRow> AttributeTable;
extern const std::span<const ClassRow> ClassTable;
extern const std::span<const ConnectionTarget> ConnectionTargets;
// The list's symbolic-path handler and vendor-class fallback; nullptr when it has none.
extern const SymbolicHandler SymbolicRoute;
extern const FallbackHandler VendorFallback;

extern "C" CiaStruct CIA_Struct;
extern "C" CpfContext eips_cpfContext;

enum class CipParse : std::uint8_t { ok, truncated, tooMuchData };
// Splits a CIP message (service, path size, path, data) into `req`. A path longer than the
// message is answered by CIP (not enough data) rather than dropped, since the service byte is
// known.
CipParse eips_parseCipMessage(const std::uint8_t* p, std::uint16_t n, CipRequest* req);

// Routes the request held in eips_cpfContext and builds the reply into its item 1.
void eips_router_process(std::uint8_t connected);
// Routes the request an Unconnected_Send carried through the same walk and tables, so that it
// is answered as if sent directly; the answer goes into ctx->response.
void eips_router_routeEmbedded(CpfContext* ctx, const CipRequest* embedded);
// The same for a request and reply of the caller's (the context is the current request's).
void dispatchEmbeddedRequest(const CipRequest* req, CipResponse* rsp);
// Builds item 1 from the CipResponse alone, for requests answered without routing.
void eips_router_buildReply(std::uint8_t connected);

// "a.b.c.d" of the peer whose request is being answered (its TCP connection), for the log.
const char* eips_requestPeer();

// Sets the reply's status; a null context is ignored.
void eips_setError(CpfContext* ctx, std::uint8_t generalStatus, std::uint8_t hasAdditional,
                   std::uint16_t additionalStatus);
// The same for handlers that are given only the reply record.
void eips_setReplyError(CipResponse* rsp, std::uint8_t generalStatus, std::uint8_t hasAdditional,
                        std::uint16_t additionalStatus);

struct CipPath {
  std::uint16_t classId;
  std::uint16_t instance;
  std::uint16_t attribute;
};
// Accepts only 8/16-bit class, instance and attribute segments, in any order; absent parts
// are 0. Returns false for any other segment or a segment cut short.
bool eips_parsePath(const CipRequest* req, CipPath* out);

// Reply data appenders for handlers: false, and nothing written, when the reply is full.
bool eips_replyPutU8(CipResponse* rsp, std::uint8_t v);
bool eips_replyPutU16(CipResponse* rsp, std::uint16_t v);
bool eips_replyPutU32(CipResponse* rsp, std::uint32_t v);
bool eips_replyPutBytes(CipResponse* rsp, const std::uint8_t* p, std::uint16_t n);

// Reads one attribute for Get_Attribute_List into `out` (cleared beforehand): its value as
// reply data, or a non-zero general status.
using AttributeListReader = void (*)(std::uint16_t attribute, CipResponse* out, const void* arg);
// Get_Attribute_List (0x03): request data is a count and that many attribute numbers; the
// reply is the count and, per attribute, its number, a status word and (status 0) its value.
// General status 0x0A when an attribute answered a non-zero status.
void eips_getAttributeList(const CipRequest* req, CipResponse* rsp, AttributeListReader read,
                           const void* arg);

// The generic Get_Attribute_Single over AttributeTable (slot 2 of the rows that use it).
void eips_getAttributeSingle(CpfContext* ctx, std::uint16_t row);
// The generic Set_Attribute_Single (slot 3): a row marked get-and-set whose function answers
// the write itself; 0x0E for any other row, 0x14 when there is none.
void eips_setAttributeSingle(CpfContext* ctx, std::uint16_t row);
// The same for a request whose class, instance and attribute are already known.
void eips_setAttributeSingleReply(const CipRequest* req, CipResponse* rsp, std::uint16_t classId,
                                  std::uint16_t instance, std::uint16_t attribute);

// --- Served by the parts of the adapter that own them (objects, tags, connection manager).

// Connection Manager Unconnected_Send (unconnected only).
void eips_cm_unconnectedSend(CpfContext* ctx);
// Class 3: the connection of `session` whose O->T ID is `connectionId`, or nullptr.
ConnectionRecord* eips_class3_find(EncapSession* session, std::uint32_t connectionId);
// Class 3 traffic on `conn`: reloads its watchdog if running, stores the sequence count and
// returns the T->O connection ID that the reply carries.
std::uint32_t eips_class3_received(ConnectionRecord* conn, std::uint16_t sequenceCount);
// A class 3 request with the sequence count of the last one executed on `conn` is a repeat (its
// reply was lost): true, with the kept reply in `item`; it must not be executed again.
bool eips_class3_replay(const ConnectionRecord* conn, std::uint16_t sequenceCount, CpfItem* item);
// Keeps the reply just built for a request on `conn` (one fixed buffer per record).
void eips_class3_keepReply(const ConnectionRecord* conn, std::uint16_t sequenceCount,
                           const CpfItem* item);
