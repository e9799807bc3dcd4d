#include "objects/program_name.hpp"

#include "runtime/device_identity.hpp"
#include "runtime/router.hpp"

void eips_programName_getAttributesAll(CpfContext* ctx, std::uint16_t /*row*/) {
  // The Identity's product name, bounded by its field like the Identity's own attribute.
  constexpr std::uint16_t kField = sizeof g_IDObj.productName;
  const std::uint16_t n = g_ProductNameLen < kField ? g_ProductNameLen : kField;
  CipResponse* rsp = ctx->response;
  eips_replyPutU16(rsp, n);
  eips_replyPutBytes(rsp, reinterpret_cast<const std::uint8_t*>(g_IDObj.productName), n);
}
