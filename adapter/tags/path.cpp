#include "tags/path.hpp"

#include "runtime/router.hpp"
#include "runtime/segment.hpp"

namespace {

bool fail(CipResponse* rsp, std::uint8_t status) {
  eips_setReplyError(rsp, status, 0, 0);
  return false;
}

std::uint32_t memberElements(const TagMember* m) {
  return (m->type & kCipTypeArrayBits) != 0 ? m->arrayCount : 1;
}

}  // namespace

std::uint32_t TagObj_ElementCount(const TagObj* tag) {
  std::uint32_t n = 1;
  for (const std::uint32_t d : tag->dimensions) {
    if (d != 0) {
      n *= d;
    }
  }
  return n;
}

bool TagObj_ResolvePath(CipResponse* rsp, const std::uint8_t* path, std::uint16_t length,
                        TagPath* out) {
  *out = TagPath{};
  if (length % 2 != 0) {
    // Every segment is whole words: an odd byte is one cut short.
    return fail(rsp, kCipPathSegmentError);
  }
  const PathWords words = PathWords::ofWire(path, static_cast<std::uint16_t>(length / 2));
  for (std::uint16_t i = 0; i < words.count();) {
    Segment seg;
    if (!eips_readSegment(words, i, &seg)) {
      return fail(rsp, kCipPathSegmentError);
    }
    if (seg.kind == SegmentKind::Symbolic) {
      const auto* name = reinterpret_cast<const char*>(path + 2 * std::size_t{i} + 2);
      const std::uint8_t nameLength = static_cast<std::uint8_t>(seg.value);
      if (out->tag == nullptr) {
        out->tag = TagObj_Find(name, nameLength);
        if (out->tag == nullptr) {
          return fail(rsp, kCipPathUnknown);
        }
        out->type = out->tag->type;
        out->end = TagObj_ElementCount(out->tag) * std::uint32_t{out->tag->elementSize};
      } else {
        // A member of the structure named so far, counted from the element that holds it.
        const TagTemplate* t = TagTemplate_OfType(out->type);
        const TagMember* m = t != nullptr ? TagTemplate_FindMember(t, name, nameLength) : nullptr;
        if (m == nullptr) {
          return fail(rsp, kCipPathUnknown);
        }
        out->member = m;
        out->type = m->type;
        out->offset += m->offset;
        out->end = out->offset + memberElements(m) * TagType_ElementSize(m->type);
      }
      out->indexed = false;
    } else if (seg.kind == SegmentKind::Element) {
      // One index per name: the gateway's arrays have one dimension.
      if (out->tag == nullptr || out->indexed) {
        return fail(rsp, kCipPathSegmentError);
      }
      const std::uint32_t elements =
          out->member != nullptr ? memberElements(out->member) : TagObj_ElementCount(out->tag);
      if (seg.value >= elements) {
        eips_setReplyError(rsp, kCipGeneralError, 1, kExtBeyondEndOfObject);
        return false;
      }
      const std::uint32_t size =
          out->member != nullptr ? TagType_ElementSize(out->member->type) : out->tag->elementSize;
      out->offset += seg.value * size;
      out->indexed = true;
    } else {
      return fail(rsp, kCipPathSegmentError);
    }
    i = static_cast<std::uint16_t>(i + seg.words);
  }
  if (out->tag == nullptr) {
    return fail(rsp, kCipPathSegmentError);
  }
  return true;
}
