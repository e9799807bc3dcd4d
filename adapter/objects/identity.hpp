#pragma once

#include <cstdint>

// The identity fixed at start by the entry, and the status word that this object serves the
// runtime (eips_identity_status, eips_identity_setStatus).
#include "runtime/device_identity.hpp"
#include "runtime/hooks.hpp"
#include "runtime/object_list.hpp"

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

struct CpfContext;
struct CipRequest;
struct CipResponse;

// Start-up: the attribute store, filled from g_IDObj.
void eips_identity_init();

// ServiceTable handlers of class 0x01.
void eips_identity_getAttributesAll(CpfContext* ctx, std::uint16_t row);
void eips_identity_reset(CpfContext* ctx, std::uint16_t row);       // instance 1
void eips_identity_classReset(CpfContext* ctx, std::uint16_t row);  // instance 0
void eips_identity_classGetAttributesAll(CpfContext* ctx, std::uint16_t row);
// Attribute 7 (Product Name), a computed AttributeTable row.
void eips_identity_productName(const CipRequest* req, CipResponse* rsp);

// ServiceTable rows (Reset and Get_Attributes_All on the class and the instance) and the
// attribute rows, all get-only.
inline constexpr ServiceRow kIdentityServices[] = {
    {kClassIdentity,
     0,
     {eips_identity_classGetAttributesAll, eips_identity_classReset, eips_getAttributeSingle,
      nullptr, nullptr, nullptr, nullptr, nullptr}},
    {kClassIdentity,
     1,
     {eips_identity_getAttributesAll, eips_identity_reset, eips_getAttributeSingle, nullptr,
      nullptr, nullptr, nullptr, nullptr}},
};
inline constexpr AttributeRow kIdentityAttributes[] = {
    {kAttrGet, kClassIdentity, 0, 1, kAttrKindUint, &eips_IDObj.classRevision, nullptr},
    {kAttrGet, kClassIdentity, 0, 2, kAttrKindUint, &eips_IDObj.maxInstance, nullptr},
    {kAttrGet, kClassIdentity, 1, 1, kAttrKindUint, &eips_IDObj.vendorId, nullptr},
    {kAttrGet, kClassIdentity, 1, 2, kAttrKindUint, &eips_IDObj.deviceType, nullptr},
    {kAttrGet, kClassIdentity, 1, 3, kAttrKindUint, &eips_IDObj.productCode, nullptr},
    {kAttrGet, kClassIdentity, 1, 4, kAttrKindUint, &eips_IDObj.revision, nullptr},
    {kAttrGet, kClassIdentity, 1, 5, kAttrKindWord, &eips_IDObj.status, nullptr},
    {kAttrGet, kClassIdentity, 1, 6, kAttrKindUdint, &eips_IDObj.serialNumber, nullptr},
    {kAttrGet, kClassIdentity, 1, 7, kAttrKindComputed, nullptr, eips_identity_productName},
};
inline constexpr CipObject kIdentityObject{.services = kIdentityServices,
                                           .attributes = kIdentityAttributes,
                                           .init = eips_identity_init,
                                           .connectionTarget = true};
