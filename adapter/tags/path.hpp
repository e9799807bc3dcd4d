#pragma once

// Turns a symbolic request path (tag name, member names, element indexes) into the tag, the
// type code it names and the bytes of the tag's value it names.

#include <cstdint>

#include "tags/registry.hpp"

struct CipResponse;

struct TagPath {
  TagObj* tag;
  const TagMember* member;  // the last member named; nullptr when the path names no member
  std::uint16_t type;
  bool indexed;  // an element index follows the last name
  // The bytes named, as offsets into the tag's value: `offset` is the first byte of the
  // element named (or of the member or tag), `end` the end of the member or tag that holds it,
  // so that a count of elements from `offset` never runs past what the path names.
  std::uint32_t offset;
  std::uint32_t end;
};

// Elements of a tag: the product of its non-zero dimensions, 1 for a single value.
std::uint32_t TagObj_ElementCount(const TagObj* tag);

// Walks `length` bytes of path. On failure returns false with the reply's general status set:
// 0x05 for a name that matches no tag or member (or a name after a member or tag that is not a
// structure); 0xFF with extended status 0x2105 for an element index past the elements of the
// member or tag it follows; 0x04 for any other segment, a second index after one name, a
// segment cut off by the end of the path, or a path without a tag.
bool TagObj_ResolvePath(CipResponse* rsp, const std::uint8_t* path, std::uint16_t length,
                        TagPath* out);
