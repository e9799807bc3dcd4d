// The browse objects, and requests carried inside an Unconnected_Send, driven as the Connection
// Manager drives them; wrapped, a request is answered as it is sent directly.

#include "tags/browse.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/gateway_test_support.hpp"
#include "gateway/tag_services.hpp"
#include "gateway/vendor_classes.hpp"
#include "objects/identity.hpp"
#include "runtime/connmgr.hpp"
#include "runtime/log_testing.hpp"
#include "runtime/router.hpp"
#include "tags/registry.hpp"

namespace {

// The objects this test routes to.
constexpr CipObject kObjects[] = {kIdentityObject, kMessageRouterObject, kConnectionManagerObject,
                                  kPcccObject,     kVendorClasses,       kSymbolObject,
                                  kTemplateObject, kTagServices};

}  // namespace

EIPS_OBJECT_TABLES(kObjects)

using cpftest::Bytes;
using cpftest::cip;
using gwtest::embedded;

namespace {

std::uint16_t u16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t u32(const Bytes& b, std::size_t at) {
  return u16(b, at) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}

class BrowseTest : public ::testing::Test {
protected:
  void SetUp() override {
    cpftest::resetAdapter();
    gwtest::resetGateway();
  }
};

Bytes attributeList(std::uint8_t instance, const std::vector<std::uint16_t>& attributes) {
  Bytes data{static_cast<std::uint8_t>(attributes.size()), 0};
  for (const std::uint16_t a : attributes) {
    data.push_back(static_cast<std::uint8_t>(a));
    data.push_back(static_cast<std::uint8_t>(a >> 8));
  }
  return cip(0x55, {0x20, 0x6B, 0x24, instance}, data);
}

struct Entry {
  std::uint32_t instance;
  std::string name;
  std::uint16_t type;
};

// Decodes a list of instance, name (attribute 1), type (attribute 2) entries.
std::vector<Entry> entries(const Bytes& data) {
  std::vector<Entry> out;
  std::size_t at = 0;
  while (at + 8 <= data.size()) {
    Entry e;
    e.instance = u32(data, at);
    const std::uint16_t length = u16(data, at + 4);
    if (at + 8 + length > data.size()) {
      ADD_FAILURE() << "entry runs past the reply";
      break;
    }
    e.name.assign(data.begin() + static_cast<long>(at + 6),
                  data.begin() + static_cast<long>(at + 6 + length));
    e.type = u16(data, at + 6 + length);
    out.push_back(e);
    at += 8 + length;
  }
  EXPECT_EQ(at, data.size());
  return out;
}

TEST_F(BrowseTest, SymbolListFromAStartingInstance) {
  cpftest::CipReply r = embedded(attributeList(0, {1, 2}));
  EXPECT_EQ(r.status, 0x00);
  std::vector<Entry> list = entries(r.data);
  std::vector<std::uint32_t> instances;
  instances.reserve(list.size());
  for (const Entry& e : list) {
    instances.push_back(e.instance);
  }
  EXPECT_EQ(instances, (std::vector<std::uint32_t>{2, 3, 5, 7, 8, 9, 10}));
  EXPECT_EQ(list[0].name, "ZRM58_SMS_Data");
  EXPECT_EQ(list[0].type, 0x8001);
  EXPECT_EQ(list[3].name, "ZRM58_Diag");
  EXPECT_EQ(list[6].type, 0xC2);

  r = embedded(attributeList(8, {1, 2}));
  EXPECT_EQ(r.status, 0x00);
  list = entries(r.data);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].instance, 8u);
  EXPECT_EQ(list[2].name, "ZRM58_Tunnel_Inhibit");

  EXPECT_EQ(embedded(attributeList(11, {1, 2})).data, Bytes{}) << "nothing after the last tag";
}

TEST_F(BrowseTest, SymbolListStopsWithPartialTransferBeforeFourHundredNinetyEightBytes) {
  // Each entry repeats the name (attribute 1) and dimensions (attribute 8) often enough that
  // only a few fit.
  const std::vector<std::uint16_t> many = {1, 8, 1, 8, 1, 8, 1, 8, 1, 8};
  cpftest::CipReply r = embedded(attributeList(0, many));
  EXPECT_EQ(r.status, 0x06);
  // Entry sizes: 4 + 5 * (name + 2 + 12). ZRM58_SMS_Data: 144, ZRM58_Diag_Reset: 154,
  // ZRM58_RX_SMS_TEXT: 159 (457 so far), ZRM58_Diag (124) would make 581.
  ASSERT_EQ(r.data.size(), 457u);
  EXPECT_EQ(u32(r.data, 0), 2u);
  EXPECT_EQ(u32(r.data, 144), 3u);
  EXPECT_EQ(u32(r.data, 298), 5u);
  // The client continues after the last instance it received.
  r = embedded(attributeList(6, many));
  EXPECT_EQ(r.status, 0x06);
  EXPECT_EQ(u32(r.data, 0), 7u);
}

void appendU32(Bytes& b, std::uint32_t v) {
  cpftest::appendU32(b, v);
}

TEST_F(BrowseTest, SymbolAttributesAsControllersAnswerThem) {
  // What a Python driver asks: name, type, address, object address, software control,
  // dimensions.
  cpftest::CipReply r = embedded(attributeList(9, {1, 2, 3, 5, 6, 8}));
  EXPECT_EQ(r.status, 0x00);
  Bytes expected;
  for (const auto& [instance, name] : {std::pair<std::uint32_t, std::string>{9, "ZRM58_Mod_Reboot"},
                                       {10, "ZRM58_Tunnel_Inhibit"}}) {
    appendU32(expected, instance);
    cpftest::appendU16(expected, static_cast<std::uint16_t>(name.size()));
    expected.insert(expected.end(), name.begin(), name.end());
    cpftest::appendU16(expected, 0xC2);
    appendU32(expected, 0);
    appendU32(expected, instance);
    appendU32(expected, 1U << 26);
    expected.resize(expected.size() + 12, 0);
  }
  EXPECT_EQ(r.data, expected);

  // In the order asked, each as wide as its type.
  r = embedded(attributeList(10, {10, 7, 1}));
  EXPECT_EQ(r.data,
            (Bytes{10,  0,   0,   0,   0,   1,   0,   20,  0,   'Z', 'R', 'M', '5', '8', '_',
                   'T', 'u', 'n', 'n', 'e', 'l', '_', 'I', 'n', 'h', 'i', 'b', 'i', 't'}));
  r = embedded(attributeList(0, {10}));
  EXPECT_EQ(r.data, (Bytes{2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 5, 0, 0,  0, 2, 7, 0, 0,
                           0, 2, 8, 0, 0, 0, 0, 9, 0, 0, 0, 0, 10, 0, 0, 0, 0}))
      << "the records the library fills are read only";
}

TEST_F(BrowseTest, SymbolAttributeOutsideTheListRefusesTheRequest) {
  for (const std::uint16_t unknown : {0, 4, 9, 11, 0x0100}) {
    SCOPED_TRACE(unknown);
    logtest::Capture log;
    const cpftest::CipReply r = embedded(attributeList(0, {1, unknown, 2}));
    EXPECT_EQ(r.status, 0x14);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(log.text(),
              "TagObj_GetAttribute Attribute ID " + std::to_string(unknown) + " not found\n");
  }
}

TEST_F(BrowseTest, SymbolObjectRefusals) {
  EXPECT_EQ(embedded(cip(0x01, {0x20, 0x6B, 0x24, 0})).status, 0x05) << "other service";
  EXPECT_EQ(embedded(cip(0x55, {0x20, 0x6B, 0x24, 0}, {1})).status, 0x13) << "count cut short";
  EXPECT_EQ(embedded(cip(0x55, {0x20, 0x6B, 0x24, 0}, {2, 0, 1, 0})).status, 0x13)
      << "fewer attribute numbers than counted";
}

// The definition image as a client expects it, built from the template's members.
Bytes definitionImage(std::uint16_t instance) {
  const TagTemplate* t = TagTemplate_Find(instance);
  Bytes image;
  for (const TagMember* m = TagTemplate_NextMember(t, nullptr); m != nullptr;
       m = TagTemplate_NextMember(t, m)) {
    const Bytes d{static_cast<std::uint8_t>(m->arrayCount),
                  static_cast<std::uint8_t>(m->arrayCount >> 8),
                  static_cast<std::uint8_t>(m->type),
                  static_cast<std::uint8_t>(m->type >> 8),
                  static_cast<std::uint8_t>(m->offset),
                  static_cast<std::uint8_t>(m->offset >> 8),
                  0,
                  0};
    image.insert(image.end(), d.begin(), d.end());
  }
  image.insert(image.end(), t->name, t->name + t->nameLength + 1);
  for (const TagMember* m = TagTemplate_NextMember(t, nullptr); m != nullptr;
       m = TagTemplate_NextMember(t, m)) {
    image.insert(image.end(), m->name, m->name + m->nameLength + 1);
  }
  return image;
}

Bytes readTemplate(std::uint8_t instance, std::uint32_t offset, std::uint16_t count) {
  return cip(0x4C, {0x20, 0x6C, 0x24, instance},
             {static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(offset >> 8),
              static_cast<std::uint8_t>(offset >> 16), static_cast<std::uint8_t>(offset >> 24),
              static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8)});
}

TEST_F(BrowseTest, TemplateAttributes) {
  EXPECT_EQ(embedded(cip(0x01, {0x20, 0x6C, 0x24, 6})).data,
            (Bytes{6, 0, 32, 0, 0, 0, 182, 0, 0, 0, 149, 0, 0, 0, 0, 0}));
  EXPECT_EQ(embedded(cip(0x01, {0x20, 0x6C, 0x24, 1})).data,
            (Bytes{1, 0, 8, 0, 0, 0, 48, 0, 0, 0, 0x1C, 0x01, 0, 0, 0, 0}));
}

Bytes templateAttributes(std::uint8_t instance, const std::vector<std::uint16_t>& attributes) {
  Bytes data;
  cpftest::appendU16(data, static_cast<std::uint16_t>(attributes.size()));
  for (const std::uint16_t a : attributes) {
    cpftest::appendU16(data, a);
  }
  return cip(0x03, {0x20, 0x6C, 0x24, instance}, data);
}

TEST_F(BrowseTest, TemplateAttributeList) {
  // What tag libraries ask, in their order: definition words, structure size, member count,
  // handle; each entry is the number, its status and its value.
  cpftest::CipReply r = embedded(templateAttributes(6, {4, 5, 2, 1}));
  EXPECT_EQ(r.status, 0x00);
  EXPECT_EQ(r.data, (Bytes{4, 0, 4, 0, 0, 0, 182, 0,  0, 0, 5, 0, 0, 0, 149,
                           0, 0, 0, 2, 0, 0, 0,   32, 0, 1, 0, 0, 0, 6, 0}));
  r = embedded(templateAttributes(1, {5, 3, 1}));
  EXPECT_EQ(r.status, 0x0A) << "an entry with a status";
  EXPECT_EQ(r.data, (Bytes{3, 0, 5, 0, 0, 0, 0x1C, 0x01, 0, 0, 3, 0, 0x14, 0, 1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(embedded(templateAttributes(7, {1})).status, 0x05) << "a tag's instance";
}

TEST_F(BrowseTest, ReadTemplateWindows) {
  const Bytes sms = definitionImage(1);
  ASSERT_EQ(sms.size(), 169u);
  ASSERT_EQ(sms[64], 'S') << "the template name follows eight descriptors";

  // The whole readable size: the image and zeros up to the word boundary.
  cpftest::CipReply r = embedded(readTemplate(1, 0, 172));
  EXPECT_EQ(r.status, 0x00);
  Bytes expected = sms;
  expected.resize(172, 0);
  EXPECT_EQ(r.data, expected);

  // Offset 4: zeros for the rest of the first descriptor, then the second one onwards.
  r = embedded(readTemplate(1, 4, 20));
  EXPECT_EQ(r.status, 0x00);
  expected = Bytes(4, 0);
  expected.insert(expected.end(), sms.begin() + 8, sms.begin() + 24);
  EXPECT_EQ(r.data, expected);

  // A count inside a descriptor runs to its end.
  r = embedded(readTemplate(1, 0, 3));
  EXPECT_EQ(r.data, Bytes(sms.begin(), sms.begin() + 8));

  // Inside the name area: the tail of the name holding the offset, then whole names.
  r = embedded(readTemplate(1, 66, 12));
  EXPECT_EQ(r.data, Bytes(sms.begin() + 66, sms.begin() + 86)) << "\"S_Data\", \"Out_Str_Size\"";

  // Beyond the image but within the readable size: zeros. A window running past the
  // readable size ends with it; one starting there is refused.
  r = embedded(readTemplate(1, 170, 2));
  EXPECT_EQ(r.status, 0x00);
  EXPECT_EQ(r.data, (Bytes{0, 0}));
  r = embedded(readTemplate(1, 170, 30));
  EXPECT_EQ(r.status, 0x00);
  EXPECT_EQ(r.data, (Bytes{0, 0}));
  r = embedded(readTemplate(1, 0, 176));
  EXPECT_EQ(r.status, 0x00);
  expected = sms;
  expected.resize(172, 0);
  EXPECT_EQ(r.data, expected);
  r = embedded(readTemplate(1, 172, 1));
  EXPECT_EQ(r.status, 0xFF);
  EXPECT_EQ(r.additional, (std::vector<std::uint16_t>{0x2105}));
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(embedded(readTemplate(1, 0xFFFFFFFF, 2)).status, 0xFF) << "no wrap of offset + count";
}

TEST_F(BrowseTest, LargeTemplateIsReadInPieces) {
  const Bytes diag = definitionImage(6);
  ASSERT_EQ(diag.size(), 706u);
  // A client asks for everything, receives what fits in 498 bytes with 0x06 and goes on from
  // there.
  Bytes got;
  std::uint8_t status = 0x06;
  int requests = 0;
  while (status == 0x06 && requests < 5) {
    const cpftest::CipReply r = embedded(readTemplate(
        6, static_cast<std::uint32_t>(got.size()), static_cast<std::uint16_t>(708 - got.size())));
    ++requests;
    status = r.status;
    EXPECT_LE(r.data.size(), 498u);
    if (status == 0x06) {
      EXPECT_FALSE(r.data.empty());
    }
    got.insert(got.end(), r.data.begin(), r.data.end());
  }
  EXPECT_EQ(status, 0x00);
  EXPECT_EQ(requests, 2);
  Bytes expected = diag;
  expected.resize(708, 0);
  EXPECT_EQ(got, expected);
}

TEST_F(BrowseTest, TemplateRefusals) {
  EXPECT_EQ(embedded(cip(0x4C, {0x20, 0x6C, 0x24, 1}, {0, 0, 0, 0, 1})).status, 0x13);
  EXPECT_EQ(embedded(cip(0x0E, {0x20, 0x6C, 0x24, 1, 0x30, 1})).status, 0x05);
  for (const std::uint8_t notATemplate : {0, 2, 7, 99}) {
    EXPECT_EQ(embedded(cip(0x01, {0x20, 0x6C, 0x24, notATemplate})).status, 0x05);
    EXPECT_EQ(embedded(readTemplate(notATemplate, 0, 1)).status, 0x05);
  }
}

// Carried inside an Unconnected_Send, every request gets the answer it gets sent directly.
TEST_F(BrowseTest, EmbeddedDispatch) {
  const Bytes diagRead = {0x91, 10, 'Z', 'R', 'M', '5', '8', '_', 'D', 'i', 'a', 'g'};
  struct Case {
    const char* what;
    Bytes request;
    std::uint8_t status;
    std::vector<std::uint16_t> additional;
  };
  const Case cases[] = {
      {"symbolic path of no tag service", cip(0x0E, diagRead), 0x05, {}},
      {"cut 16-bit segment", cip(0x0E, {0x21, 0}), 0x04, {0x0000}},
      {"Identity, other service", cip(0x10, {0x20, 1, 0x24, 1, 0x30, 1}, {1}), 0x08, {}},
      {"Identity Reset, bad type", cip(0x05, {0x20, 1, 0x24, 1}, {7}), 0x20, {}},
      {"PCCC", cip(0x4B, {0x20, 0x67, 0x24, 1}, {1, 2, 3}), 0x05, {}},
      {"tag service with a logical path", cip(0x4C, {0x20, 0xA1, 0x24, 1}, {1, 0}), 0x08, {}},
      {"tag service without a path", cip(0x4D, {}, {0xC2, 0, 1, 0, 1}), 0x05, {}},
      {"masked write with a logical path",
       cip(0x4E, {0x20, 0xA1, 0x24, 1}, {1, 0, 1, 1}),
       0x08,
       {}},
      {"other service", cip(0x01, {0x20, 0xA1, 0x24, 1}), 0x00, {}},
      {"Set_Attribute_Single without a table row",
       cip(0x10, {0x20, 2, 0x24, 1, 0x30, 1}, {1}),
       0x08,
       {}},
      {"nested Unconnected_Send", cip(0x52, {0x20, 6, 0x24, 1}, {0, 0, 0, 0}), 0x05, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const cpftest::CipReply r = embedded(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.additional, c.additional);
    if (c.request[0] != 0x52) {
      const cpftest::CipReply direct = cpftest::request(c.request);
      EXPECT_EQ(r.status, direct.status);
      EXPECT_EQ(r.additional, direct.additional);
      EXPECT_EQ(r.data, direct.data);
    }
  }
}

TEST_F(BrowseTest, EmbeddedIdentityAndAttributeTable) {
  cpftest::CipReply r = embedded(cip(0x01, {0x20, 1, 0x24, 1}));
  EXPECT_EQ(r.status, 0x00);
  EXPECT_EQ(r.data.size(), 15u + cpftest::kProductName.size());
  // The generic getter on the attribute table, with the embedded request's own path; the
  // Identity's attributes answer as they do sent directly.
  for (std::uint8_t attribute = 1; attribute <= 7; ++attribute) {
    SCOPED_TRACE(attribute);
    const Bytes get = cip(0x0E, {0x20, 1, 0x24, 1, 0x30, attribute});
    r = embedded(get);
    EXPECT_EQ(r.status, 0x00);
    EXPECT_EQ(r.data, cpftest::request(get).data);
  }
  EXPECT_EQ(embedded(cip(0x0E, {0x20, 1, 0x24, 1, 0x30, 3})).data, (Bytes{0xF9, 0x03}));
  r = embedded(cip(0x0E, {0x20, 0x01, 0x24, 1, 0x30, 9}));
  EXPECT_EQ(r.status, 0x14);
  r = embedded(cip(0x0E, {0x21, 0x00, 0x01, 0x00, 0x24, 1, 0x31, 0x00, 0x06, 0x01}));
  EXPECT_EQ(r.status, 0x14) << "attribute numbers above 255 name no row";
  r = embedded(cip(0x10, {0x20, 1, 0x24, 1, 0x30, 1}, {1, 0}));
  EXPECT_EQ(r.status, 0x08);
}

}  // namespace
