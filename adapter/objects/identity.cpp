#include "objects/identity.hpp"

#include "runtime/hooks.hpp"
#include "runtime/router.hpp"

extern "C" {
IdentityStore eips_IDObj;
}

namespace {

constexpr std::uint8_t kResetPowerCycle = 0;
constexpr std::uint8_t kResetFactoryDefaults = 1;
constexpr std::uint16_t kHighestInstanceAttribute = 7;

void putProductName(CipResponse* rsp) {
  const std::uint8_t len = eips_productNameLength();
  eips_replyPutU8(rsp, len);
  eips_replyPutBytes(rsp, reinterpret_cast<const std::uint8_t*>(g_IDObj.productName), len);
}

void putInstanceAttributes(CipResponse* rsp) {
  eips_replyPutU16(rsp, eips_IDObj.vendorId);
  eips_replyPutU16(rsp, eips_IDObj.deviceType);
  eips_replyPutU16(rsp, eips_IDObj.productCode);
  eips_replyPutU16(rsp, eips_IDObj.revision);
  eips_replyPutU16(rsp, eips_IDObj.status);
  eips_replyPutU32(rsp, eips_IDObj.serialNumber);
  putProductName(rsp);
}

void applyReset(const CipRequest* req, CipResponse* rsp) {
  if (req->dataLength == 0 || (req->dataLength == 1 && req->data[0] == kResetPowerCycle)) {
    resetModuleFlag = 1;
    resetState = kResetPowerCycle;
  } else if (req->dataLength == 1 && req->data[0] == kResetFactoryDefaults) {
    resetState = kResetFactoryDefaults;
  } else {
    eips_setReplyError(rsp, kCipInvalidParameter, 0, 0);
  }
}

}  // namespace

void eips_identity_init() {
  eips_IDObj = IdentityStore{};
  eips_IDObj.classRevision = 1;
  eips_IDObj.maxInstance = 1;
  eips_IDObj.vendorId = g_IDObj.vendorId;
  eips_IDObj.deviceType = g_IDObj.deviceType;
  eips_IDObj.productCode = g_IDObj.productCode;
  eips_IDObj.revision =
      static_cast<std::uint16_t>(g_IDObj.majorRevision | (g_IDObj.minorRevision << 8));
  eips_IDObj.status = 0;
  eips_IDObj.serialNumber = g_IDObj.serialNumber;
  eips_IDObj.state = 255;
}

void eips_identity_setStatus(std::uint16_t status) {
  eips_IDObj.status = status;
}

std::uint16_t eips_identity_status() {
  return eips_IDObj.status;
}

void eips_identity_getAttributesAll(CpfContext* ctx, std::uint16_t /*row*/) {
  putInstanceAttributes(ctx->response);
}

void eips_identity_reset(CpfContext* ctx, std::uint16_t /*row*/) {
  applyReset(ctx->request, ctx->response);
}

void eips_identity_classReset(CpfContext* ctx, std::uint16_t /*row*/) {
  eips_setError(ctx, kCipServiceNotSupported, 0, 0);
}

void eips_identity_productName(const CipRequest* req, CipResponse* rsp) {
  // Get_Attributes_All builds its own name field; only the single-attribute read adds it here.
  if (req->service == kSvcGetAttributeSingle) {
    putProductName(rsp);
  }
}

// Class attributes 1, 2, then the highest class and instance attribute numbers.
void eips_identity_classGetAttributesAll(CpfContext* ctx, std::uint16_t /*row*/) {
  CipResponse* rsp = ctx->response;
  eips_replyPutU16(rsp, eips_IDObj.revision);
  eips_replyPutU16(rsp, eips_IDObj.maxInstance);
  eips_replyPutU16(rsp, 0);
  eips_replyPutU16(rsp, kHighestInstanceAttribute);
}

// Zero fields match anything.
std::uint16_t eips_electronicKeyStatus(std::uint16_t vendor, std::uint16_t deviceType,
                                       std::uint16_t productCode, std::uint16_t revision) {
  const std::uint8_t major = revision & 0x7F;
  const bool compatible = (revision & 0x80) != 0;
  const std::uint8_t minor = static_cast<std::uint8_t>(revision >> 8);
  const std::uint8_t ownMajor = static_cast<std::uint8_t>(eips_IDObj.revision);
  const std::uint8_t ownMinor = static_cast<std::uint8_t>(eips_IDObj.revision >> 8);

  if (vendor != 0 && vendor != eips_IDObj.vendorId) {
    return kExtVendorOrProductCode;
  }
  if (productCode != 0 && productCode != eips_IDObj.productCode) {
    return kExtVendorOrProductCode;
  }
  if (deviceType != 0 && deviceType != eips_IDObj.deviceType) {
    return kExtDeviceTypeMismatch;
  }
  if (major != 0 && major != ownMajor) {
    return kExtRevisionMismatch;
  }
  if (minor != 0 && minor != ownMinor && !compatible) {
    return kExtRevisionMismatch;
  }
  if (major == 0 && compatible) {
    return kExtRevisionMismatch;
  }
  return 0;
}
