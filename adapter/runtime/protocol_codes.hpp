#pragma once

// The codes of the encapsulation, the common packet format and CIP that more than one part of
// the adapter reads or writes, each defined once, so that a value means the same everywhere.
// Codes that only one object knows (its own services, attributes and statuses) stay with it.

#include <cstdint>

// ---- Encapsulation ----

inline constexpr std::uint32_t kEncapHeaderSize = 24;

inline constexpr std::uint16_t kEncapNop = 0x0000;
inline constexpr std::uint16_t kEncapListServices = 0x0004;
inline constexpr std::uint16_t kEncapListIdentity = 0x0063;
inline constexpr std::uint16_t kEncapListInterfaces = 0x0064;
inline constexpr std::uint16_t kEncapRegisterSession = 0x0065;
inline constexpr std::uint16_t kEncapUnRegisterSession = 0x0066;
inline constexpr std::uint16_t kEncapSendRRData = 0x006F;
inline constexpr std::uint16_t kEncapSendUnitData = 0x0070;

inline constexpr std::uint32_t kEncapStatusUnsupported = 0x0001;
inline constexpr std::uint32_t kEncapStatusNoResources = 0x0002;
inline constexpr std::uint32_t kEncapStatusBadData = 0x0003;  // also a malformed CPF
inline constexpr std::uint32_t kEncapStatusNoSession = 0x0064;
inline constexpr std::uint32_t kEncapStatusBadLength = 0x0065;
inline constexpr std::uint32_t kEncapStatusBadVersion = 0x0069;

// ---- Common packet format item types ----

inline constexpr std::uint16_t kItemNullAddress = 0x0000;
inline constexpr std::uint16_t kItemListIdentity = 0x000C;  // CIP identity
inline constexpr std::uint16_t kItemConnectedAddress = 0x00A1;
inline constexpr std::uint16_t kItemConnectedData = 0x00B1;
inline constexpr std::uint16_t kItemUnconnectedData = 0x00B2;
inline constexpr std::uint16_t kItemListServices = 0x0100;  // communications service
inline constexpr std::uint16_t kItemSockaddrO2T = 0x8000;
inline constexpr std::uint16_t kItemSockaddrT2O = 0x8001;
inline constexpr std::uint16_t kItemSequencedAddress = 0x8002;

// ---- CIP classes ----

inline constexpr std::uint16_t kClassIdentity = 0x01;
inline constexpr std::uint16_t kClassMessageRouter = 0x02;
inline constexpr std::uint16_t kClassAssembly = 0x04;
inline constexpr std::uint16_t kClassConnectionManager = 0x06;
inline constexpr std::uint16_t kClassFile = 0x37;
inline constexpr std::uint16_t kClassPccc = 0x67;
inline constexpr std::uint16_t kClassSymbol = 0x6B;
inline constexpr std::uint16_t kClassTemplate = 0x6C;
inline constexpr std::uint16_t kClassDiscreteIn = 0x70;
inline constexpr std::uint16_t kClassDiscreteOut = 0x71;
inline constexpr std::uint16_t kClassPort = 0xF4;
inline constexpr std::uint16_t kClassTcpIp = 0xF5;
inline constexpr std::uint16_t kClassEthernetLink = 0xF6;

// ---- Path segment type bytes ----

inline constexpr std::uint8_t kSegPort1 = 0x01;          // port 1, one-byte link address
inline constexpr std::uint8_t kSegPort1Extended = 0x11;  // port 1, link address of its own size
inline constexpr std::uint8_t kSegClass8 = 0x20;
inline constexpr std::uint8_t kSegClass16 = 0x21;
inline constexpr std::uint8_t kSegInstance8 = 0x24;
inline constexpr std::uint8_t kSegInstance16 = 0x25;
inline constexpr std::uint8_t kSegElement8 = 0x28;
inline constexpr std::uint8_t kSegElement16 = 0x29;
inline constexpr std::uint8_t kSegConnectionPoint8 = 0x2C;
inline constexpr std::uint8_t kSegConnectionPoint16 = 0x2D;
inline constexpr std::uint8_t kSegAttribute8 = 0x30;
inline constexpr std::uint8_t kSegAttribute16 = 0x31;
inline constexpr std::uint8_t kSegElectronicKey = 0x34;
inline constexpr std::uint8_t kSegNetwork = 0x43;  // production inhibit time: one data byte
inline constexpr std::uint8_t kSegSymbolicShort = 0x61;
inline constexpr std::uint8_t kSegSimpleData = 0x80;
inline constexpr std::uint8_t kSegSymbolic = 0x91;  // ANSI extended symbolic

// The one electronic key format served, and its words after the segment's own word.
inline constexpr std::uint8_t kKeyFormat = 4;
inline constexpr std::uint16_t kKeyWords = 4;

// ---- CIP general statuses ----

inline constexpr std::uint8_t kCipSuccess = 0x00;
inline constexpr std::uint8_t kCipConnectionFailure = 0x01;
inline constexpr std::uint8_t kCipResourceUnavailable = 0x02;
inline constexpr std::uint8_t kCipInvalidParameterValue = 0x03;
inline constexpr std::uint8_t kCipPathSegmentError = 0x04;
inline constexpr std::uint8_t kCipPathUnknown = 0x05;
inline constexpr std::uint8_t kCipPartialTransfer = 0x06;
inline constexpr std::uint8_t kCipServiceNotSupported = 0x08;
inline constexpr std::uint8_t kCipInvalidAttributeValue = 0x09;
inline constexpr std::uint8_t kCipAttributeListError = 0x0A;
inline constexpr std::uint8_t kCipObjectStateConflict = 0x0C;
inline constexpr std::uint8_t kCipAttributeNotSettable = 0x0E;
inline constexpr std::uint8_t kCipDeviceStateConflict = 0x10;
inline constexpr std::uint8_t kCipReplyTooLarge = 0x11;
inline constexpr std::uint8_t kCipNotEnoughData = 0x13;
inline constexpr std::uint8_t kCipAttributeNotSupported = 0x14;
inline constexpr std::uint8_t kCipTooMuchData = 0x15;
inline constexpr std::uint8_t kCipNoObject = 0x16;
inline constexpr std::uint8_t kCipEmbeddedServiceError = 0x1E;
inline constexpr std::uint8_t kCipStoreOperationFailure = 0x19;
inline constexpr std::uint8_t kCipInvalidParameter = 0x20;
inline constexpr std::uint8_t kCipGeneralError = 0xFF;

// ---- Extended statuses ----

// Of a connection failure (0x01), from the Connection Manager and the electronic key check.
inline constexpr std::uint16_t kExtDuplicateOpen = 0x0100;
inline constexpr std::uint16_t kExtTransportNotSupported = 0x0103;
inline constexpr std::uint16_t kExtOwnershipConflict = 0x0106;
inline constexpr std::uint16_t kExtConnectionNotFound = 0x0107;
inline constexpr std::uint16_t kExtConnectionType = 0x0108;
inline constexpr std::uint16_t kExtConnectionSize = 0x0109;
inline constexpr std::uint16_t kExtRpiOrMultiplier = 0x0111;
inline constexpr std::uint16_t kExtOutOfConnections = 0x0113;
inline constexpr std::uint16_t kExtVendorOrProductCode = 0x0114;
inline constexpr std::uint16_t kExtDeviceTypeMismatch = 0x0115;
inline constexpr std::uint16_t kExtRevisionMismatch = 0x0116;
inline constexpr std::uint16_t kExtNoOwner = 0x0119;
// Configuration data longer than the I/O status block holds cannot be stored.
inline constexpr std::uint16_t kExtConfigSize = 0x0126;
inline constexpr std::uint16_t kExtPathSegment = 0x0315;
inline constexpr std::uint16_t kExtDataAreaMissing = 0x0319;

// What a connection failure's extended status means, for the log.
constexpr const char* eips_extendedStatusName(std::uint16_t extended) {
  switch (extended) {
  case kExtDuplicateOpen: return "connection in use or duplicate Forward_Open";
  case kExtTransportNotSupported: return "transport class and trigger not supported";
  case kExtOwnershipConflict: return "ownership conflict";
  case kExtConnectionNotFound: return "target connection not found";
  case kExtConnectionType: return "invalid network connection parameter";
  case kExtConnectionSize: return "invalid connection size";
  case kExtRpiOrMultiplier: return "RPI not supported";
  case kExtOutOfConnections: return "out of connections";
  case kExtVendorOrProductCode: return "vendor ID or product code mismatch";
  case kExtDeviceTypeMismatch: return "device type mismatch";
  case kExtRevisionMismatch: return "revision mismatch";
  case kExtNoOwner: return "no owning connection for this input-only or listen-only connection";
  case kExtConfigSize: return "invalid configuration size";
  case kExtPathSegment: return "invalid segment in connection path";
  case kExtDataAreaMissing: return "no assembly for the connection point";
  default: return "refused";
  }
}

// Of a general error (0xFF) from the tag services and browse objects, as tag clients know them.
inline constexpr std::uint16_t kExtOffsetBeyondTag = 0x2104;
inline constexpr std::uint16_t kExtBeyondEndOfObject = 0x2105;
inline constexpr std::uint16_t kExtTypeMismatch = 0x2107;

// ---- CIP services common to the objects (class-specific ones stay with their object) ----

inline constexpr std::uint8_t kSvcGetAttributesAll = 0x01;
inline constexpr std::uint8_t kSvcSetAttributesAll = 0x02;
inline constexpr std::uint8_t kSvcGetAttributeList = 0x03;
inline constexpr std::uint8_t kSvcSetAttributeList = 0x04;
inline constexpr std::uint8_t kSvcReset = 0x05;
inline constexpr std::uint8_t kSvcMultipleServicePacket = 0x0A;
inline constexpr std::uint8_t kSvcGetAttributeSingle = 0x0E;
inline constexpr std::uint8_t kSvcSetAttributeSingle = 0x10;
inline constexpr std::uint8_t kSvcExecutePccc = 0x4B;
inline constexpr std::uint8_t kSvcReadTag = 0x4C;
inline constexpr std::uint8_t kSvcWriteTag = 0x4D;
inline constexpr std::uint8_t kSvcReadModifyWriteTag = 0x4E;
// On a symbolic path; the same codes addressed to the Connection Manager are its own services.
inline constexpr std::uint8_t kSvcReadTagFragmented = 0x52;
inline constexpr std::uint8_t kSvcWriteTagFragmented = 0x53;
inline constexpr std::uint8_t kSvcForwardClose = 0x4E;
inline constexpr std::uint8_t kSvcUnconnectedSend = 0x52;
inline constexpr std::uint8_t kSvcForwardOpen = 0x54;
// Forward_Open with 32-bit network connection parameters (connection sizes above 511 bytes).
inline constexpr std::uint8_t kSvcLargeForwardOpen = 0x5B;
