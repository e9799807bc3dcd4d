/*
 * Tests the registry in two ways: the fixture tests read the templates and tags that the gateway
 * sets up, while the TagTemplate tests start from TagRegistry_Reset and build a template of their
 * own. The figures tie together instance numbers, offsets, structure sizes and the size of the
 * definition image. The TagTemplate tests leave the registry without the gateway's tags, which the
 * fixture tests can bear because SetUp resets the gateway each time.
 */
#include "tags/registry.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/gateway_test_support.hpp"
#include "runtime/log_testing.hpp"

namespace {

class RegistryTest : public ::testing::Test {
protected:
  void SetUp() override { gwtest::resetGateway(); }
};

TEST(CipTypeSize, ElementSizesIgnoreArrayBits) {
  // The array bits drop out before the look-up, so 0x60C5 counts as 0xC5, 8 bytes. The last three
  // codes, a structure among them, match no case and count 1.
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> cases = {
      {0xC1, 1},   {0xC2, 1},   {0xC6, 1},   {0xD1, 1}, {0xC3, 2},   {0xC7, 2}, {0xD2, 2},
      {0xC4, 4},   {0xC8, 4},   {0xCA, 4},   {0xD3, 4}, {0xC5, 8},   {0xC9, 8}, {0xCB, 8},
      {0x20C4, 4}, {0x40C3, 2}, {0x60C5, 8}, {0xA0, 1}, {0x8006, 1}, {0x00, 1}};
  for (const auto& [code, size] : cases) {
    EXPECT_EQ(cipTypeSize(code), size) << std::hex << code;
  }
}

struct TemplateFigures {
  std::uint16_t instance;
  const char* name;
  std::uint16_t members;
  std::uint32_t structureSize;
  std::uint32_t imageSize;
  std::uint32_t definitionWords;
};

// The image: 8 bytes per member, then the template name and every member name, each with a
// zero byte. Readable: the image rounded up to whole words.
std::uint32_t imageSize(const TagTemplate* t) {
  std::uint32_t size = 8U * t->memberCount + t->nameLength + 1;
  for (const TagMember* m = TagTemplate_NextMember(t, nullptr); m != nullptr;
       m = TagTemplate_NextMember(t, m)) {
    size += m->nameLength + 1;
  }
  return size;
}

TEST_F(RegistryTest, GatewayTemplatesHaveTheirFigures) {
  // The gaps in the instances are tags, which draw from the same counter. For Diag_Info the image
  // is 706 bytes; with the 20 header bytes that is 726, or 182 words rounded up, and 4 * 182 - 20
  // = 708 is 706 rounded up to whole words.
  const TemplateFigures cases[] = {
      {1, "SMS_Data", 8, 284, 169, 48},
      {4, "RX_SMS_Text", 3, 216, 67, 22},
      {6, "Diag_Info", 32, 149, 706, 182},
  };
  for (const TemplateFigures& c : cases) {
    SCOPED_TRACE(c.name);
    const TagTemplate* t = TagTemplate_Find(c.instance);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t->name), c.name);
    EXPECT_EQ(t->memberCount, c.members);
    EXPECT_EQ(t->structureSize, c.structureSize);
    EXPECT_EQ(imageSize(t), c.imageSize);
    EXPECT_EQ(t->definitionSize, c.definitionWords);
    EXPECT_EQ(4 * t->definitionSize - 20, (c.imageSize + 3) / 4 * 4) << "readable size";
  }
  EXPECT_EQ(TagTemplate_Find(2), nullptr) << "instance 2 is a tag";
}

TEST(TagTemplate, DefinitionSizeCountsBytesUntilFinished) {
  TagRegistry_Reset();
  TagTemplate* t = TagTemplate_Create("Diag_Info");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->definitionSize, 9u + 21u);
  for (std::size_t i = 0; i < kDiagFieldCount; ++i) {
    ASSERT_TRUE(TagTemplate_AddMember(t, kDiagFields[i].name, kDiagFields[i].arrayCount,
                                      kDiagFields[i].type));
    // Each offset is the sum of the sizes before it, so a member with a wrong size shows up at the
    // next one.
    EXPECT_EQ(
        TagTemplate_FindMember(t, kDiagFields[i].name, std::string(kDiagFields[i].name).size())
            ->offset,
        kDiagFields[i].offset);
  }
  EXPECT_EQ(t->definitionSize, 726u);
  TagTemplate_Finish(t);
  EXPECT_EQ(t->definitionSize, 182u);
}

TEST(TagTemplate, ArrayCountMultipliesOnlyArrayTypes) {
  TagRegistry_Reset();
  TagTemplate* t = TagTemplate_Create("T");
  ASSERT_TRUE(TagTemplate_AddMember(t, "a", 3, kCipTypeDint));  // not an array type: one DINT
  ASSERT_TRUE(TagTemplate_AddMember(t, "b", 3, kCipTypeArray | kCipTypeInt));
  ASSERT_TRUE(TagTemplate_AddMember(t, "c", 2, 0x40C5));  // bit 14 alone marks an array too
  // No padding is added: the LINT array starts at 10, right after 4 + 6 bytes, and not at a
  // multiple of 8.
  EXPECT_EQ(t->structureSize, 4u + 6u + 16u);
  EXPECT_EQ(TagTemplate_FindMember(t, "c", 1)->offset, 10u);
}

TEST_F(RegistryTest, GatewayTagsHaveFixedInstancesAndTypes) {
  struct Expected {
    const char* name;
    std::uint32_t instance;
    std::uint16_t type;
    std::uint16_t elementSize;
  };
  // Rows follow creation order, because TagObj_At walks by position. The low 15 bits of a
  // structure type are the template's instance, so 0x8006 points at template 6; numbers 1, 4 and 6
  // are missing here because templates took them.
  const Expected tags[] = {
      {"ZRM58_SMS_Data", 2, 0x8001, 284},    {"ZRM58_Diag_Reset", 3, 0xC2, 1},
      {"ZRM58_RX_SMS_TEXT", 5, 0x8004, 216}, {"ZRM58_Diag", 7, 0x8006, 149},
      {"ZRM58_SMS_Clear", 8, 0xC2, 1},       {"ZRM58_Mod_Reboot", 9, 0xC2, 1},
      {"ZRM58_Tunnel_Inhibit", 10, 0xC2, 1},
  };
  std::size_t i = 0;
  for (const Expected& e : tags) {
    SCOPED_TRACE(e.name);
    const TagObj* tag = TagObj_At(i++);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(std::string(tag->name), e.name);
    EXPECT_EQ(tag->instance, e.instance);
    EXPECT_EQ(tag->type, e.type);
    EXPECT_EQ(tag->elementSize, e.elementSize);
    EXPECT_EQ(tag->tagTemplate != nullptr, cipTypeIsStruct(e.type));
  }
  EXPECT_EQ(TagObj_At(i), nullptr);
}

TEST_F(RegistryTest, NamesMatchWithoutRegardToCase) {
  const std::string names[] = {"zrm58_diag", "ZRM58_DIAG", "Zrm58_Diag"};
  for (const std::string& n : names) {
    const TagObj* tag = TagObj_Find(n.data(), n.size());
    ASSERT_NE(tag, nullptr) << n;
    EXPECT_EQ(tag->instance, 7u);
    EXPECT_NE(TagTemplate_FindMember(tag->tagTemplate, "imei", 4), nullptr);
  }
  EXPECT_EQ(TagObj_Find("ZRM58_Dia", 9), nullptr) << "a prefix is no match";
  EXPECT_EQ(TagObj_Find("ZRM58_Diag_", 11), nullptr);
}

TEST_F(RegistryTest, SymbolAttributes) {
  const TagObj* tag = TagObj_Find("ZRM58_Diag", 10);
  using Bytes = std::vector<std::uint8_t>;
  // Values are little-endian: type 0x8006 becomes 06 80, and bit 26 of the software control lands
  // in the fourth byte as 04.
  const std::pair<std::uint16_t, Bytes> cases[] = {
      {1, {10, 0, 'Z', 'R', 'M', '5', '8', '_', 'D', 'i', 'a', 'g'}},
      {2, {0x06, 0x80}},
      {3, {0, 0, 0, 0}},
      {5, {7, 0, 0, 0}},     // the instance
      {6, {0, 0, 0, 0x04}},  // base tag, not an alias
      {7, {149, 0}},
      {8, Bytes(12, 0)},
      {10, {2}},  // read only
  };
  for (const auto& [attribute, value] : cases) {
    SCOPED_TRACE(attribute);
    EXPECT_TRUE(TagObj_HasAttribute(attribute));
    std::uint8_t out[32] = {};
    // Measured without a buffer first, then written: the symbol listing relies on both sizes being
    // equal.
    ASSERT_EQ(TagObj_GetAttribute(tag, attribute, nullptr), value.size());
    ASSERT_EQ(TagObj_GetAttribute(tag, attribute, out), value.size());
    EXPECT_EQ(Bytes(out, out + value.size()), value);
  }
  // Starts at a value other than 0 so that the 0 expected below proves a write.
  std::uint8_t access = 0xEE;
  TagObj_GetAttribute(TagObj_Find("ZRM58_SMS_Data", 14), 10, &access);
  EXPECT_EQ(access, 0) << "read/write";

  // Must exist before the calls below to catch their trace. The exact text also shows that
  // TagObj_HasAttribute prints nothing.
  logtest::Capture log;
  std::uint8_t out[4] = {};
  EXPECT_FALSE(TagObj_HasAttribute(4));
  EXPECT_EQ(TagObj_GetAttribute(tag, 4, out), 0);
  EXPECT_EQ(log.text(), "TagObj_GetAttribute Attribute ID 4 not found\n");
}

}  // namespace
