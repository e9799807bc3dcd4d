#pragma once

#include <cstdint>

// The identity fixed at start by the entry, and the status word and start-up step that this
// object serves the runtime (eips_identity_status, eips_identity_setStatus, eips_identity_init).
#include "runtime/device_identity.hpp"
#include "runtime/hooks.hpp"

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

// ServiceTable handlers of class 0x01.
void eips_identity_getAttributesAll(CpfContext* ctx, std::uint16_t row);
void eips_identity_reset(CpfContext* ctx, std::uint16_t row);       // instance 1
void eips_identity_classReset(CpfContext* ctx, std::uint16_t row);  // instance 0
void eips_identity_classGetAttributesAll(CpfContext* ctx, std::uint16_t row);
// Attribute 7 (Product Name), a computed AttributeTable row.
void eips_identity_productName(const CipRequest* req, CipResponse* rsp);
