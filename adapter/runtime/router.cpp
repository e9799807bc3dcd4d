#include "runtime/router.hpp"

#include <cstring>

#include "runtime/segment.hpp"
#include "runtime/wire.hpp"

extern "C" {
CiaStruct CIA_Struct;
}

namespace {

bool isVendorRange(std::uint16_t v) {
  return v >= 100 && v <= 199;
}

// Walks the request path into CIA_Struct. False when routing has ended with an error.
bool walkPath(CpfContext* ctx) {
  const PathWords path = PathWords::of(ctx->request);
  CiaStruct& cia = CIA_Struct;
  for (std::uint16_t i = 0; i < path.count();) {
    Segment seg;
    const std::uint16_t status = eips_readCheckedSegment(path, i, &seg);
    if (seg.kind == SegmentKind::Symbolic) {
      // The symbol is resolved by the tag services, which read the path themselves.
      cia.symbolic = 1;
      return true;
    }
    if (status != 0) {
      // A key tells why it does not match; any other segment cut short, where it starts.
      eips_setError(ctx, kCipPathSegmentError, 1,
                    seg.kind == SegmentKind::ElectronicKey ? status : i);
      return false;
    }
    if (seg.kind == SegmentKind::ElectronicKey) {
      i = static_cast<std::uint16_t>(i + seg.words);
      continue;
    }
    bool inPlace = false;
    switch (seg.kind) {
    case SegmentKind::Class:
      inPlace = !cia.classPresent && !cia.instancePresent && !cia.attributePresent;
      cia.classId = seg.value;
      cia.classPresent = 1;
      break;
    case SegmentKind::Instance:
      inPlace = cia.classPresent && !cia.instancePresent && !cia.attributePresent;
      cia.instance = seg.value;
      cia.instancePresent = 1;
      break;
    case SegmentKind::Attribute:
      inPlace = cia.classPresent && cia.instancePresent && !cia.attributePresent;
      cia.attribute = seg.value;
      cia.attributePresent = 1;
      break;
    default: eips_setError(ctx, kCipPathSegmentError, 0, 0); return false;
    }
    if (!inPlace) {
      eips_setError(ctx, kCipPathSegmentError, 1, i);
      return false;
    }
    i = static_cast<std::uint16_t>(i + seg.words);
  }
  return true;
}

void fallbackOr(CpfContext* ctx, std::uint8_t status) {
  if (VendorFallback == nullptr || VendorFallback(ctx->request, ctx->response) != 0) {
    eips_setError(ctx, status, 0, 0);
  }
}

// How a request reached the router: the services that manage connections exist only on
// unconnected messaging, and an Unconnected_Send carries no second one.
enum class Arrival : std::uint8_t { Unconnected, Connected, Embedded };

void route(CpfContext* ctx, Arrival arrival) {
  CiaStruct& cia = CIA_Struct;
  cia = CiaStruct{};
  cia.service = ctx->request->service;
  cia.slot = kSlotNone;

  if (!walkPath(ctx)) {
    return;
  }
  if (!cia.symbolic && (!cia.classPresent || !cia.instancePresent)) {
    eips_setError(ctx, kCipPathUnknown, 0, 0);
    return;
  }
  if (cia.classPresent) {
    for (const ClassRow& c : ClassTable) {
      if (c.classId == cia.classId) {
        c.handler(ctx);
        return;
      }
    }
  }
  if (cia.symbolic && SymbolicRoute != nullptr &&
      (cia.service == kSvcReadTag || cia.service == kSvcWriteTag ||
       cia.service == kSvcForwardClose || cia.service == kSvcReadTagFragmented ||
       cia.service == kSvcWriteTagFragmented)) {
    SymbolicRoute(ctx);
    return;
  }

  // Slot by service. A service condition that fails is a path the object does not serve.
  std::uint16_t slot = kSlotNone;
  bool conditionMet = true;
  switch (cia.service) {
  case kSvcGetAttributesAll:
    slot = kSlotGetAttributesAll;
    conditionMet = !cia.attributePresent;
    break;
  case kSvcSetAttributesAll:
    slot = kSlotSetAttributesAll;
    conditionMet = !cia.attributePresent;
    break;
  case kSvcReset:
    slot = kSlotReset;
    conditionMet = !cia.attributePresent;
    break;
  case kSvcGetAttributeSingle:
    slot = kSlotGetAttributeSingle;
    conditionMet = cia.attributePresent != 0;
    break;
  case kSvcSetAttributeSingle:
    slot = kSlotSetAttributeSingle;
    conditionMet = cia.instancePresent != 0;
    break;
  case kSvcExecutePccc:
    slot = kSlotExecutePccc;
    conditionMet = !cia.attributePresent;
    break;
  case kSvcForwardClose:
  case kSvcForwardOpen:
    if (arrival == Arrival::Connected) {
      // Connection management exists only on unconnected messaging.
      fallbackOr(ctx, kCipPathUnknown);
      return;
    }
    slot = cia.service == kSvcForwardOpen ? kSlotForwardOpen : kSlotForwardClose;
    conditionMet = !cia.attributePresent;
    break;
  case kSvcUnconnectedSend:
    if (arrival != Arrival::Unconnected) {
      fallbackOr(ctx, kCipPathUnknown);
    } else {
      eips_cm_unconnectedSend(ctx);
    }
    return;
  default: fallbackOr(ctx, kCipServiceNotSupported); return;
  }
  if (!conditionMet) {
    eips_setError(ctx, kCipPathUnknown, 0, 0);
    return;
  }
  cia.slot = slot;

  for (std::uint16_t row = 0; row < ServiceTable.size(); ++row) {
    const ServiceRow& r = ServiceTable[row];
    if (cia.classId == r.classId && cia.instance == r.instance) {
      if (r.handlers[slot] == nullptr) {
        eips_setError(ctx, kCipServiceNotSupported, 0, 0);
      } else {
        r.handlers[slot](ctx, row);
      }
      return;
    }
  }
  fallbackOr(ctx, kCipPathUnknown);
}

}  // namespace

void eips_setReplyError(CipResponse* rsp, std::uint8_t generalStatus, std::uint8_t hasAdditional,
                        std::uint16_t additionalStatus) {
  if (rsp == nullptr) {
    return;
  }
  rsp->generalStatus = generalStatus;
  rsp->additionalSize = hasAdditional ? 1 : 0;
  rsp->additionalStatus[0] = hasAdditional ? additionalStatus : 0;
}

void eips_setError(CpfContext* ctx, std::uint8_t generalStatus, std::uint8_t hasAdditional,
                   std::uint16_t additionalStatus) {
  if (ctx == nullptr) {
    return;
  }
  eips_setReplyError(ctx->response, generalStatus, hasAdditional, additionalStatus);
}

bool eips_parsePath(const CipRequest* req, CipPath* out) {
  *out = CipPath{};
  const PathWords path = PathWords::of(req);
  for (std::uint16_t i = 0; i < path.count();) {
    Segment seg;
    if (!eips_readSegment(path, i, &seg)) {
      return false;
    }
    switch (seg.kind) {
    case SegmentKind::Class: out->classId = seg.value; break;
    case SegmentKind::Instance: out->instance = seg.value; break;
    case SegmentKind::Attribute: out->attribute = seg.value; break;
    default: return false;
    }
    i = static_cast<std::uint16_t>(i + seg.words);
  }
  return true;
}

bool eips_replyPutBytes(CipResponse* rsp, const std::uint8_t* p, std::uint16_t n) {
  if (n > kCipReplyDataMax - rsp->dataLength) {
    return false;
  }
  if (n != 0) {
    std::memcpy(rsp->data + rsp->dataLength, p, n);
  }
  rsp->dataLength = static_cast<std::uint16_t>(rsp->dataLength + n);
  return true;
}

bool eips_replyPutU8(CipResponse* rsp, std::uint8_t v) {
  return eips_replyPutBytes(rsp, &v, 1);
}

bool eips_replyPutU16(CipResponse* rsp, std::uint16_t v) {
  std::uint8_t b[2];
  wire::putU16Le(b, v);
  return eips_replyPutBytes(rsp, b, sizeof b);
}

bool eips_replyPutU32(CipResponse* rsp, std::uint32_t v) {
  std::uint8_t b[4];
  wire::putU32Le(b, v);
  return eips_replyPutBytes(rsp, b, sizeof b);
}

void eips_getAttributeSingle(CpfContext* ctx, std::uint16_t /*row*/) {
  const CipRequest* req = ctx->request;
  CipResponse* rsp = ctx->response;
  const CiaStruct& cia = CIA_Struct;
  if (req->dataLength != 0) {
    eips_setError(ctx, kCipTooMuchData, 0, 0);
    return;
  }
  if (isVendorRange(cia.classId)) {
    fallbackOr(ctx, kCipPathUnknown);
    return;
  }
  for (const AttributeRow& a : AttributeTable) {
    if (a.classId != cia.classId || a.instance != cia.instance || a.attribute != cia.attribute) {
      continue;
    }
    if (a.access != kAttrGet && a.access != kAttrGetSet) {
      eips_setError(ctx, kCipServiceNotSupported, 0, 0);
      return;
    }
    if (a.kind == kAttrKindComputed) {
      if (a.getter != nullptr) {
        a.getter(req, rsp);
      }
      return;
    }
    if (a.value == nullptr || a.kind > kAttrKindDint) {
      return;
    }
    switch (a.kind) {
    case kAttrKindUsint:
    case kAttrKindByte: {
      std::uint8_t v;
      std::memcpy(&v, a.value, sizeof v);
      eips_replyPutU8(rsp, v);
      break;
    }
    case kAttrKindUint:
    case kAttrKindWord: {
      std::uint16_t v;
      std::memcpy(&v, a.value, sizeof v);
      eips_replyPutU16(rsp, v);
      break;
    }
    default: {
      std::uint32_t v;
      std::memcpy(&v, a.value, sizeof v);
      eips_replyPutU32(rsp, v);
      break;
    }
    }
    return;
  }
  if (isVendorRange(cia.attribute)) {
    fallbackOr(ctx, kCipAttributeNotSupported);
    return;
  }
  eips_setError(ctx, kCipAttributeNotSupported, 0, 0);
}

void eips_setAttributeSingleReply(const CipRequest* req, CipResponse* rsp, std::uint16_t classId,
                                  std::uint16_t instance, std::uint16_t attribute) {
  for (const AttributeRow& a : AttributeTable) {
    if (a.classId != classId || a.instance != instance || a.attribute != attribute) {
      continue;
    }
    if (a.access == kAttrGetSet && a.kind == kAttrKindComputed && a.getter != nullptr) {
      a.getter(req, rsp);
    } else {
      eips_setReplyError(rsp, kCipAttributeNotSettable, 0, 0);
    }
    return;
  }
  eips_setReplyError(rsp, kCipAttributeNotSupported, 0, 0);
}

void eips_setAttributeSingle(CpfContext* ctx, std::uint16_t /*row*/) {
  const CiaStruct& cia = CIA_Struct;
  eips_setAttributeSingleReply(ctx->request, ctx->response, cia.classId, cia.instance,
                               cia.attributePresent ? cia.attribute : 0);
}

void eips_router_buildReply(std::uint8_t connected) {
  CpfContext* ctx = &eips_cpfContext;
  CipResponse* rsp = ctx->response;
  CpfItem& item = ctx->items[1];
  if (rsp->dataLength > kCipReplyDataMax) {
    // A handler overran the record; send no garbage.
    eips_setReplyError(rsp, kCipReplyTooLarge, 0, 0);
    rsp->dataLength = 0;
  }
  const std::uint8_t additional =
      rsp->additionalSize > kCipAdditionalMax ? kCipAdditionalMax : rsp->additionalSize;
  std::uint8_t* p = item.data;
  if (connected) {
    wire::putU16Le(p, ctx->sequenceCount);
    p += 2;
  }
  *p++ = static_cast<std::uint8_t>(rsp->service | 0x80);
  *p++ = 0;
  *p++ = rsp->generalStatus;
  *p++ = additional;
  for (std::uint8_t i = 0; i < additional; ++i) {
    wire::putU16Le(p, rsp->additionalStatus[i]);
    p += 2;
  }
  std::memcpy(p, rsp->data, rsp->dataLength);
  p += rsp->dataLength;
  item.length = static_cast<std::uint16_t>(p - item.data);
}

void eips_router_process(std::uint8_t connected) {
  CpfContext* ctx = &eips_cpfContext;
  ctx->connected = connected;
  route(ctx, connected ? Arrival::Connected : Arrival::Unconnected);
  eips_router_buildReply(connected);
}

void eips_router_routeEmbedded(CpfContext* ctx, const CipRequest* embedded) {
  CipRequest* outer = ctx->request;
  // Handlers only read the request.
  ctx->request = const_cast<CipRequest*>(embedded);
  route(ctx, Arrival::Embedded);
  ctx->request = outer;
}

void dispatchEmbeddedRequest(const CipRequest* req, CipResponse* rsp) {
  CpfContext* ctx = &eips_cpfContext;
  CipResponse* outer = ctx->response;
  ctx->response = rsp;
  eips_router_routeEmbedded(ctx, req);
  ctx->response = outer;
}
