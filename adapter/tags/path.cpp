#include "tags/path.hpp"

#include "runtime/router.hpp"
#include "runtime/segment.hpp"

namespace {

bool fail(CipResponse* rsp, std::uint8_t status) {
  eips_setReplyError(rsp, status, 0, 0);
  return false;
}

// offset := base + index * size in 16 bits, noting when the true value does not fit.
std::uint16_t elementOffset(std::uint16_t base, std::uint16_t index, std::uint32_t size,
                            bool* wrapped) {
  const std::uint64_t full = base + std::uint64_t{index} * size;
  if (full > 0xFFFF) {
    *wrapped = true;
  }
  return static_cast<std::uint16_t>(full);
}

}  // namespace

bool TagObj_ResolvePath(CipResponse* rsp, const std::uint8_t* path, std::uint16_t length,
                        TagPath* out) {
  *out = TagPath{};
  const TagMember* member = nullptr;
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
      } else if (out->tag->tagTemplate != nullptr) {
        member = TagTemplate_FindMember(out->tag->tagTemplate, name, nameLength);
        if (member == nullptr) {
          return fail(rsp, kCipPathUnknown);
        }
        out->type = member->type;
        // A member's offset replaces the offset so far, element index included.
        out->offset = static_cast<std::uint16_t>(member->offset);
        out->offsetWrapped = false;
      } else {
        return fail(rsp, kCipPathUnknown);
      }
    } else if (seg.kind == SegmentKind::Element) {
      if (out->tag == nullptr) {
        return fail(rsp, kCipPathSegmentError);
      }
      if (member != nullptr) {
        out->offset =
            elementOffset(out->offset, seg.value, cipTypeSize(member->type), &out->offsetWrapped);
      } else if (out->tag->tagTemplate != nullptr) {
        out->offset =
            elementOffset(0, seg.value, out->tag->tagTemplate->structureSize, &out->offsetWrapped);
      } else {
        out->offset = elementOffset(0, seg.value, cipTypeSize(out->tag->type), &out->offsetWrapped);
      }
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
