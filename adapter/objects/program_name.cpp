#include "objects/program_name.hpp"

#include "runtime/device_identity.hpp"
#include "runtime/router.hpp"

void eips_programName_getAttributesAll(CpfContext* ctx, std::uint16_t /*row*/) {
  const std::uint8_t n = eips_productNameLength();
  CipResponse* rsp = ctx->response;
  eips_replyPutU16(rsp, n);
  eips_replyPutBytes(rsp, reinterpret_cast<const std::uint8_t*>(g_IDObj.productName), n);
}
