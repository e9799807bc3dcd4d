/*
 * Stores tags and structure templates in fixed arrays and answers look-ups on them by name,
 * instance number or position. A template is created, given its members one at a time and then
 * finished; a tag whose type carries that template's instance number is linked to it when the tag
 * is created, so the template must exist first. Members of all templates share one pool and are
 * chained by index, so walking a template means following next from firstMember.
 */
#include "tags/registry.hpp"

#include <cstdio>
#include <cstring>

#include "runtime/log.hpp"
#include "runtime/wire.hpp"

namespace {

TagTemplate g_templates[kTagTemplatesMax];
std::size_t g_templateCount = 0;
TagMember g_members[kTagMembersMax];
std::size_t g_memberCount = 0;
TagObj g_tags[kTagsMax];
std::size_t g_tagCount = 0;
// Templates and tags share one instance counter, so their numbers never collide.
std::uint32_t g_nextInstance = 1;

constexpr std::uint16_t kTemplateNameExtra = 21;     // 20 header bytes and the name's zero byte
constexpr std::uint16_t kMemberDefinitionExtra = 9;  // 8-byte descriptor and the zero byte

// max counts characters without the zero byte, so dst needs max + 1 bytes. The returned length is
// the stored one: a name that was cut no longer matches its full spelling in sameName, which
// compares lengths first.
std::uint16_t copyName(char* dst, std::size_t max, const char* src, std::size_t length) {
  const std::size_t n = length > max ? max : length;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  return static_cast<std::uint16_t>(n);
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameName(const char* a, std::size_t aLength, const char* b, std::size_t bLength) {
  if (aLength != bLength) {
    return false;
  }
  for (std::size_t i = 0; i < aLength; ++i) {
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

TagTemplate* TagTemplate_Create(const char* name) {
  if (g_templateCount == kTagTemplatesMax) {
    return nullptr;
  }
  TagTemplate* t = &g_templates[g_templateCount++];
  *t = TagTemplate{};
  // The cut to 16 bits loses nothing: at most 8 templates and 16 tags draw from the counter
  // between resets.
  t->instance = static_cast<std::uint16_t>(g_nextInstance++);
  t->nameLength = copyName(t->name, kTemplateNameMax, name, std::strlen(name));
  t->definitionSize = t->nameLength + kTemplateNameExtra;
  t->firstMember = kNoIndex;
  t->lastMember = kNoIndex;
  return t;
}

bool TagTemplate_AddMember(TagTemplate* tmpl, const char* name, std::uint16_t arrayCount,
                           std::uint16_t type) {
  if (g_memberCount == kTagMembersMax) {
    return false;
  }
  const auto index = static_cast<std::uint16_t>(g_memberCount++);
  TagMember* m = &g_members[index];
  *m = TagMember{};
  m->arrayCount = arrayCount;
  m->type = type;
  // The size so far is the new member's offset, so members lie in the order added: after a DINT
  // and an array of three INTs the next one starts at 4 + 6 = 10.
  m->offset = tmpl->structureSize;
  m->nameLength = copyName(m->name, kMemberNameMax, name, std::strlen(name));
  m->next = kNoIndex;
  if (tmpl->lastMember == kNoIndex) {
    tmpl->firstMember = index;
  } else {
    g_members[tmpl->lastMember].next = index;
  }
  tmpl->lastMember = index;

  std::uint32_t size = cipTypeSize(static_cast<std::uint16_t>(type & 0xFF));
  // Without an array bit arrayCount is stored but not multiplied in; with one, a count of 0 adds
  // no bytes and the next member gets the same offset.
  if ((type & kCipTypeArrayBits) != 0) {
    size *= arrayCount;
  }
  tmpl->structureSize += size;
  tmpl->definitionSize += m->nameLength + kMemberDefinitionExtra;
  ++tmpl->memberCount;
  return true;
}

void TagTemplate_Finish(TagTemplate* tmpl) {
  // Turns bytes into words: 726 gives 729 / 4 = 182. Call it once, after the last member, since a
  // second call would divide again and a later member would add bytes to a word count.
  tmpl->definitionSize = (tmpl->definitionSize + 3) / 4;
}

TagObj* TagObj_Create(const char* name, std::uint16_t type, std::uint16_t elementSize,
                      const std::uint32_t dimensions[3], std::uint8_t externalAccess) {
  if (g_tagCount == kTagsMax) {
    return nullptr;
  }
  TagObj* tag = &g_tags[g_tagCount++];
  *tag = TagObj{};
  tag->instance = g_nextInstance++;
  tag->type = type;
  tag->elementSize = elementSize;
  tag->externalAccess = externalAccess;
  // The size is taken from the field because the dimensions parameter is really a pointer, and its
  // own size says nothing about the three values.
  std::memcpy(tag->dimensions, dimensions, sizeof tag->dimensions);
  tag->nameLength = copyName(tag->name, kTagNameMax, name, std::strlen(name));
  if (cipTypeIsStruct(type)) {
    // Looked up once, here: if the template does not exist yet, the pointer stays null even when
    // it is created later.
    tag->tagTemplate = TagTemplate_Find(static_cast<std::uint16_t>(type & kCipTypeTemplateMask));
  }
  return tag;
}

TagObj* TagObj_Find(const char* name, std::size_t length) {
  for (std::size_t i = 0; i < g_tagCount; ++i) {
    if (sameName(g_tags[i].name, g_tags[i].nameLength, name, length)) {
      return &g_tags[i];
    }
  }
  return nullptr;
}

const TagTemplate* TagTemplate_Find(std::uint16_t instance) {
  for (std::size_t i = 0; i < g_templateCount; ++i) {
    if (g_templates[i].instance == instance) {
      return &g_templates[i];
    }
  }
  return nullptr;
}

const TagMember* TagTemplate_NextMember(const TagTemplate* tmpl, const TagMember* member) {
  const std::uint16_t index = member == nullptr ? tmpl->firstMember : member->next;
  return index == kNoIndex ? nullptr : &g_members[index];
}

const TagMember* TagTemplate_FindMember(const TagTemplate* tmpl, const char* name,
                                        std::size_t length) {
  for (const TagMember* m = TagTemplate_NextMember(tmpl, nullptr); m != nullptr;
       m = TagTemplate_NextMember(tmpl, m)) {
    if (sameName(m->name, m->nameLength, name, length)) {
      return m;
    }
  }
  return nullptr;
}

const TagTemplate* TagTemplate_OfType(std::uint16_t type) {
  return cipTypeIsStruct(type)
             ? TagTemplate_Find(static_cast<std::uint16_t>(type & kCipTypeTemplateMask))
             : nullptr;
}

std::uint32_t TagType_ElementSize(std::uint16_t type) {
  if (!cipTypeIsStruct(type)) {
    return cipTypeSize(type);
  }
  const TagTemplate* t = TagTemplate_OfType(type);
  return t != nullptr ? t->structureSize : 0;
}

const TagObj* TagObj_At(std::size_t index) {
  return index < g_tagCount ? &g_tags[index] : nullptr;
}

// The numbers here must stay in step with the cases in TagObj_GetAttribute, as the symbol listing
// uses this to refuse a number before it asks for any size.
bool TagObj_HasAttribute(std::uint16_t attribute) {
  switch (attribute) {
  case 1:
  case 2:
  case 3:
  case 5:
  case 6:
  case 7:
  case 8:
  case 10: return true;
  default: return false;
  }
}

// A null out only measures, so a caller can add up sizes and check the room before it writes; both
// kinds of call must return the same count.
std::uint16_t TagObj_GetAttribute(const TagObj* tag, std::uint16_t attribute, std::uint8_t* out) {
  // The UDINT attributes: no memory address to report, the instance as the object's address,
  // and software control with only the base-tag bit (no tag here is an alias).
  std::uint32_t udint = 0;
  switch (attribute) {
  case 1:
    if (out != nullptr) {
      wire::putU16Le(out, tag->nameLength);
      std::memcpy(out + 2, tag->name, tag->nameLength);
    }
    return static_cast<std::uint16_t>(tag->nameLength + 2);
  case 2:
    if (out != nullptr) {
      wire::putU16Le(out, tag->type);
    }
    return 2;
  case 3: udint = kSymbolAddress; break;
  case 5: udint = tag->instance; break;
  case 6: udint = kSymbolSoftwareControl; break;
  case 7:
    if (out != nullptr) {
      wire::putU16Le(out, tag->elementSize);
    }
    return 2;
  case 8:
    if (out != nullptr) {
      for (std::size_t i = 0; i < 3; ++i) {
        wire::putU32Le(out + 4 * i, tag->dimensions[i]);
      }
    }
    return 12;
  case 10:
    if (out != nullptr) {
      *out = tag->externalAccess;
    }
    return 1;
  default:
    eips_log(LOG_DEBUG, "TagObj_GetAttribute Attribute ID %d not found", attribute);
    return 0;
  }
  if (out != nullptr) {
    wire::putU32Le(out, udint);
  }
  return 4;
}

// Only the counters go back; old records stay in place until the Create functions overwrite them,
// so a pointer taken earlier may then show another record's data.
void TagRegistry_Reset() {
  g_templateCount = 0;
  g_memberCount = 0;
  g_tagCount = 0;
  g_nextInstance = 1;
}
