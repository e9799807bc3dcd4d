#include "gateway/tag_services.hpp"

#include <cstdio>

#include "gateway/gateway_tags.hpp"
#include "gateway/records.hpp"
#include "runtime/log.hpp"
#include "runtime/router.hpp"
#include "runtime/wire.hpp"
#include "tags/path.hpp"

namespace {

constexpr std::uint8_t kTypeFieldStruct = 0xA0;
constexpr std::uint8_t kTypeFieldStructHandleSize = 0x02;

bool resolve(const CipRequest* req, CipResponse* rsp, TagPath* out) {
  return TagObj_ResolvePath(rsp, req->path, static_cast<std::uint16_t>(2 * req->pathSize), out);
}

void fail(CipResponse* rsp, std::uint8_t status) {
  rsp->dataLength = 0;
  eips_setReplyError(rsp, status, 0, 0);
}

void failWith(CipResponse* rsp, std::uint8_t status, std::uint16_t additional) {
  rsp->dataLength = 0;
  eips_setReplyError(rsp, status, 1, additional);
}

// Where the value of a Write Tag starts, after the type field and the element count; 0 for a
// type code byte that is not accepted.
std::uint16_t writeValueStart(const CipRequest* req) {
  switch (req->data[0]) {
  case kTypeFieldStruct: return static_cast<std::uint16_t>(req->data[1] + 4);
  case kCipTypeBool:
  case kCipTypeSint:
  case kCipTypeInt:
  case kCipTypeDint:
  case kCipTypeDword: return 4;
  default: return 0;
  }
}

// The trigger tags: a non-zero first value byte calls the library function, once per request.
struct Trigger {
  const std::uint32_t* instance;
  const char* name;
  int (*action)();
};

constexpr Trigger kTriggers[] = {
    {&g_gwTags.diagReset, "Diag_Reset", eipResetDiagnostic},
    {&g_gwTags.smsClear, "SMS_Clear", eipClearSms},
    {&g_gwTags.modReboot, "Mod_Reboot", eipRebootModule},
    {&g_gwTags.tunnelInhibit, "Tunnel_Inhibit", eipSetTunnelInhibit},
};

const Trigger* findTrigger(std::uint32_t instance) {
  for (const Trigger& t : kTriggers) {
    if (*t.instance == instance) {
      return &t;
    }
  }
  return nullptr;
}

void writeTrigger(const Trigger& trigger, const std::uint8_t* value, std::uint16_t valueLength,
                  CipResponse* rsp) {
  if (valueLength == 0) {
    fail(rsp, kCipNotEnoughData);
    return;
  }
  eips_log(LOG_INFO, "Tag %s Write value=%d", trigger.name, value[0]);
  if (value[0] != 0) {
    (void)trigger.action();
  }
}

// The value a read of the request's path answers: `length` bytes from `record + start`. Writes
// the type field into the reply; false with the status set when the read is refused.
struct ReadValue {
  std::uint8_t record[kReadRecordMax];
  std::uint16_t start;
  std::uint16_t length;
};

bool readValue(const CipRequest* req, CipResponse* rsp, std::uint16_t count, ReadValue* out) {
  TagPath tp;
  if (!resolve(req, rsp, &tp)) {
    return false;
  }
  const bool whole = cipTypeIsStruct(tp.type);
  if (whole) {
    eips_replyPutU8(rsp, kTypeFieldStruct);
    eips_replyPutU8(rsp, kTypeFieldStructHandleSize);
    eips_replyPutU16(rsp, static_cast<std::uint16_t>(tp.type & kCipTypeTemplateMask));
  } else {
    eips_replyPutU8(rsp, static_cast<std::uint8_t>(tp.type));
    eips_replyPutU8(rsp, 0);
  }
  eips_log(LOG_DEBUG, "process_CIP_Data_Read offset=%d", tp.offset);

  std::uint16_t size;
  if (tp.tag->instance == g_gwTags.rxSmsText) {
    size = kSmsRecordSize;
  } else if (tp.tag->instance == g_gwTags.diag) {
    size = kDiagRecordSize;
  } else {
    fail(rsp, kCipServiceNotSupported);
    return false;
  }
  // An element index past the end of the value (or so large that the offset wrapped) names
  // nothing in the record.
  if (tp.offsetWrapped || tp.offset >= size) {
    fail(rsp, kCipPathUnknown);
    return false;
  }
  if (size == kSmsRecordSize) {
    gw_readSms(out->record, 1);
  } else {
    gw_readDiagnostic(out->record);
  }
  if (whole) {
    out->start = 0;
    out->length = size;
    return true;
  }
  auto n = static_cast<std::uint16_t>(count * cipTypeSize(tp.type));
  if (n > size - tp.offset) {
    n = static_cast<std::uint16_t>(size - tp.offset);
  }
  out->start = tp.offset;
  out->length = n;
  return true;
}

// Write Tag and Write Tag Fragmented. The fragmented form carries a byte offset (u32) behind
// the element count; the plain one writes at offset 0.
void writeTag(const CipRequest* req, CipResponse* rsp, bool fragmented) {
  // Type field and element count; the fragmented form also its offset.
  if (req->dataLength < (fragmented ? 8 : 4)) {
    eips_setReplyError(rsp, kCipNotEnoughData, 0, 0);
    return;
  }
  TagPath tp;
  if (!resolve(req, rsp, &tp)) {
    return;
  }
  std::uint16_t start = writeValueStart(req);
  if (start == 0) {
    eips_setReplyError(rsp, kCipGeneralError, 1, kExtTypeMismatch);
    return;
  }
  eips_log(LOG_DEBUG, "process_CIP_Data_Write type=%02x dataSize=%d", req->data[0],
           req->dataLength);
  std::uint32_t offset = 0;
  if (fragmented) {
    // A structure handle size can put the offset past the data.
    if (start > req->dataLength - 4U) {
      fail(rsp, kCipNotEnoughData);
      return;
    }
    offset = wire::getU32Le(req->data + start);
    start = static_cast<std::uint16_t>(start + 4);
  }
  // A structure handle size can point past the data: then there is no value at all.
  const std::uint16_t valueLength =
      start <= req->dataLength ? static_cast<std::uint16_t>(req->dataLength - start) : 0;
  const std::uint8_t* value = req->data + (start <= req->dataLength ? start : req->dataLength);

  const std::uint32_t instance = tp.tag->instance;
  const Trigger* trigger = findTrigger(instance);
  if (trigger == nullptr && instance != g_gwTags.smsData) {
    fail(rsp, kCipServiceNotSupported);
    return;
  }
  if (offset >= tp.tag->elementSize) {
    failWith(rsp, kCipGeneralError, kExtOffsetBeyondTag);
    return;
  }
  if (trigger != nullptr) {
    writeTrigger(*trigger, value, valueLength, rsp);
  } else if (offset != 0 || start > req->dataLength || !gw_sendSms(value, valueLength)) {
    // Nothing is kept between requests: a send image comes whole, at offset 0.
    fail(rsp, kCipNotEnoughData);
  }
}

}  // namespace

void process_CIP_Data_Read(const CipRequest* req, CipResponse* rsp) {
  if (req->dataLength < 2) {
    eips_setReplyError(rsp, kCipNotEnoughData, 0, 0);
    return;
  }
  ReadValue v;
  if (readValue(req, rsp, wire::getU16Le(req->data), &v)) {
    eips_replyPutBytes(rsp, v.record + v.start, v.length);
  }
}

void process_CIP_Data_ReadFragmented(const CipRequest* req, CipResponse* rsp) {
  if (req->dataLength < 6) {
    eips_setReplyError(rsp, kCipNotEnoughData, 0, 0);
    return;
  }
  const std::uint32_t offset = wire::getU32Le(req->data + 2);
  ReadValue v;
  if (!readValue(req, rsp, wire::getU16Le(req->data), &v)) {
    return;
  }
  // Offset 0 of an empty value answers as Read Tag does; any other offset names a byte.
  if (offset != 0 && offset >= v.length) {
    failWith(rsp, kCipGeneralError, kExtBeyondEndOfObject);
    return;
  }
  // The connection size is not known here: the reply buffer bounds the piece, and the client
  // asks again from where this one ends.
  auto n = static_cast<std::uint16_t>(v.length - offset);
  const auto room = static_cast<std::uint16_t>(kCipReplyDataMax - rsp->dataLength);
  if (n > room) {
    n = room;
    eips_setReplyError(rsp, kCipPartialTransfer, 0, 0);
  }
  eips_replyPutBytes(rsp, v.record + v.start + offset, n);
}

void process_CIP_Data_Write(const CipRequest* req, CipResponse* rsp) {
  writeTag(req, rsp, false);
}

void process_CIP_Data_WriteFragmented(const CipRequest* req, CipResponse* rsp) {
  writeTag(req, rsp, true);
}

void process_CIP_Data_Mask(const CipRequest* req, CipResponse* rsp) {
  if (req->dataLength < 2) {
    eips_setReplyError(rsp, kCipNotEnoughData, 0, 0);
    return;
  }
  TagPath tp;
  if (!resolve(req, rsp, &tp)) {
    return;
  }
  const std::uint32_t maskSize = wire::getU16Le(req->data);
  if (req->dataLength - 2U < 2 * maskSize) {
    eips_setReplyError(rsp, kCipInvalidParameterValue, 0, 0);
  }
}

void eips_tag_service(const CipRequest* req, CipResponse* rsp) {
  switch (req->service) {
  case kSvcReadTag: process_CIP_Data_Read(req, rsp); break;
  case kSvcWriteTag: process_CIP_Data_Write(req, rsp); break;
  case kSvcReadTagFragmented: process_CIP_Data_ReadFragmented(req, rsp); break;
  case kSvcWriteTagFragmented: process_CIP_Data_WriteFragmented(req, rsp); break;
  case kSvcReadModifyWriteTag: process_CIP_Data_Mask(req, rsp); break;
  default: eips_setReplyError(rsp, kCipServiceNotSupported, 0, 0); break;
  }
}

void eips_tag_process(CpfContext* ctx) {
  eips_tag_service(ctx->request, ctx->response);
}
