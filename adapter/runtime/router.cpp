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

// At most this many requests in one Multiple Service Packet, and attributes in one list service:
// each is answered before the main loop goes on, so one request must not hold it much longer
// than a few sent one by one.
constexpr std::uint16_t kPacketMaxRequests = 100;
constexpr std::uint16_t kListMaxAttributes = 100;
// A Set_Attribute_List entry's reply: the attribute and its status.
constexpr std::uint16_t kSetEntryReply = 4;

void fallbackOr(CpfContext* ctx, std::uint8_t status) {
  if (VendorFallback == nullptr || VendorFallback(ctx->request, ctx->response) != 0) {
    eips_setError(ctx, status, 0, 0);
  }
}

// How a request reached the router: the services that manage connections exist only on
// unconnected messaging, and an Unconnected_Send carries no second one. A request packed in a
// Multiple Service Packet manages no connection either (its reply has no room for the socket
// address items) and carries no second packet.
enum class Arrival : std::uint8_t { Unconnected, Connected, Embedded, Packed };

void route(CpfContext* ctx, Arrival arrival);

// Routes `req` with its answer in `rsp`, the context's own records put back afterwards: for
// requests that another request carries.
void routeWith(CpfContext* ctx, const CipRequest* req, CipResponse* rsp, Arrival arrival) {
  CipRequest* outerRequest = ctx->request;
  CipResponse* outerResponse = ctx->response;
  // Handlers only read the request.
  ctx->request = const_cast<CipRequest*>(req);
  ctx->response = rsp;
  route(ctx, arrival);
  ctx->request = outerRequest;
  ctx->response = outerResponse;
}

// Additional status words a reply carries: at most what its record holds.
std::uint8_t additionalWords(const CipResponse& rsp) {
  return rsp.additionalSize > kCipAdditionalMax ? kCipAdditionalMax : rsp.additionalSize;
}

// The size putReply writes.
std::uint32_t replySize(const CipResponse& rsp) {
  return 4U + 2U * additionalWords(rsp) + rsp.dataLength;
}

// The wire form of a reply (reply service, reserved, status, additional status, data) at `p`;
// its end.
std::uint8_t* putReply(std::uint8_t* p, const CipResponse& rsp) {
  const std::uint8_t additional = additionalWords(rsp);
  std::uint8_t* at = p;
  *at++ = static_cast<std::uint8_t>(rsp.service | 0x80);
  *at++ = 0;
  *at++ = rsp.generalStatus;
  *at++ = additional;
  for (std::uint8_t i = 0; i < additional; ++i) {
    wire::putU16Le(at, rsp.additionalStatus[i]);
    at += 2;
  }
  std::memcpy(at, rsp.data, rsp.dataLength);
  return at + rsp.dataLength;
}

// The row that serves the path's class and instance, or nullptr.
const ServiceRow* findRow(std::uint16_t classId, std::uint16_t instance) {
  for (const ServiceRow& r : ServiceTable) {
    if (r.classId == classId && r.instance == instance) {
      return &r;
    }
  }
  return nullptr;
}

const AttributeRow* findAttribute(std::uint16_t classId, std::uint16_t instance,
                                  std::uint16_t attribute) {
  for (const AttributeRow& a : AttributeTable) {
    if (a.classId == classId && a.instance == instance && a.attribute == attribute) {
      return &a;
    }
  }
  return nullptr;
}

// Appends a logical segment of the smallest form that holds `value`.
std::uint16_t putLogical(std::uint8_t* path, std::uint8_t type8, std::uint16_t value) {
  if (value <= 0xFF) {
    path[0] = type8;
    path[1] = static_cast<std::uint8_t>(value);
    return 2;
  }
  path[0] = static_cast<std::uint8_t>(type8 + 1);  // the 16-bit form of the segment
  path[1] = 0;
  wire::putU16Le(path + 2, value);
  return 4;
}

// One attribute of a list service, asked as the single-attribute service would be, so that it
// is answered exactly as that service answers it.
struct SingleAttribute {
  CpfContext* ctx;
  Arrival arrival;
  std::uint16_t classId;
  std::uint16_t instance;
  std::uint8_t service;
  const std::uint8_t* value;  // Set: the entry's value
  std::uint16_t valueLength;
};

// The attribute services' own request and reply records: a list service may itself be packed
// in a Multiple Service Packet, whose records are in use meanwhile.
CipRequest g_attributeRequest;

void routeSingleAttribute(std::uint16_t attribute, CipResponse* out, const void* arg) {
  const auto* single = static_cast<const SingleAttribute*>(arg);
  CipRequest& req = g_attributeRequest;
  req.service = single->service;
  std::uint16_t n = putLogical(req.path, kSegClass8, single->classId);
  n = static_cast<std::uint16_t>(n + putLogical(req.path + n, kSegInstance8, single->instance));
  n = static_cast<std::uint16_t>(n + putLogical(req.path + n, kSegAttribute8, attribute));
  req.pathSize = static_cast<std::uint8_t>(n / 2);
  req.dataLength = single->valueLength;
  if (single->valueLength != 0) {
    std::memcpy(req.data, single->value, single->valueLength);
  }
  out->service = single->service;
  routeWith(single->ctx, &req, out, single->arrival);
}

// An entry's reply: the attribute, its status and (read, status 0) its value. False when it
// does not fit.
bool putListEntry(CipResponse* rsp, std::uint16_t attribute, const CipResponse& entry,
                  bool withValue) {
  const std::uint16_t value = withValue && entry.generalStatus == 0 ? entry.dataLength : 0;
  if (4U + value + rsp->dataLength > kCipReplyDataMax) {
    return false;
  }
  eips_replyPutU16(rsp, attribute);
  eips_replyPutU16(rsp, entry.generalStatus);
  eips_replyPutBytes(rsp, entry.data, value);
  return true;
}

CipResponse g_attributeResponse;

// The count that starts the data of both list services; false with the reply set when there
// is none or it is more than one list may hold.
bool readListCount(const CipRequest* req, CipResponse* rsp, std::uint16_t* count) {
  if (req->dataLength < 2) {
    eips_setReplyError(rsp, kCipNotEnoughData, 0, 0);
    return false;
  }
  *count = wire::getU16Le(req->data);
  if (*count > kListMaxAttributes) {
    eips_setReplyError(rsp, kCipResourceUnavailable, 0, 0);
    return false;
  }
  return true;
}

// Set_Attribute_List: a count, then each attribute number and its value. A value's size is the
// attribute's own; an attribute whose size is not known ends the list, since the next entry
// cannot be found.
void setAttributeList(const CipRequest* req, CipResponse* rsp, SingleAttribute* single) {
  std::uint16_t count = 0;
  if (!readListCount(req, rsp, &count)) {
    return;
  }
  static_assert(2 + kSetEntryReply * kListMaxAttributes <= kCipReplyDataMax,
                "every entry's reply fits, so none is set and then left out of it");
  rsp->dataLength = 0;
  eips_replyPutU16(rsp, 0);
  std::uint16_t at = 2;
  std::uint16_t answered = 0;
  bool failed = false;
  for (; answered < count; ++answered) {
    if (req->dataLength - at < 2) {
      eips_setReplyError(rsp, kCipNotEnoughData, 0, 0);
      rsp->dataLength = 0;
      return;
    }
    const std::uint16_t attribute = wire::getU16Le(req->data + at);
    at = static_cast<std::uint16_t>(at + 2);
    const AttributeRow* row = findAttribute(single->classId, single->instance, attribute);
    CipResponse& entry = g_attributeResponse;
    entry = CipResponse{};
    bool sized = false;
    if (row == nullptr) {
      entry.generalStatus = kCipAttributeNotSupported;
    } else if (row->listSetSize == 0) {
      entry.generalStatus = kCipAttributeNotSettable;
    } else if (req->dataLength - at < row->listSetSize) {
      entry.generalStatus = kCipNotEnoughData;
    } else {
      sized = true;
      single->value = req->data + at;
      single->valueLength = row->listSetSize;
      at = static_cast<std::uint16_t>(at + row->listSetSize);
      routeSingleAttribute(attribute, &entry, single);
    }
    putListEntry(rsp, attribute, entry, false);
    failed = failed || entry.generalStatus != 0;
    if (!sized) {
      ++answered;
      break;
    }
  }
  wire::putU16Le(rsp->data, answered);
  if (failed) {
    eips_setReplyError(rsp, kCipAttributeListError, 0, 0);
  }
}

// Get_Attribute_List and Set_Attribute_List on an object's row: each attribute answered by the
// row's single-attribute service.
void attributeList(CpfContext* ctx, Arrival arrival) {
  const CiaStruct cia = CIA_Struct;
  if (cia.attributePresent) {
    eips_setError(ctx, kCipPathUnknown, 0, 0);
    return;
  }
  const ServiceRow* row = findRow(cia.classId, cia.instance);
  if (row == nullptr) {
    fallbackOr(ctx, kCipPathUnknown);
    return;
  }
  const bool get = cia.service == kSvcGetAttributeList;
  if (row->handlers[get ? kSlotGetAttributeSingle : kSlotSetAttributeSingle] == nullptr) {
    eips_setError(ctx, kCipServiceNotSupported, 0, 0);
    return;
  }
  SingleAttribute single{ctx,
                         arrival,
                         cia.classId,
                         cia.instance,
                         get ? kSvcGetAttributeSingle : kSvcSetAttributeSingle,
                         nullptr,
                         0};
  if (get) {
    eips_getAttributeList(ctx->request, ctx->response, routeSingleAttribute, &single);
  } else {
    setAttributeList(ctx->request, ctx->response, &single);
  }
}

CipRequest g_packedRequest;
CipResponse g_packedResponse;

// Multiple Service Packet: a count, the offsets of the requests (from the count on), then the
// requests. Each is routed as if sent alone, in order; the reply holds the count, the offsets
// of the replies and the replies. A packet whose replies do not fit what the originator takes is
// answered 0x11 without them (the requests before the one that did not fit were carried out).
void multipleServicePacket(CpfContext* ctx) {
  const CipRequest* req = ctx->request;
  CipResponse* rsp = ctx->response;
  if (req->dataLength < 2) {
    eips_setError(ctx, kCipNotEnoughData, 0, 0);
    return;
  }
  const std::uint16_t count = wire::getU16Le(req->data);
  if (count == 0) {
    eips_setError(ctx, kCipInvalidParameter, 0, 0);
    return;
  }
  if (count > kPacketMaxRequests) {
    eips_setError(ctx, kCipResourceUnavailable, 0, 0);
    return;
  }
  const std::uint32_t table = 2 + 2U * count;
  if (req->dataLength < table) {
    eips_setError(ctx, kCipNotEnoughData, 0, 0);
    return;
  }
  // Each request starts behind the offset table and behind the one before it, and holds at
  // least its service and path size.
  std::uint32_t previous = table;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint16_t offset = wire::getU16Le(req->data + 2 + 2 * i);
    if (offset < previous || (i != 0 && offset - previous < 2) || offset + 2U > req->dataLength) {
      eips_setError(ctx, kCipInvalidParameter, 0, 0);
      return;
    }
    previous = offset;
  }

  const std::uint16_t room = ctx->replyRoom < kCipReplyDataMax ? ctx->replyRoom : kCipReplyDataMax;
  std::uint8_t* const out = rsp->data;
  std::uint32_t length = table;
  bool failed = false;
  for (std::uint16_t i = 0; i < count && length <= room; ++i) {
    const std::uint16_t offset = wire::getU16Le(req->data + 2 + 2 * i);
    const std::uint16_t end =
        i + 1 < count ? wire::getU16Le(req->data + 4 + 2 * i) : req->dataLength;
    CipRequest& packed = g_packedRequest;
    CipResponse& answer = g_packedResponse;
    answer = CipResponse{};
    const CipParse parsed =
        eips_parseCipMessage(req->data + offset, static_cast<std::uint16_t>(end - offset), &packed);
    answer.service = packed.service;
    if (parsed != CipParse::ok) {
      answer.generalStatus = kCipNotEnoughData;
    } else if (packed.service == kSvcMultipleServicePacket) {
      answer.generalStatus = kCipServiceNotSupported;
    } else {
      routeWith(ctx, &packed, &answer, Arrival::Packed);
    }
    failed = failed || answer.generalStatus != 0;
    const std::uint32_t size = replySize(answer);
    wire::putU16Le(out + 2 + 2 * i, static_cast<std::uint16_t>(length));
    if (length + size <= room) {
      putReply(out + length, answer);
    }
    length += size;
  }
  if (length > room) {
    rsp->dataLength = 0;
    eips_setError(ctx, kCipReplyTooLarge, 0, 0);
    return;
  }
  wire::putU16Le(out, count);
  rsp->dataLength = static_cast<std::uint16_t>(length);
  if (failed) {
    eips_setError(ctx, kCipEmbeddedServiceError, 0, 0);
  }
}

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
  case kSvcLargeForwardOpen:
    if (arrival == Arrival::Connected || arrival == Arrival::Packed) {
      // Connection management exists only on unconnected messaging.
      fallbackOr(ctx, kCipPathUnknown);
      return;
    }
    slot = cia.service == kSvcForwardClose ? kSlotForwardClose : kSlotForwardOpen;
    conditionMet = !cia.attributePresent;
    break;
  case kSvcGetAttributeList:
  case kSvcSetAttributeList: attributeList(ctx, arrival); return;
  case kSvcMultipleServicePacket:
    // The Message Router's own service: the router is the object that serves it.
    if (arrival == Arrival::Packed || cia.classId != kClassMessageRouter || cia.instance != 1 ||
        cia.attributePresent) {
      fallbackOr(ctx, kCipServiceNotSupported);
    } else {
      multipleServicePacket(ctx);
    }
    return;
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
  // An object declared in the vendor-specific range answers from its own rows; only what no
  // row serves goes to the vendor-class fallback.
  if (const AttributeRow* row = findAttribute(cia.classId, cia.instance, cia.attribute)) {
    const AttributeRow& a = *row;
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
  if (isVendorRange(cia.classId)) {
    fallbackOr(ctx, kCipPathUnknown);
    return;
  }
  if (isVendorRange(cia.attribute)) {
    fallbackOr(ctx, kCipAttributeNotSupported);
    return;
  }
  eips_setError(ctx, kCipAttributeNotSupported, 0, 0);
}

void eips_getAttributeList(const CipRequest* req, CipResponse* rsp, AttributeListReader read,
                           const void* arg) {
  std::uint16_t count = 0;
  if (!readListCount(req, rsp, &count)) {
    return;
  }
  if ((req->dataLength - 2U) / 2 < count) {
    eips_setReplyError(rsp, kCipNotEnoughData, 0, 0);
    return;
  }
  if (req->dataLength - 2U > 2U * count) {
    eips_setReplyError(rsp, kCipTooMuchData, 0, 0);
    return;
  }
  rsp->dataLength = 0;
  eips_replyPutU16(rsp, count);
  bool failed = false;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint16_t attribute = wire::getU16Le(req->data + 2 + 2 * i);
    CipResponse& entry = g_attributeResponse;
    entry = CipResponse{};
    read(attribute, &entry, arg);
    if (!putListEntry(rsp, attribute, entry, true)) {
      rsp->dataLength = 0;
      eips_setReplyError(rsp, kCipReplyTooLarge, 0, 0);
      return;
    }
    failed = failed || entry.generalStatus != 0;
  }
  if (failed) {
    eips_setReplyError(rsp, kCipAttributeListError, 0, 0);
  }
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
  std::uint8_t* p = item.data;
  if (connected) {
    wire::putU16Le(p, ctx->sequenceCount);
    p += 2;
  }
  p = putReply(p, *rsp);
  item.length = static_cast<std::uint16_t>(p - item.data);
}

void eips_router_process(std::uint8_t connected) {
  CpfContext* ctx = &eips_cpfContext;
  ctx->connected = connected;
  route(ctx, connected ? Arrival::Connected : Arrival::Unconnected);
  eips_router_buildReply(connected);
}

void eips_router_routeEmbedded(CpfContext* ctx, const CipRequest* embedded) {
  routeWith(ctx, embedded, ctx->response, Arrival::Embedded);
}

void dispatchEmbeddedRequest(const CipRequest* req, CipResponse* rsp) {
  routeWith(&eips_cpfContext, req, rsp, Arrival::Embedded);
}
