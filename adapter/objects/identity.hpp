#pragma once

#include <cstdint>

// The identity fixed at start by the entry.
struct AdapterIdentity {
  std::uint16_t vendorId;
  std::uint16_t deviceType;
  std::uint16_t productCode;
  std::uint8_t majorRevision;
  std::uint8_t minorRevision;
  std::uint32_t serialNumber;
  char productName[32];
};

// Defined by the entry (adapter/runtime).
extern "C" AdapterIdentity g_IDObj;
extern "C" std::uint8_t g_ProductNameLen;
extern "C" std::uint8_t resetState;  // 0 or 1: an accepted Reset is pending; 2: normal
extern "C" std::uint32_t resetModuleFlag;

void eips_setIdentity(const AdapterIdentity* identity);

// The Identity status word (attribute 5 of instance 1), computed each pass by the entry and
// served by the Identity object and the ListIdentity reply. Defined by the Identity object.
void eips_identity_setStatus(std::uint16_t status);
std::uint16_t eips_identity_status();
