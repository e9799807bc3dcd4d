#pragma once

// The identity the entry fixes at start, which the Identity object serves and ListIdentity
// announces, and the reset the Identity object asks of the entry. Defined by the entry.

#include <cstdint>

// The revision the Identity object reports.
inline constexpr unsigned kMajorRevision = 2;
inline constexpr unsigned kMinorRevision = 10;

struct AdapterIdentity {
  std::uint16_t vendorId;
  std::uint16_t deviceType;
  std::uint16_t productCode;
  std::uint8_t majorRevision;
  std::uint8_t minorRevision;
  std::uint32_t serialNumber;
  char productName[32];
};

extern "C" AdapterIdentity g_IDObj;
extern "C" std::uint16_t g_ProductNameLen;  // name length, cut to 32
extern "C" std::uint8_t resetState;         // 0 or 1: an accepted Reset is pending; 2: normal
extern "C" std::uint32_t resetModuleFlag;

// The product name's length, guarded against a length set past its 32-byte field: what every
// answer that carries the name (Identity, ListIdentity, the program name) sends.
inline std::uint8_t eips_productNameLength() {
  constexpr std::uint16_t kField = sizeof g_IDObj.productName;
  return static_cast<std::uint8_t>(g_ProductNameLen < kField ? g_ProductNameLen : kField);
}

void eips_setIdentity(const AdapterIdentity* identity);
