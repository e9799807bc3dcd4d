#include "objects/file.hpp"

#include <cstdio>
#include <cstring>

#include <syslog.h>

#include "objects/eds_text.hpp"
#include "objects/identity.hpp"
#include "runtime/log.hpp"
#include "runtime/router.hpp"
#include "runtime/wire.hpp"

extern "C" {
FileClassStore fi_s;
FileInstance asEDSInstances;
}

namespace {

constexpr std::uint8_t kSvcInitiateUpload = 0x4B;
constexpr std::uint8_t kSvcUploadTransfer = 0x4F;

constexpr std::uint16_t kExtOutOfSequence = 0x0006;
constexpr std::uint16_t kExtZeroTransferSize = 0x0008;

constexpr std::uint8_t kClassAttrDirectory = 32;

// STRINGI with one string: count, language, SHORT_STRING type, character set, length, text.
constexpr std::uint16_t kStringIOverhead = 1 + 3 + 1 + 2 + 1;
constexpr std::uint8_t kShortStringType = 0xDA;
constexpr std::uint16_t kCharacterSet = 4;
constexpr char kInstanceName[] = "EDS and Icon Files";
constexpr char kFileName[] = "EDS.gz";
static_assert(kStringIOverhead + sizeof kInstanceName - 1 == kFileInstanceNameSize);
static_assert(kStringIOverhead + sizeof kFileName - 1 == kFileNameSize);

template <std::size_t N>
void putStringI(std::uint8_t (&out)[N], const char* text) {
  const std::size_t len = std::strlen(text);
  out[0] = 1;
  std::memcpy(out + 1, "eng", 3);
  out[4] = kShortStringType;
  wire::putU16Le(out + 5, kCharacterSet);
  out[7] = static_cast<std::uint8_t>(len);
  std::memcpy(out + 8, text, len);
}

struct Outcome {
  std::uint8_t status;
  std::uint8_t hasAdditional;
  std::uint16_t additional;
};
constexpr Outcome kDone{kCipSuccess, 0, 0};

Outcome fail(std::uint8_t status, std::uint16_t additional = 0, bool hasAdditional = false) {
  return Outcome{status, static_cast<std::uint8_t>(hasAdditional ? 1 : 0), additional};
}

// The reply data, limited to the size worked out from the request before the handler ran: a
// value that does not fit that size is refused rather than cut. Written straight into the
// reply record through the router's appenders; a refusal takes back what was written.
class Reply {
public:
  Reply(CipResponse* rsp, std::uint16_t capacity)
      : rsp_(rsp), start_(rsp->dataLength), capacity_(capacity) {}
  bool fits(std::uint32_t n) const { return n <= static_cast<std::uint32_t>(capacity_ - length()); }
  bool bytes(const std::uint8_t* p, std::uint16_t n) {
    return fits(n) && eips_replyPutBytes(rsp_, p, n);
  }
  bool u8(std::uint8_t v) { return fits(1) && eips_replyPutU8(rsp_, v); }
  bool u16(std::uint16_t v) { return fits(2) && eips_replyPutU16(rsp_, v); }
  bool u32(std::uint32_t v) { return fits(4) && eips_replyPutU32(rsp_, v); }
  std::uint16_t length() const { return static_cast<std::uint16_t>(rsp_->dataLength - start_); }
  void discard() { rsp_->dataLength = start_; }

private:
  CipResponse* rsp_;
  std::uint16_t start_;
  std::uint16_t capacity_;
};

Outcome written(bool ok) {
  return ok ? kDone : fail(kCipReplyTooLarge);
}

FileInstance* findInstance(std::uint16_t number) {
  for (std::uint16_t i = 0; i < fi_s.instanceCount && i < kFileMaxInstances; ++i) {
    if (fi_s.instances[i] != nullptr && fi_s.instances[i]->instanceNumber == number) {
      return fi_s.instances[i];
    }
  }
  return nullptr;
}

std::uint16_t classReplySize(std::uint8_t service, std::uint16_t attribute) {
  if (service != kSvcGetAttributeSingle) {
    return 0;
  }
  switch (attribute) {
  case 1:
  case 2:
  case 3: return 2;
  case kClassAttrDirectory: {
    std::uint16_t size = 0;
    for (std::uint16_t i = 0; i < fi_s.instanceCount && i < kFileMaxInstances; ++i) {
      const FileInstance* f = fi_s.instances[i];
      size = static_cast<std::uint16_t>(size + f->instanceNameLength + f->fileNameLength + 2);
    }
    return size;
  }
  default: return 0;
  }
}

std::uint16_t instanceReplySize(const FileInstance* f, std::uint8_t service,
                                std::uint16_t attribute) {
  if (f == nullptr) {
    return 0;
  }
  switch (service) {
  case kSvcInitiateUpload: return 5;
  case kSvcUploadTransfer: return static_cast<std::uint16_t>(f->transferSize + 4);
  default: break;
  }
  switch (attribute) {
  case 1:
  case 8:
  case 9:
  case 10:
  case 11: return 1;
  case 2: return f->instanceNameLength;
  case 3:
  case 5:
  case 7: return 2;
  case 4: return f->fileNameLength;
  case 6: return 4;
  default: return 0;
  }
}

// Get_Attribute_Single names its attribute in the path, or in its single data byte.
bool selectAttribute(const CipRequest* req, std::uint16_t pathAttribute, std::uint16_t* out) {
  if (req->dataLength > 1) {
    return false;
  }
  *out = req->dataLength == 1 ? req->data[0] : pathAttribute;
  return true;
}

Outcome classGet(const CipRequest* req, std::uint16_t pathAttribute, Reply& out) {
  std::uint16_t attribute = 0;
  if (!selectAttribute(req, pathAttribute, &attribute)) {
    return fail(kCipTooMuchData);
  }
  switch (attribute) {
  case 1: return written(out.u16(fi_s.revision));
  case 2: return written(out.u16(fi_s.maxInstance));
  case 3: return written(out.u16(fi_s.instanceCount));
  case kClassAttrDirectory:
    for (std::uint16_t i = 0; i < fi_s.instanceCount && i < kFileMaxInstances; ++i) {
      const FileInstance* f = fi_s.instances[i];
      if (!out.u16(f->instanceNumber) || !out.bytes(f->instanceName, f->instanceNameLength) ||
          !out.bytes(f->fileName, f->fileNameLength)) {
        return fail(kCipReplyTooLarge);
      }
    }
    return kDone;
  default: return fail(kCipAttributeNotSupported);
  }
}

Outcome instanceGet(const FileInstance& f, const CipRequest* req, std::uint16_t pathAttribute,
                    Reply& out) {
  std::uint16_t attribute = 0;
  if (!selectAttribute(req, pathAttribute, &attribute)) {
    return fail(kCipTooMuchData);
  }
  switch (attribute) {
  case 1: return written(out.u8(f.state));
  case 2: return written(out.bytes(f.instanceName, f.instanceNameLength));
  case 3: return written(out.u16(f.formatVersion));
  case 4: return written(out.bytes(f.fileName, f.fileNameLength));
  case 5: return written(out.fits(2) && out.u8(f.fileRevisionMajor) && out.u8(f.fileRevisionMinor));
  case 6: return written(out.u32(f.fileSize));
  case 7: return written(out.u16(f.checksum));
  case 8: return written(out.u8(f.invocationMethod));
  case 9: return written(out.u8(f.saveParameters));
  case 10: return written(out.u8(f.accessRule));
  case 11: return written(out.u8(f.encodingFormat));
  default: return fail(kCipAttributeNotSupported);
  }
}

// Both upload services take exactly one data byte.
bool oneDataByte(const CipRequest* req, Outcome* refusal) {
  if (req->dataLength == 1) {
    return true;
  }
  *refusal = fail(req->dataLength == 0 ? kCipNotEnoughData : kCipTooMuchData);
  return false;
}

Outcome initiateUpload(FileInstance& f, const CipRequest* req, Reply& out) {
  Outcome refusal{};
  if (!oneDataByte(req, &refusal)) {
    return refusal;
  }
  if (f.state != kFileStateLoaded && f.state != kFileStateUploadInitiated &&
      f.state != kFileStateUploadInProgress) {
    return fail(kCipObjectStateConflict);
  }
  const std::uint8_t requested = req->data[0];
  if (requested == 0) {
    return fail(kCipInvalidParameter, kExtZeroTransferSize, true);
  }
  f.transferSize = requested > kFileTransferMax ? kFileTransferMax : requested;
  f.transferNumber = 0;
  f.runningChecksum = 0;
  f.fileOffset = 0;
  f.packetLength = 0;
  f.state = kFileStateUploadInitiated;
  eips_log(LOG_INFO, "EDS upload started by %s (%u bytes)", eips_requestPeer(), f.fileSize);
  return written(out.fits(5) && out.u32(f.fileSize) && out.u8(f.transferSize));
}

// Moves to the packet after the current one; true when it is the last. Its bytes join the
// running checksum here, once, however often the packet is sent.
bool nextPacket(FileInstance& f) {
  f.fileOffset += f.packetLength;
  f.packetLength = f.transferSize;
  const bool last = f.fileOffset + f.transferSize >= f.fileSize;
  if (last) {
    f.packetLength = static_cast<std::uint16_t>(f.fileSize - f.fileOffset);
  }
  for (std::uint32_t i = 0; i < f.packetLength; ++i) {
    f.runningChecksum = static_cast<std::uint16_t>(f.runningChecksum + f.data[f.fileOffset + i]);
  }
  return last;
}

Outcome abortTransfer(FileInstance& f) {
  f.state = kFileStateLoaded;
  return fail(kCipInvalidParameter, kExtOutOfSequence, true);
}

Outcome uploadTransfer(FileInstance& f, const CipRequest* req, Reply& out) {
  Outcome refusal{};
  if (!oneDataByte(req, &refusal)) {
    return refusal;
  }
  const std::uint8_t number = req->data[0];
  if (f.state == kFileStateUploadInitiated) {
    if (number != 0) {
      return abortTransfer(f);
    }
    f.transferNumber = 0;
    const bool last = nextPacket(f);
    f.packetType = last ? kPacketFirstAndLast : kPacketFirst;
    f.state = last ? kFileStateLoaded : kFileStateUploadInProgress;
  } else if (f.state == kFileStateUploadInProgress) {
    if (number == static_cast<std::uint8_t>(f.transferNumber + 1)) {
      f.transferNumber = number;
      const bool last = nextPacket(f);
      f.packetType = last ? kPacketLast : kPacketMiddle;
      if (last) {
        f.state = kFileStateLoaded;
      }
    } else if (number != f.transferNumber) {
      return abortTransfer(f);
    }
    // The same number again: its reply was lost; the packet goes out unchanged.
  } else {
    return fail(kCipObjectStateConflict);
  }

  const bool last = f.packetType == kPacketLast || f.packetType == kPacketFirstAndLast;
  if (!out.fits(std::uint32_t{2} + f.packetLength + (last ? 2 : 0))) {
    return fail(kCipReplyTooLarge);
  }
  out.u8(f.transferNumber);
  out.u8(f.packetType);
  out.bytes(f.data + f.fileOffset, f.packetLength);
  if (last) {
    out.u16(static_cast<std::uint16_t>(0x10000U - f.runningChecksum));
    eips_log(LOG_INFO, "EDS upload by %s complete", eips_requestPeer());
  }
  return kDone;
}

Outcome handle(std::uint16_t instance, std::uint16_t attribute, const CipRequest* req, Reply& out) {
  if (instance == 0) {
    if (req->service != kSvcGetAttributeSingle) {
      return fail(kCipServiceNotSupported);
    }
    return classGet(req, attribute, out);
  }
  FileInstance* f = findInstance(instance);
  if (f == nullptr) {
    return fail(kCipNoObject);
  }
  switch (req->service) {
  case kSvcGetAttributeSingle: return instanceGet(*f, req, attribute, out);
  case kSvcInitiateUpload: return initiateUpload(*f, req, out);
  default: return uploadTransfer(*f, req, out);
  }
}

std::uint16_t imageChecksum(const std::uint8_t* data, std::uint32_t size) {
  std::uint16_t sum = 0;
  for (std::uint32_t i = 0; i < size; ++i) {
    sum = static_cast<std::uint16_t>(sum + data[i]);
  }
  return static_cast<std::uint16_t>(0x10000U - sum);
}

// The served image and the EDS text it is made from: written once at start-up.
std::uint8_t imageBytes[kFileImageMax];
char edsText[kEdsTextMax];
FileImage builtImage;

}  // namespace

bool eips_file_buildImage(const BuiltInFiles& files, const AdapterConfigBlock& config,
                          FileImage* image) {
  *image = FileImage{imageBytes,
                     0,
                     files.productCode,
                     files.majorRevision,
                     files.fileRevisionMajor,
                     files.fileRevisionMinor};
  const std::size_t textLength =
      eips_eds_write(config, files.edsHead, files.edsHeadSize, files.edsTail, files.edsTailSize,
                     edsText, sizeof edsText);
  if (textLength == 0 || files.iconMemberSize > sizeof imageBytes) {
    return false;
  }
  std::memcpy(imageBytes, files.iconMember, files.iconMemberSize);
  const std::size_t member = eips_eds_storedMember(
      files.edsName, files.memberTime, reinterpret_cast<const std::uint8_t*>(edsText), textLength,
      imageBytes + files.iconMemberSize, sizeof imageBytes - files.iconMemberSize);
  if (member == 0) {
    return false;
  }
  image->size = static_cast<std::uint32_t>(files.iconMemberSize + member);
  return true;
}

void eips_file_initImage(const FileImage* image) {
  fi_s = FileClassStore{};
  fi_s.revision = 1;
  asEDSInstances = FileInstance{};
  if (image != nullptr && image->productCode == g_IDObj.productCode &&
      image->majorRevision == g_IDObj.majorRevision) {
    FileInstance& f = asEDSInstances;
    f.state = kFileStateLoaded;
    putStringI(f.instanceName, kInstanceName);
    f.formatVersion = 1;
    putStringI(f.fileName, kFileName);
    f.fileRevisionMajor = image->fileRevisionMajor;
    f.fileRevisionMinor = image->fileRevisionMinor;
    f.fileSize = image->size;
    f.checksum = imageChecksum(image->data, image->size);
    f.invocationMethod = 255;  // not applicable
    f.saveParameters = 0x10;
    f.accessRule = 1;      // read only
    f.encodingFormat = 1;  // compressed
    f.instanceNumber = kFileEdsInstance;
    f.instanceNameLength = kFileInstanceNameSize;
    f.fileNameLength = kFileNameSize;
    f.data = image->data;
    fi_s.instances[fi_s.instanceCount++] = &f;
  }
  for (std::uint16_t i = 0; i < fi_s.instanceCount; ++i) {
    if (fi_s.instances[i]->instanceNumber > fi_s.maxInstance) {
      fi_s.maxInstance = fi_s.instances[i]->instanceNumber;
    }
  }
}

void eips_file_init() {
  if (!eips_file_buildImage(eips_builtInFiles, AdapterConfig, &builtImage)) {
    // Not reached with the bounded configuration; served without an EDS rather than a cut one.
    (void)std::fprintf(stderr, "zrm20eip: the EDS does not fit its buffer; no EDS served\n");
    syslog(LOG_ERR, "the EDS does not fit its buffer; no EDS served");
    eips_file_initImage(nullptr);
    return;
  }
  eips_file_initImage(&builtImage);
}

const FileImage& eips_file_builtImage() {
  return builtImage;
}

void eips_file_process(CpfContext* ctx, std::uint16_t instance, std::uint16_t attribute) {
  const CipRequest* req = ctx->request;
  if (req->service != kSvcGetAttributeSingle && req->service != kSvcInitiateUpload &&
      req->service != kSvcUploadTransfer) {
    eips_setError(ctx, kCipServiceNotSupported, 0, 0);
    return;
  }
  const std::uint16_t size =
      instance == 0 ? classReplySize(req->service, attribute)
                    : instanceReplySize(findInstance(instance), req->service, attribute);
  if (size > kCipReplyDataMax - ctx->response->dataLength) {
    eips_setError(ctx, kCipResourceUnavailable, 0, 0);
    return;
  }
  Reply out(ctx->response, size);
  const Outcome o = handle(instance, attribute, req, out);
  if (o.status != kCipSuccess) {
    out.discard();
    eips_setError(ctx, o.status, o.hasAdditional, o.additional);
  }
}

void eips_file_classHandler(CpfContext* ctx) {
  eips_file_process(ctx, CIA_Struct.instance, CIA_Struct.attribute);
}
