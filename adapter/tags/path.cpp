#include "tags/path.hpp"

#include "runtime/router.hpp"
#include "runtime/wire.hpp"

namespace {

constexpr std::uint8_t kSegSymbolic = 0x91;
constexpr std::uint8_t kSegSymbolicShort = 0x61;
constexpr std::uint8_t kSegElement8 = 0x28;
constexpr std::uint8_t kSegElement16 = 0x29;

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
  std::uint16_t p = 0;
  while (p < length) {
    const std::uint8_t segment = path[p];
    if (segment == kSegSymbolic || segment == kSegSymbolicShort) {
      if (length - p < 2) {
        return fail(rsp, kCipPathSegmentError);
      }
      const std::uint8_t nameLength = path[p + 1];
      const std::uint16_t padded = static_cast<std::uint16_t>(nameLength + (nameLength & 1));
      if (length - p - 2 < padded) {
        return fail(rsp, kCipPathSegmentError);
      }
      const auto* name = reinterpret_cast<const char*>(path + p + 2);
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
      p = static_cast<std::uint16_t>(p + 2 + padded);
    } else if (segment == kSegElement8 || segment == kSegElement16) {
      const std::uint16_t segmentSize = segment == kSegElement8 ? 2 : 4;
      if (length - p < segmentSize || out->tag == nullptr) {
        return fail(rsp, kCipPathSegmentError);
      }
      const std::uint16_t index =
          segment == kSegElement8 ? path[p + 1] : wire::getU16Le(path + p + 2);
      if (member != nullptr) {
        out->offset =
            elementOffset(out->offset, index, cipTypeSize(member->type), &out->offsetWrapped);
      } else if (out->tag->tagTemplate != nullptr) {
        out->offset =
            elementOffset(0, index, out->tag->tagTemplate->structureSize, &out->offsetWrapped);
      } else {
        out->offset = elementOffset(0, index, cipTypeSize(out->tag->type), &out->offsetWrapped);
      }
      p = static_cast<std::uint16_t>(p + segmentSize);
    } else {
      return fail(rsp, kCipPathSegmentError);
    }
  }
  if (out->tag == nullptr) {
    return fail(rsp, kCipPathSegmentError);
  }
  return true;
}
