// The request that an Unconnected_Send to the Connection Manager carried. Its path is decoded
// as logical segments, or handed to the tag services when it is symbolic; the browse objects
// are reachable nowhere else.

#include "gateway/tag_services.hpp"
#include "objects/identity.hpp"
#include "objects/network.hpp"
#include "runtime/router.hpp"
#include "tags/browse.hpp"

namespace {

constexpr std::uint16_t kClassIdentity = 0x01;
constexpr std::uint16_t kClassSymbol = 0x6B;
constexpr std::uint16_t kClassTemplate = 0x6C;
constexpr std::uint16_t kClassPort = 0xF4;
constexpr std::uint16_t kClassTcpIp = 0xF5;
constexpr std::uint16_t kClassEthernetLink = 0xF6;

constexpr std::uint8_t kSegSymbolic = 0x91;

// The generic getter works on the routed request (CIA_Struct and a context); the embedded
// request gets its own for the call, and the outer request's walk is put back afterwards.
void getAttributeSingle(const CipRequest* req, CipResponse* rsp, const CipPath& path) {
  if (path.attribute > 0xFF) {
    eips_setReplyError(rsp, kCipAttributeNotSupported, 0, 0);
    return;
  }
  const CiaStruct outer = CIA_Struct;
  CIA_Struct = CiaStruct{};
  CIA_Struct.service = req->service;
  CIA_Struct.slot = kSlotGetAttributeSingle;
  CIA_Struct.classId = path.classId;
  CIA_Struct.classPresent = 1;
  CIA_Struct.instance = path.instance;
  CIA_Struct.instancePresent = 1;
  CIA_Struct.attribute = static_cast<std::uint8_t>(path.attribute);
  CIA_Struct.attributePresent = 1;
  CpfContext ctx{};
  ctx.request = const_cast<CipRequest*>(req);  // the getter only reads it
  ctx.response = rsp;
  eips_getAttributeSingle(&ctx, 0);
  CIA_Struct = outer;
}

}  // namespace

void dispatchEmbeddedRequest(const CipRequest* req, CipResponse* rsp) {
  // Tag clients wrap their unconnected Read Tag and Write Tag in an Unconnected_Send: the
  // symbolic path goes to the tag services as it does when sent directly.
  const bool tagService = req->service == kSvcReadTag || req->service == kSvcWriteTag ||
                          req->service == kSvcReadModifyWriteTag ||
                          req->service == kSvcReadTagFragmented ||
                          req->service == kSvcWriteTagFragmented;
  if (tagService && req->pathSize > 0 && req->path[0] == kSegSymbolic) {
    eips_tag_service(req, rsp);
    return;
  }
  CipPath path;
  if (!eips_parsePath(req, &path)) {
    eips_setReplyError(rsp, kCipPathSegmentError, 1, 0x0000);
    return;
  }
  switch (path.classId) {
  case kClassSymbol: eips_symbol_process(req, rsp, path.instance); return;
  case kClassTemplate: eips_template_process(req, rsp, path.instance); return;
  case kClassIdentity:
    if (req->service == kSvcGetAttributesAll) {
      eips_identity_embeddedGetAttributesAll(req, rsp);
    } else if (req->service == kSvcReset) {
      eips_identity_embeddedReset(req, rsp);
    } else if (req->service == kSvcGetAttributeSingle) {
      // Drivers read a device's name and serial number this way; the answer is the Identity
      // object's own, as for the request sent directly.
      getAttributeSingle(req, rsp, path);
    } else {
      eips_setReplyError(rsp, kCipServiceNotSupported, 0, 0);
    }
    return;
  case kClassPort:
  case kClassTcpIp:
  case kClassEthernetLink:
    if (req->service == kSvcGetAttributesAll) {
      eips_network_embeddedGetAttributesAll(path.classId, path.instance, rsp);
      return;
    }
    break;
  default: break;
  }
  switch (req->service) {
  case kSvcExecutePccc: break;
  case kSvcGetAttributeSingle: getAttributeSingle(req, rsp, path); break;
  case kSvcSetAttributeSingle:
    eips_setAttributeSingleReply(req, rsp, path.classId, path.instance, path.attribute);
    break;
  case kSvcReadTag:
  case kSvcWriteTag:
  case kSvcReadModifyWriteTag: eips_tag_service(req, rsp); break;
  default: eips_setReplyError(rsp, kCipPathUnknown, 0, 0); break;
  }
}
