#pragma once

// The symbolic tag registry: named tags and the structure templates that describe their
// layout. Filled once at start-up by the gateway (adapter/gateway) and only read afterwards.
// Records live in fixed pools, in creation order; they are never released.

#include <cstddef>
#include <cstdint>

// CIP elementary data type codes.
inline constexpr std::uint16_t kCipTypeBool = 0xC1;
inline constexpr std::uint16_t kCipTypeSint = 0xC2;
inline constexpr std::uint16_t kCipTypeInt = 0xC3;
inline constexpr std::uint16_t kCipTypeDint = 0xC4;
inline constexpr std::uint16_t kCipTypeLint = 0xC5;
inline constexpr std::uint16_t kCipTypeUsint = 0xC6;
inline constexpr std::uint16_t kCipTypeUint = 0xC7;
inline constexpr std::uint16_t kCipTypeUdint = 0xC8;
inline constexpr std::uint16_t kCipTypeUlint = 0xC9;
inline constexpr std::uint16_t kCipTypeReal = 0xCA;
inline constexpr std::uint16_t kCipTypeLreal = 0xCB;
inline constexpr std::uint16_t kCipTypeByte = 0xD1;
inline constexpr std::uint16_t kCipTypeWord = 0xD2;
inline constexpr std::uint16_t kCipTypeDword = 0xD3;
// Bit 13 marks a one-dimensional array of the elementary type in the low byte; bits 13 and 14
// together are the array dimension bits. Bit 15 marks a structure whose low 15 bits are the
// instance number of its template.
inline constexpr std::uint16_t kCipTypeArray = 0x2000;
inline constexpr std::uint16_t kCipTypeArrayBits = 0x6000;
inline constexpr std::uint16_t kCipTypeStruct = 0x8000;
inline constexpr std::uint16_t kCipTypeTemplateMask = 0x7FFF;

// Element size in bytes of a type code, array bits ignored; 1 for codes without a known size.
constexpr std::uint16_t cipTypeSize(std::uint16_t typeCode) {
  switch (typeCode & ~kCipTypeArrayBits) {
  case kCipTypeBool:
  case kCipTypeSint:
  case kCipTypeUsint:
  case kCipTypeByte: return 1;
  case kCipTypeInt:
  case kCipTypeUint:
  case kCipTypeWord: return 2;
  case kCipTypeDint:
  case kCipTypeUdint:
  case kCipTypeReal:
  case kCipTypeDword: return 4;
  case kCipTypeLint:
  case kCipTypeUlint:
  case kCipTypeLreal: return 8;
  default: return 1;
  }
}

inline bool cipTypeIsStruct(std::uint16_t typeCode) {
  return (typeCode & kCipTypeStruct) != 0;
}

inline constexpr std::size_t kTemplateNameMax = 273;
inline constexpr std::size_t kMemberNameMax = 263;
inline constexpr std::size_t kTagNameMax = 269;

// Pool sizes: the gateway uses 3 templates with 43 members and 7 tags.
inline constexpr std::size_t kTagTemplatesMax = 8;
inline constexpr std::size_t kTagMembersMax = 64;
inline constexpr std::size_t kTagsMax = 16;

inline constexpr std::uint16_t kNoIndex = 0xFFFF;

struct TagMember {
  std::uint16_t arrayCount;  // elements of an array type, 0 for a single value
  std::uint16_t type;
  std::uint32_t offset;  // inside one structure value
  std::uint16_t nameLength;
  char name[kMemberNameMax + 1];
  std::uint16_t next;  // pool index of the template's next member, kNoIndex at the end
};

struct TagTemplate {
  std::uint16_t instance;  // also the structure handle reported to clients
  std::uint16_t memberCount;
  std::uint16_t reserved1;
  // While members are added: definition image bytes + 20; after TagTemplate_Finish: that
  // count in 32-bit words, rounded up.
  std::uint32_t definitionSize;
  std::uint32_t structureSize;  // sum of the member sizes, no padding
  std::uint16_t reserved2;
  std::uint16_t nameLength;
  char name[kTemplateNameMax + 1];
  std::uint16_t firstMember;  // pool indexes, kNoIndex while there is none
  std::uint16_t lastMember;
};

struct TagObj {
  std::uint32_t instance;
  std::uint16_t type;
  std::uint16_t elementSize;
  std::uint32_t dimensions[3];
  std::uint16_t nameLength;
  char name[kTagNameMax + 1];
  std::uint8_t externalAccess;     // kTagReadWrite or kTagReadOnly
  const TagTemplate* tagTemplate;  // structure tags only
};

// External access (Symbol attribute 10) as controllers report it.
inline constexpr std::uint8_t kTagReadWrite = 0;
inline constexpr std::uint8_t kTagReadOnly = 2;
// Symbol attribute 3 (the value's memory address): none to report.
inline constexpr std::uint32_t kSymbolAddress = 0;
// Symbol attribute 6 (software control): bit 26 marks a base tag, as opposed to an alias;
// drivers list a tag without it as an alias.
inline constexpr std::uint32_t kSymbolSoftwareControl = 1U << 26;

// Each takes the next instance number from the counter shared by templates and tags. Names
// longer than the field are cut. nullptr when the pool is full.
TagTemplate* TagTemplate_Create(const char* name);
// False when the member pool is full.
bool TagTemplate_AddMember(TagTemplate* tmpl, const char* name, std::uint16_t arrayCount,
                           std::uint16_t type);
void TagTemplate_Finish(TagTemplate* tmpl);
TagObj* TagObj_Create(const char* name, std::uint16_t type, std::uint16_t elementSize,
                      const std::uint32_t dimensions[3], std::uint8_t externalAccess);

// Look-ups; names compare without regard to letter case.
TagObj* TagObj_Find(const char* name, std::size_t length);
const TagTemplate* TagTemplate_Find(std::uint16_t instance);
// The template of a structure type code; nullptr for any other type or an unknown template.
const TagTemplate* TagTemplate_OfType(std::uint16_t type);
// Bytes of one element of a type: the structure's size (0 for an unknown template), or the
// elementary type's.
std::uint32_t TagType_ElementSize(std::uint16_t type);
const TagMember* TagTemplate_FindMember(const TagTemplate* tmpl, const char* name,
                                        std::size_t length);

// Member iteration in the order added: TagTemplate_NextMember(tmpl, nullptr) gives the first.
const TagMember* TagTemplate_NextMember(const TagTemplate* tmpl, const TagMember* member);

// Tags in creation order, index 0 first; nullptr past the end.
const TagObj* TagObj_At(std::size_t index);

// The Symbol object attributes a tag has: 1 name (UINT length and the characters), 2 type
// (UINT), 3 address (UDINT, kSymbolAddress), 5 object address (UDINT, the instance number),
// 6 software control (UDINT, kSymbolSoftwareControl), 7 element size (UINT), 8 dimensions
// (3 UDINT), 10 external access (USINT).
bool TagObj_HasAttribute(std::uint16_t attribute);
// Writes the attribute's value (little-endian) to `out` when it is not null and returns its
// size. Any other number prints a trace line and counts 0 bytes.
std::uint16_t TagObj_GetAttribute(const TagObj* tag, std::uint16_t attribute, std::uint8_t* out);

// Empties the registry and restarts the instance counter (start-up and tests).
void TagRegistry_Reset();
