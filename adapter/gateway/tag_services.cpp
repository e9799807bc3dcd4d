#include "gateway/tag_services.hpp"

#include <cstdio>

#include "gateway/gateway_tags.hpp"
#include "gateway/records.hpp"
#include "runtime/router.hpp"
#include "runtime/wire.hpp"
#include "tags/path.hpp"

namespace {

constexpr std::uint16_t kExtTypeMismatch = 0x2107;

constexpr std::uint8_t kTypeFieldStruct = 0xA0;
constexpr std::uint8_t kTypeFieldStructHandleSize = 0x02;

bool resolve(const CipRequest* req, CipResponse* rsp, TagPath* out) {
  return TagObj_ResolvePath(rsp, req->path, static_cast<std::uint16_t>(2 * req->pathSize), out);
}

void fail(CipResponse* rsp, std::uint8_t status) {
  rsp->dataLength = 0;
  eips_setReplyError(rsp, status, 0, 0);
}

// Where the value of a Write Tag starts, after the type field and the element count; 0 for a
// type code byte that is not accepted.
std::uint16_t writeValueStart(const CipRequest* req) {
  switch (req->data[0]) {
  case kTypeFieldStruct: return static_cast<std::uint16_t>(req->data[1] + 4);
  case 0xC1:
  case 0xC2:
  case 0xC3:
  case 0xC4:
  case 0xD3: return 4;
  default: return 0;
  }
}

// A trigger tag: a non-zero first value byte calls the library function.
void writeTrigger(const char* name, int (*action)(), const std::uint8_t* value,
                  std::uint16_t valueLength, CipResponse* rsp) {
  if (valueLength == 0) {
    fail(rsp, kCipNotEnoughData);
    return;
  }
  std::printf("Tag %s Write value=%d\n", name, value[0]);
  if (value[0] != 0) {
    (void)action();
  }
}

}  // namespace

void process_CIP_Data_Read(const CipRequest* req, CipResponse* rsp) {
  if (req->dataLength < 2) {
    eips_setReplyError(rsp, kCipNotEnoughData, 0, 0);
    return;
  }
  const std::uint16_t count = wire::getU16Le(req->data);
  TagPath tp;
  if (!resolve(req, rsp, &tp)) {
    return;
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
  std::printf("process_CIP_Data_Read offset=%d\n", tp.offset);

  std::uint8_t record[kReadRecordMax];
  std::uint16_t size;
  if (tp.tag->instance == g_gwTags.rxSmsText) {
    size = kSmsRecordSize;
  } else if (tp.tag->instance == g_gwTags.diag) {
    size = kDiagRecordSize;
  } else {
    fail(rsp, kCipServiceNotSupported);
    return;
  }
  // An element index past the end of the value (or so large that the offset wrapped) names
  // nothing in the record.
  if (tp.offsetWrapped || tp.offset >= size) {
    fail(rsp, kCipPathUnknown);
    return;
  }
  if (size == kSmsRecordSize) {
    gw_readSms(record, 1);
  } else {
    gw_readDiagnostic(record);
  }
  if (whole) {
    eips_replyPutBytes(rsp, record, size);
    return;
  }
  auto n = static_cast<std::uint16_t>(count * cipTypeSize(tp.type));
  if (n > size - tp.offset) {
    n = static_cast<std::uint16_t>(size - tp.offset);
  }
  eips_replyPutBytes(rsp, record + tp.offset, n);
}

void process_CIP_Data_Write(const CipRequest* req, CipResponse* rsp) {
  if (req->dataLength <= 3) {
    eips_setReplyError(rsp, kCipNotEnoughData, 0, 0);
    return;
  }
  TagPath tp;
  if (!resolve(req, rsp, &tp)) {
    return;
  }
  const std::uint16_t start = writeValueStart(req);
  if (start == 0) {
    eips_setReplyError(rsp, kCipGeneralError, 1, kExtTypeMismatch);
    return;
  }
  std::printf("process_CIP_Data_Write type=%02x dataSize=%d\n", req->data[0], req->dataLength);
  // A structure handle size can point past the data: then there is no value at all.
  const std::uint16_t valueLength =
      start <= req->dataLength ? static_cast<std::uint16_t>(req->dataLength - start) : 0;
  const std::uint8_t* value = req->data + (start <= req->dataLength ? start : req->dataLength);
  const std::uint32_t instance = tp.tag->instance;
  if (instance == g_gwTags.smsData) {
    if (start > req->dataLength || !gw_sendSms(value, valueLength)) {
      fail(rsp, kCipNotEnoughData);
    }
  } else if (instance == g_gwTags.diagReset) {
    writeTrigger("Diag_Reset", eipResetDiagnostic, value, valueLength, rsp);
  } else if (instance == g_gwTags.smsClear) {
    writeTrigger("SMS_Clear", eipClearSms, value, valueLength, rsp);
  } else if (instance == g_gwTags.modReboot) {
    writeTrigger("Mod_Reboot", eipRebootModule, value, valueLength, rsp);
  } else if (instance == g_gwTags.tunnelInhibit) {
    writeTrigger("Tunnel_Inhibit", eipSetTunnelInhibit, value, valueLength, rsp);
  } else {
    fail(rsp, kCipServiceNotSupported);
  }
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
  case kSvcReadModifyWriteTag: process_CIP_Data_Mask(req, rsp); break;
  default: eips_setReplyError(rsp, kCipServiceNotSupported, 0, 0); break;
  }
}

void eips_tag_process(CpfContext* ctx) {
  eips_tag_service(ctx->request, ctx->response);
}
