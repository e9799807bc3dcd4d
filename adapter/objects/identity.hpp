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
extern "C" std::uint16_t g_ProductNameLen;  // name length, cut to 32
extern "C" std::uint8_t resetState;         // 0 or 1: an accepted Reset is pending; 2: normal
extern "C" std::uint32_t resetModuleFlag;

void eips_setIdentity(const AdapterIdentity* identity);

// The Identity status word (attribute 5 of instance 1), computed each pass by the entry and
// served by the Identity object and the ListIdentity reply. Defined by the Identity object.
void eips_identity_setStatus(std::uint16_t status);
std::uint16_t eips_identity_status();

// The Identity attribute store, filled from g_IDObj by eips_cpf_init.
struct IdentityStore {
  std::uint16_t classRevision;
  std::uint16_t maxInstance;
  std::uint16_t vendorId;
  std::uint16_t deviceType;
  std::uint16_t productCode;
  std::uint16_t revision;  // major in the low byte, minor in the high byte
  std::uint16_t status;
  std::uint8_t reserved[2];
  std::uint32_t serialNumber;
  std::uint8_t state;  // not served as an attribute
};
extern "C" IdentityStore eips_IDObj;

// Fills eips_IDObj from g_IDObj; part of eips_cpf_init.
void eips_identity_init();

struct CpfContext;
struct CipRequest;
struct CipResponse;

// ServiceTable handlers of class 0x01.
void eips_identity_getAttributesAll(CpfContext* ctx, std::uint16_t row);
void eips_identity_reset(CpfContext* ctx, std::uint16_t row);       // instance 1
void eips_identity_classReset(CpfContext* ctx, std::uint16_t row);  // instance 0
void eips_identity_classGetAttributesAll(CpfContext* ctx, std::uint16_t row);
// Attribute 7 (Product Name), a computed AttributeTable row.
void eips_identity_productName(const CipRequest* req, CipResponse* rsp);
