/*
 * Answers the request that lists tags: for each tag from firstInstance on, its instance number
 * followed by the attributes the client asked for, in the client's order. The attribute list is
 * checked in full before any entry is written; then each entry is measured and written only if it
 * fits whole. When one does not fit, the listing ends there with the partial transfer status.
 */
#include "runtime/log.hpp"
#include "runtime/router.hpp"
#include "runtime/wire.hpp"
#include "tags/browse.hpp"
#include "tags/registry.hpp"

static_assert(kBrowseReplyMax <= kCipReplyDataMax, "browse replies are built in the reply record");

namespace {

constexpr std::uint8_t kSvcGetInstanceAttributeList = 0x55;

}  // namespace

void eips_symbol_process(const CipRequest* req, CipResponse* rsp, std::uint16_t firstInstance) {
  if (req->service != kSvcGetInstanceAttributeList) {
    eips_setReplyError(rsp, kCipPathUnknown, 0, 0);
    return;
  }
  if (req->dataLength < 2) {
    eips_setReplyError(rsp, kCipNotEnoughData, 0, 0);
    return;
  }
  const std::uint16_t count = wire::getU16Le(req->data);
  // Halves the bytes left after the count, dropping an odd last one: 7 bytes of data hold two
  // attribute numbers.
  if ((req->dataLength - 2) / 2 < count) {
    eips_setReplyError(rsp, kCipNotEnoughData, 0, 0);
    return;
  }
  const std::uint8_t* attributes = req->data + 2;
  // An attribute a tag does not have refuses the whole list: an entry without it would not
  // decode as the client asked.
  for (std::uint16_t a = 0; a < count; ++a) {
    const std::uint16_t attribute = wire::getU16Le(attributes + 2 * std::size_t{a});
    if (!TagObj_HasAttribute(attribute)) {
      eips_log(LOG_DEBUG, "TagObj_GetAttribute Attribute ID %d not found", attribute);
      eips_setReplyError(rsp, kCipAttributeNotSupported, 0, 0);
      return;
    }
  }
  rsp->dataLength = 0;
  for (std::size_t i = 0; const TagObj* tag = TagObj_At(i); ++i) {
    // Tags come in creation order, so their instances rise, and skipping the lower ones resumes a
    // listing where it stopped.
    if (tag->instance < firstInstance) {
      continue;
    }
    // The 4 bytes are the instance number; with a count of 0 an entry is nothing more.
    std::uint32_t entry = 4;
    for (std::uint16_t a = 0; a < count; ++a) {
      entry += TagObj_GetAttribute(tag, wire::getU16Le(attributes + 2 * std::size_t{a}), nullptr);
    }
    if (rsp->dataLength + entry > kBrowseReplyMax) {
      // The client asks again from the instance after the last one it received.
      eips_setReplyError(rsp, kCipPartialTransfer, 0, 0);
      return;
    }
    wire::putU32Le(rsp->data + rsp->dataLength, tag->instance);
    rsp->dataLength = static_cast<std::uint16_t>(rsp->dataLength + 4);
    for (std::uint16_t a = 0; a < count; ++a) {
      const std::uint16_t n = TagObj_GetAttribute(
          tag, wire::getU16Le(attributes + 2 * std::size_t{a}), rsp->data + rsp->dataLength);
      rsp->dataLength = static_cast<std::uint16_t>(rsp->dataLength + n);
    }
  }
}

void eips_symbol_classHandler(CpfContext* ctx) {
  eips_symbol_process(ctx->request, ctx->response, CIA_Struct.instance);
}
