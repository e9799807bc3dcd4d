#pragma once

// Turns a symbolic request path (tag name, member names, element indexes) into the tag, the
// type code it names and a byte offset into the tag's value.

#include <cstdint>

#include "tags/registry.hpp"

struct CipResponse;

struct TagPath {
  TagObj* tag;
  std::uint16_t type;
  std::uint16_t offset;  // 16-bit arithmetic: an index can wrap it
  // An element index took the offset past what 16 bits hold, so `offset` names no element the
  // client asked for.
  bool offsetWrapped;
};

// Walks `length` bytes of path. On failure returns false with the reply's general status set:
// 0x05 for a name that matches no tag or member (or a second name on an elementary tag), 0x04
// for any other segment, a segment cut off by the end of the path, or a path without a tag.
bool TagObj_ResolvePath(CipResponse* rsp, const std::uint8_t* path, std::uint16_t length,
                        TagPath* out);
