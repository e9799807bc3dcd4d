#include "gateway/vendor_classes.hpp"

#include "gateway/records.hpp"
#include "runtime/router.hpp"

namespace {

// The handlers decode the path again with the strict decoder: an electronic key or any other
// segment the router accepted is refused here.
bool decodePath(CpfContext* ctx, CipPath* path) {
  if (!eips_parsePath(ctx->request, path)) {
    eips_setError(ctx, kCipPathSegmentError, 1, 0x0000);
    return false;
  }
  return true;
}

// Attribute n is field n - 1 of the record; `attributes` of them are served.
void getRecordAttribute(CpfContext* ctx, const RecordField* fields, std::uint16_t attributes,
                        bool (*read)(std::uint8_t*)) {
  if (ctx->request->dataLength != 0) {
    return;
  }
  CipPath path;
  if (!decodePath(ctx, &path)) {
    return;
  }
  if (path.attribute == 0 || path.attribute > attributes) {
    eips_setError(ctx, kCipAttributeNotSupported, 0, 0);
    return;
  }
  std::uint8_t record[kReadRecordMax];
  read(record);
  const RecordField& f = fields[path.attribute - 1];
  eips_replyPutBytes(ctx->response, record + f.offset, f.size);
}

bool readDiagnostic(std::uint8_t* record) {
  return gw_readDiagnostic(record);
}
bool readSmsWhole(std::uint8_t* record) {
  return gw_readSms(record, 1);
}
bool readSmsSingle(std::uint8_t* record) {
  return gw_readSms(record, 0);
}

void getRecord(CpfContext* ctx, std::uint16_t size, bool (*read)(std::uint8_t*)) {
  CipPath path;
  if (!decodePath(ctx, &path)) {
    return;
  }
  std::uint8_t record[kReadRecordMax];
  read(record);
  eips_replyPutBytes(ctx->response, record, size);
}

// A non-zero first data byte triggers the action; the attribute number is not examined.
void trigger(CpfContext* ctx, int (*action)()) {
  const CipRequest* req = ctx->request;
  if (req->dataLength == 0) {
    return;
  }
  eips_setError(ctx, kCipSuccess, 0, 0);
  CipPath path;
  if (!decodePath(ctx, &path)) {
    return;
  }
  if (req->data[0] != 0) {
    (void)action();
  }
}

// "Tunnel_Status", the last field, has no attribute number.
constexpr std::uint16_t kDiagAttributes = kDiagFieldCount - 1;
constexpr std::uint16_t kSmsReceiveAttributes = kSmsReceiveFieldCount;

}  // namespace

void eips_diag_getAttributesAll(CpfContext* ctx, std::uint16_t /*row*/) {
  getRecord(ctx, kDiagRecordSize, readDiagnostic);
}

void eips_diag_getAttributeSingle(CpfContext* ctx, std::uint16_t /*row*/) {
  getRecordAttribute(ctx, kDiagFields, kDiagAttributes, readDiagnostic);
}

void eips_smsReceive_getAttributesAll(CpfContext* ctx, std::uint16_t /*row*/) {
  getRecord(ctx, kSmsRecordSize, readSmsWhole);
}

void eips_smsReceive_getAttributeSingle(CpfContext* ctx, std::uint16_t /*row*/) {
  getRecordAttribute(ctx, kSmsReceiveFields, kSmsReceiveAttributes, readSmsSingle);
}

void eips_smsSend_setAttributesAll(CpfContext* ctx, std::uint16_t /*row*/) {
  const CipRequest* req = ctx->request;
  if (req->dataLength == 0) {
    return;
  }
  eips_setError(ctx, kCipSuccess, 0, 0);
  CipPath path;
  if (!decodePath(ctx, &path)) {
    return;
  }
  if (!gw_sendSms(req->data, req->dataLength)) {
    eips_setError(ctx, kCipNotEnoughData, 0, 0);
  }
}

void eips_diagReset_setAttributeSingle(CpfContext* ctx, std::uint16_t /*row*/) {
  trigger(ctx, eipResetDiagnostic);
}

void eips_smsClear_setAttributeSingle(CpfContext* ctx, std::uint16_t /*row*/) {
  trigger(ctx, eipClearSms);
}

void eips_moduleReboot_setAttributeSingle(CpfContext* ctx, std::uint16_t /*row*/) {
  trigger(ctx, eipRebootModule);
}

void eips_tunnelInhibit_setAttributeSingle(CpfContext* ctx, std::uint16_t /*row*/) {
  trigger(ctx, eipSetTunnelInhibit);
}
