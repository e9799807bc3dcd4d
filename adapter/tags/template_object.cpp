#include <cstring>

#include "runtime/router.hpp"
#include "runtime/wire.hpp"
#include "tags/browse.hpp"
#include "tags/registry.hpp"

namespace {

constexpr std::uint8_t kSvcReadTemplate = 0x4C;
constexpr std::uint16_t kDescriptorSize = 8;
constexpr std::uint32_t kDefinitionHeader = 20;

// Get_Attribute_List: what tag libraries ask before they read a structure's makeup.
// Attribute 3 has no documented meaning and is not served.
void readAttribute(std::uint16_t attribute, CipResponse* out, const void* arg) {
  const auto* t = static_cast<const TagTemplate*>(arg);
  switch (attribute) {
  case 1: eips_replyPutU16(out, t->instance); break;
  case 2: eips_replyPutU16(out, t->memberCount); break;
  case 4: eips_replyPutU32(out, t->definitionSize); break;
  case 5: eips_replyPutU32(out, t->structureSize); break;
  default: eips_setReplyError(out, kCipAttributeNotSupported, 0, 0); break;
  }
}

void getAttributesAll(const TagTemplate* t, CipResponse* rsp) {
  eips_replyPutU16(rsp, t->instance);
  eips_replyPutU16(rsp, t->memberCount);
  eips_replyPutU16(rsp, t->reserved1);
  eips_replyPutU32(rsp, t->definitionSize);
  eips_replyPutU32(rsp, t->structureSize);
  eips_replyPutU16(rsp, t->reserved2);
}

enum class Stop { imageEnd, countReached, noRoom };

// Builds the reply window of the definition image piece by piece: whole descriptors, then
// whole names, each only while the reply is short of the requested count and the piece fits.
class TemplateReader {
public:
  TemplateReader(CipResponse* rsp, std::uint16_t count) : rsp_(rsp), count_(count) {}

  // False when building stops at this piece.
  bool put(const std::uint8_t* bytes, std::uint16_t n, std::uint16_t zeros = 0) {
    if (rsp_->dataLength >= count_) {
      stop_ = Stop::countReached;
      return false;
    }
    if (rsp_->dataLength + n + zeros > kBrowseReplyMax) {
      stop_ = Stop::noRoom;
      return false;
    }
    if (n != 0) {
      std::memcpy(rsp_->data + rsp_->dataLength, bytes, n);
    }
    std::memset(rsp_->data + rsp_->dataLength + n, 0, zeros);
    rsp_->dataLength = static_cast<std::uint16_t>(rsp_->dataLength + n + zeros);
    return true;
  }

  void putZeros(std::uint16_t n) {
    std::memset(rsp_->data + rsp_->dataLength, 0, n);
    rsp_->dataLength = static_cast<std::uint16_t>(rsp_->dataLength + n);
  }

  void finish() {
    if (stop_ == Stop::noRoom) {
      if (rsp_->dataLength < count_) {
        eips_setReplyError(rsp_, kCipPartialTransfer, 0, 0);
      }
      return;
    }
    if (stop_ == Stop::imageEnd) {
      // The readable size is the image rounded up to whole words: cut or pad to the count,
      // within the reply limit.
      std::uint16_t target = count_;
      if (target > kBrowseReplyMax) {
        target = kBrowseReplyMax;
        eips_setReplyError(rsp_, kCipPartialTransfer, 0, 0);
      }
      if (rsp_->dataLength < target) {
        putZeros(static_cast<std::uint16_t>(target - rsp_->dataLength));
      }
      rsp_->dataLength = target;
    }
  }

private:
  CipResponse* rsp_;
  std::uint16_t count_;
  Stop stop_ = Stop::imageEnd;
};

// A name piece with its zero byte, from byte `from` of the piece on.
bool putName(TemplateReader& reader, const char* name, std::uint16_t length, std::uint32_t from) {
  return reader.put(reinterpret_cast<const std::uint8_t*>(name) + from,
                    static_cast<std::uint16_t>(length - from), 1);
}

void readTemplate(const TagTemplate* t, const CipRequest* req, CipResponse* rsp) {
  if (req->dataLength < 6) {
    eips_setReplyError(rsp, kCipNotEnoughData, 0, 0);
    return;
  }
  const std::uint32_t offset = wire::getU32Le(req->data);
  std::uint16_t count = wire::getU16Le(req->data + 4);
  const std::uint64_t words = t->definitionSize;
  const std::uint64_t readable = 4 * words > kDefinitionHeader ? 4 * words - kDefinitionHeader : 0;
  if (std::uint64_t{offset} + count > readable) {
    // A window that starts inside ends with the definition, as controllers answer it: tag
    // libraries ask for more than the readable size (4 bytes more, from the words less 16).
    if (offset >= readable) {
      eips_setReplyError(rsp, kCipGeneralError, 1, kExtBeyondEndOfObject);
      return;
    }
    count = static_cast<std::uint16_t>(readable - offset);
  }

  rsp->dataLength = 0;
  TemplateReader reader(rsp, count);
  const std::uint32_t descriptorBytes = std::uint32_t{kDescriptorSize} * t->memberCount;
  std::uint32_t nameSkip = 0;
  const TagMember* m = TagTemplate_NextMember(t, nullptr);
  if (offset < descriptorBytes) {
    // A partly requested descriptor is sent as zeros up to the next whole one.
    const std::uint32_t skip = (offset + kDescriptorSize - 1) / kDescriptorSize;
    if (offset % kDescriptorSize != 0) {
      reader.putZeros(static_cast<std::uint16_t>(kDescriptorSize - offset % kDescriptorSize));
    }
    for (std::uint32_t i = 0; i < skip && m != nullptr; ++i) {
      m = TagTemplate_NextMember(t, m);
    }
    for (; m != nullptr; m = TagTemplate_NextMember(t, m)) {
      std::uint8_t d[kDescriptorSize];
      wire::putU16Le(d, m->arrayCount);
      wire::putU16Le(d + 2, m->type);
      wire::putU32Le(d + 4, m->offset);
      if (!reader.put(d, sizeof d)) {
        reader.finish();
        return;
      }
    }
  } else {
    nameSkip = offset - descriptorBytes;
  }

  // The name area: the template name, then each member name, each with its zero byte. An
  // offset inside it starts with the tail of the name that holds it.
  const auto skipOrPut = [&](const char* name, std::uint16_t length) {
    const std::uint32_t size = length + 1U;
    if (nameSkip >= size) {
      nameSkip -= size;
      return true;
    }
    const std::uint32_t from = nameSkip;
    nameSkip = 0;
    return putName(reader, name, length, from);
  };
  bool more = skipOrPut(t->name, t->nameLength);
  for (m = TagTemplate_NextMember(t, nullptr); more && m != nullptr;
       m = TagTemplate_NextMember(t, m)) {
    more = skipOrPut(m->name, m->nameLength);
  }
  reader.finish();
}

}  // namespace

void eips_template_process(const CipRequest* req, CipResponse* rsp, std::uint16_t instance) {
  // An instance that names no template is an unknown destination; nothing else is read.
  const TagTemplate* t = TagTemplate_Find(instance);
  if (t == nullptr) {
    eips_setReplyError(rsp, kCipPathUnknown, 0, 0);
    return;
  }
  switch (req->service) {
  case kSvcGetAttributesAll: getAttributesAll(t, rsp); break;
  case kSvcGetAttributeList: eips_getAttributeList(req, rsp, readAttribute, t); break;
  case kSvcReadTemplate: readTemplate(t, req, rsp); break;
  default: eips_setReplyError(rsp, kCipPathUnknown, 0, 0); break;
  }
}

void eips_template_classHandler(CpfContext* ctx) {
  eips_template_process(ctx->request, ctx->response, CIA_Struct.instance);
}
