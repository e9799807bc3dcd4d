#include "gateway/tag_services.hpp"

#include <cstring>

#include "gateway/gateway_tags.hpp"
#include "gateway/records.hpp"
#include "runtime/encap.hpp"
#include "runtime/log.hpp"
#include "runtime/router.hpp"
#include "runtime/timers.hpp"
#include "runtime/wire.hpp"
#include "tags/path.hpp"

namespace {

constexpr std::uint8_t kTypeFieldStruct = 0xA0;
constexpr std::uint8_t kTypeFieldStructHandleSize = 0x02;

// General statuses of the tag services that no other part of the adapter answers.
constexpr std::uint8_t kCipFragmentationNotInProgress = 0x17;
constexpr std::uint8_t kCipMemberNotSettable = 0x29;

// A read answers from a buffer that holds any tag's value: the records of the library, or the
// zeros of the write-only tags.
constexpr std::uint16_t kReadValueMax =
    kReadRecordMax > kSmsRequestSize ? kReadRecordMax : kSmsRequestSize;

// An assembly whose owner sent no piece for this long no longer keeps other sessions out.
constexpr std::uint64_t kAssemblyIdleUs = 10'000'000;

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

// ---- Reads

// The value a read of the request's path answers: `length` bytes from `record + start`.
struct ReadValue {
  std::uint8_t record[kReadValueMax];
  std::uint16_t start;
  std::uint16_t length;
};

// Fills the tag's whole value into `record`; false for a tag that has none to read.
bool readTagValue(const TagObj* tag, std::uint8_t* record) {
  if (tag->instance == g_gwTags.rxSmsText) {
    gw_readSms(record, 1);
  } else if (tag->instance == g_gwTags.diag) {
    gw_readDiagnostic(record);
  } else if (tag->instance == g_gwTags.smsData || findTrigger(tag->instance) != nullptr) {
    // Write-only tags read as zeros: tag clients read a tag when they create it, and an SMS
    // sent or a trigger pulled leaves no state behind.
    std::memset(record, 0, kReadValueMax);
  } else {
    return false;
  }
  return true;
}

// Resolves the path and writes the type field into the reply; false with the status set when
// the read is refused.
bool readValue(const CipRequest* req, CipResponse* rsp, std::uint16_t count, ReadValue* out) {
  TagPath tp;
  if (!resolve(req, rsp, &tp)) {
    return false;
  }
  if (cipTypeIsStruct(tp.type)) {
    eips_replyPutU8(rsp, kTypeFieldStruct);
    eips_replyPutU8(rsp, kTypeFieldStructHandleSize);
    eips_replyPutU16(rsp, static_cast<std::uint16_t>(tp.type & kCipTypeTemplateMask));
  } else {
    eips_replyPutU8(rsp, static_cast<std::uint8_t>(tp.type));
    eips_replyPutU8(rsp, 0);
  }
  eips_log(LOG_DEBUG, "process_CIP_Data_Read offset=%u", static_cast<unsigned>(tp.offset));
  if (tp.end > kReadValueMax || !readTagValue(tp.tag, out->record)) {
    fail(rsp, kCipServiceNotSupported);
    return false;
  }
  // A structure answers one whole value whatever the count; anything else count elements.
  // Either is cut where the member or tag the path names ends, never running into the next.
  std::uint32_t n = cipTypeIsStruct(tp.type) ? TagType_ElementSize(tp.type)
                                             : std::uint32_t{count} * cipTypeSize(tp.type);
  if (n > tp.end - tp.offset) {
    n = tp.end - tp.offset;
  }
  out->start = static_cast<std::uint16_t>(tp.offset);
  out->length = static_cast<std::uint16_t>(n);
  return true;
}

// ---- Writes

// One fragmented write of ZRM58_SMS_Data at a time: its pieces, contiguous from offset 0, are
// assembled here and the SMS is sent once, when the last one arrives. The assembly belongs to
// the session whose offset-0 piece started it: only that session continues it or, by a
// refused piece, ends it. Another session's first piece is refused while the owner is still
// registered and sent a piece recently; after that, it takes the buffer over.
struct SmsAssembly {
  bool active;
  std::uint32_t session;
  std::uint16_t length;  // bytes assembled, from offset 0
  std::uint64_t lastPieceUs;
  std::uint8_t image[kSmsRequestSize];
};

SmsAssembly g_smsAssembly;

bool ownsAssembly(std::uint32_t session) {
  return g_smsAssembly.active && g_smsAssembly.session == session;
}

bool assemblyHeldByOther(std::uint32_t session) {
  const SmsAssembly& a = g_smsAssembly;
  return a.active && a.session != session && eips_session_findByHandle(a.session) != nullptr &&
         eips_timer_clock() - a.lastPieceUs < kAssemblyIdleUs;
}

// A piece that passed the checks every write takes. Answers the status of the piece.
void smsPiece(std::uint32_t session, std::uint32_t offset, const std::uint8_t* value,
              std::uint16_t length, CipResponse* rsp) {
  SmsAssembly& a = g_smsAssembly;
  if (offset == 0) {
    if (assemblyHeldByOther(session)) {
      fail(rsp, kCipResourceUnavailable);
      return;
    }
    a.active = true;
    a.session = session;
    a.length = 0;
  } else if (!ownsAssembly(session)) {
    // Nothing of this session's is being assembled; another session's is left alone.
    fail(rsp, kCipFragmentationNotInProgress);
    return;
  } else if (offset != a.length) {
    a.active = false;
    fail(rsp, kCipFragmentationNotInProgress);
    return;
  }
  if (length > kSmsRequestSize - offset) {
    a.active = false;
    fail(rsp, kCipTooMuchData);
    return;
  }
  std::memcpy(a.image + offset, value, length);
  a.length = static_cast<std::uint16_t>(a.length + length);
  a.lastPieceUs = eips_timer_clock();
  if (a.length == kSmsRequestSize) {
    a.active = false;
    if (!gw_sendSms(a.image, kSmsRequestSize)) {
      fail(rsp, kCipNotEnoughData);
    }
  }
}

// What the request data of a Write Tag (Fragmented) holds.
struct WriteData {
  std::uint16_t typeFieldSize;  // 2, or 2 + the structure handle's size
  std::uint16_t count;
  std::uint32_t offset;  // 0 for Write Tag
  const std::uint8_t* value;
  std::uint16_t valueLength;
};

// Splits the request data; 0 or the status that refuses it.
std::uint8_t parseWrite(const CipRequest* req, bool fragmented, WriteData* w) {
  switch (req->data[0]) {
  case kTypeFieldStruct: w->typeFieldSize = static_cast<std::uint16_t>(2 + req->data[1]); break;
  case kCipTypeBool:
  case kCipTypeSint:
  case kCipTypeInt:
  case kCipTypeDint:
  case kCipTypeDword: w->typeFieldSize = 2; break;
  default: return kCipGeneralError;
  }
  // A structure handle size can put the count and offset past the data.
  const std::uint32_t header = w->typeFieldSize + 2U + (fragmented ? 4U : 0U);
  if (header > req->dataLength) {
    return kCipNotEnoughData;
  }
  w->count = wire::getU16Le(req->data + w->typeFieldSize);
  w->offset = fragmented ? wire::getU32Le(req->data + w->typeFieldSize + 2) : 0;
  w->value = req->data + header;
  w->valueLength = static_cast<std::uint16_t>(req->dataLength - header);
  return 0;
}

// Whether the type field fits the tag. An elementary tag takes its own type (the low byte).
// The SMS tag takes a structure with a 2-byte handle of any value: a PLC writes from its own
// copy of the structure, whose handle its controller computed, not ours. Written whole with
// Write Tag, it also takes SINT bytes, an image built in a byte array.
bool typeMatches(const CipRequest* req, const WriteData& w, std::uint16_t type, bool fragmented) {
  if (!cipTypeIsStruct(type)) {
    return req->data[0] == (type & 0xFF);
  }
  if (req->data[0] == kCipTypeSint) {
    return !fragmented;
  }
  return req->data[0] == kTypeFieldStruct && w.typeFieldSize == 2 + kTypeFieldStructHandleSize;
}

// Write Tag and Write Tag Fragmented. A write names a whole writable tag (an element index
// may name its one element) with its own type; a trigger acts on the first value byte, the
// SMS tag takes a send image (assembled from its pieces when fragmented).
void writeTag(const CipRequest* req, CipResponse* rsp, bool fragmented, std::uint32_t session) {
  // Type field and element count; the fragmented form also its offset.
  if (req->dataLength < (fragmented ? 8 : 4)) {
    eips_setReplyError(rsp, kCipNotEnoughData, 0, 0);
    return;
  }
  TagPath tp;
  if (!resolve(req, rsp, &tp)) {
    return;
  }
  WriteData w{};
  const std::uint8_t malformed = parseWrite(req, fragmented, &w);
  if (malformed == kCipGeneralError) {
    failWith(rsp, kCipGeneralError, kExtTypeMismatch);
    return;
  }
  eips_log(LOG_DEBUG, "process_CIP_Data_Write type=%02x dataSize=%d", req->data[0],
           req->dataLength);
  if (malformed != 0) {
    fail(rsp, malformed);
    return;
  }

  const std::uint32_t instance = tp.tag->instance;
  const Trigger* trigger = findTrigger(instance);
  const bool sms = instance == g_gwTags.smsData;
  if (trigger == nullptr && !sms) {
    fail(rsp, kCipServiceNotSupported);
    return;
  }
  // A refused piece ends its session's assembly: what came before it can never be sent.
  const auto refuse = [&](std::uint8_t status, std::uint16_t additional = 0) {
    if (sms && fragmented && ownsAssembly(session)) {
      g_smsAssembly.active = false;
    }
    if (additional != 0) {
      failWith(rsp, status, additional);
    } else {
      fail(rsp, status);
    }
  };
  // Nothing is kept to merge a member into.
  if (tp.member != nullptr) {
    refuse(kCipMemberNotSettable);
    return;
  }
  if (!typeMatches(req, w, tp.type, fragmented)) {
    refuse(kCipGeneralError, kExtTypeMismatch);
    return;
  }
  // SINT bytes to the SMS tag count bytes, not structures.
  const std::uint32_t size = req->data[0] == kCipTypeSint ? 1 : TagType_ElementSize(tp.type);
  const std::uint32_t elements = size != 0 ? (tp.end - tp.offset) / size : 0;
  if (w.count == 0) {
    // No element, so no value to act on.
    refuse(kCipNotEnoughData);
    return;
  }
  if (w.count > elements) {
    refuse(kCipGeneralError, kExtBeyondEndOfObject);
    return;
  }
  if (w.offset >= w.count * size) {
    refuse(kCipGeneralError, kExtOffsetBeyondTag);
    return;
  }
  if (w.valueLength == 0) {
    refuse(kCipNotEnoughData);
    return;
  }
  if (trigger != nullptr) {
    eips_log(LOG_INFO, "Tag %s Write value=%d", trigger->name, w.value[0]);
    if (w.value[0] != 0) {
      (void)trigger->action();
    }
  } else if (fragmented) {
    smsPiece(session, w.offset, w.value, w.valueLength, rsp);
  } else if (!gw_sendSms(w.value, w.valueLength)) {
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
  writeTag(req, rsp, false, 0);
}

void process_CIP_Data_WriteFragmented(const CipRequest* req, CipResponse* rsp,
                                      std::uint32_t session) {
  writeTag(req, rsp, true, session);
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

void eips_tag_resetAssembly() {
  g_smsAssembly = SmsAssembly{};
}

void eips_tag_service(const CipRequest* req, CipResponse* rsp, std::uint32_t session) {
  switch (req->service) {
  case kSvcReadTag: process_CIP_Data_Read(req, rsp); break;
  case kSvcWriteTag: process_CIP_Data_Write(req, rsp); break;
  case kSvcReadTagFragmented: process_CIP_Data_ReadFragmented(req, rsp); break;
  case kSvcWriteTagFragmented: process_CIP_Data_WriteFragmented(req, rsp, session); break;
  case kSvcReadModifyWriteTag: process_CIP_Data_Mask(req, rsp); break;
  default: eips_setReplyError(rsp, kCipServiceNotSupported, 0, 0); break;
  }
}

void eips_tag_process(CpfContext* ctx) {
  // The session of the encapsulation message, however the request was carried in it; only a
  // fragmented write keeps anything for it.
  const bool keeps = ctx->request->service == kSvcWriteTagFragmented && ctx->header != nullptr;
  eips_tag_service(ctx->request, ctx->response, keeps ? ctx->header->sessionHandle : 0);
}
