#include "objects/identity.hpp"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "runtime/connmgr.hpp"
#include "runtime/cpf_test_support.hpp"
#include "runtime/router.hpp"

namespace {

// The objects this test routes to.
constexpr CipObject kObjects[] = {kIdentityObject, kConnectionManagerObject};

}  // namespace

EIPS_OBJECT_TABLES(kObjects)

using namespace cpftest;

namespace {

class IdentityTest : public ::testing::Test {
protected:
  void SetUp() override { resetAdapter(); }
};

Bytes nameAttribute(const std::string& name) {
  // Sized once: GCC 12 at -O2 misreads an insert behind a one-byte vector as out of bounds.
  Bytes b(1 + name.size());
  b[0] = static_cast<std::uint8_t>(name.size());
  std::copy(name.begin(), name.end(), b.begin() + 1);
  return b;
}

Bytes allAttributes() {
  Bytes b{0x34, 0x12, 12, 0, 0xF9, 0x03, 2, 10, 0x30, 0, 0x01, 0xEE, 0xFF, 0xC0};
  const Bytes name = nameAttribute(kProductName);
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

struct AttributeCase {
  std::uint8_t instance;
  std::uint8_t attribute;
  std::uint8_t status;
  Bytes data;
};

TEST_F(IdentityTest, GetAttributeSingle) {
  eips_identity_setStatus(0x0030);
  const AttributeCase cases[] = {
      {0, 1, 0x00, {1, 0}},
      {0, 2, 0x00, {1, 0}},
      {0, 3, 0x14, {}},
      {1, 1, 0x00, {0x34, 0x12}},
      {1, 2, 0x00, {12, 0}},
      {1, 3, 0x00, {0xF9, 0x03}},
      {1, 4, 0x00, {2, 10}},
      {1, 5, 0x00, {0x30, 0}},
      {1, 6, 0x00, {0x01, 0xEE, 0xFF, 0xC0}},
      {1, 7, 0x00, nameAttribute(kProductName)},
      {1, 8, 0x14, {}},
      {2, 1, 0x05, {}},
  };
  for (const AttributeCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "instance " << int{c.instance} << " attribute " << int{c.attribute});
    const CipReply r = request(cip(0x0E, {0x20, 1, 0x24, c.instance, 0x30, c.attribute}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.data, c.data);
  }
  EXPECT_EQ(allAttributes().size(), 35u);
}

TEST_F(IdentityTest, StatusWordIsServedAsSet) {
  eips_identity_setStatus(0x0061);
  EXPECT_EQ(eips_identity_status(), 0x0061);
  EXPECT_EQ(request(cip(0x0E, {0x20, 1, 0x24, 1, 0x30, 5})).data, (Bytes{0x61, 0}));
}

TEST_F(IdentityTest, ProductNameNeverReadsPastItsField) {
  // A full 32-byte name has no terminator; a length past the field must not be trusted.
  std::memset(g_IDObj.productName, 'N', sizeof g_IDObj.productName);
  g_ProductNameLen = 40;
  const CipReply r = request(cip(0x0E, {0x20, 1, 0x24, 1, 0x30, 7}));
  EXPECT_EQ(r.data, nameAttribute(std::string(32, 'N')));
}

struct ResetCase {
  const char* name;
  std::uint8_t instance;
  Bytes data;
  std::uint8_t status;
  std::uint8_t resetState;
  std::uint32_t resetModuleFlag;
};

TEST_F(IdentityTest, Reset) {
  const ResetCase cases[] = {
      {"no type", 1, {}, 0x00, 0, 1},       {"type 0", 1, {0}, 0x00, 0, 1},
      {"type 1", 1, {1}, 0x00, 1, 0},       {"type 2", 1, {2}, 0x20, 2, 0},
      {"two bytes", 1, {0, 0}, 0x20, 2, 0}, {"class instance", 0, {}, 0x08, 2, 0},
  };
  for (const ResetCase& c : cases) {
    SCOPED_TRACE(c.name);
    resetState = 2;
    resetModuleFlag = 0;
    const CipReply r = request(cip(0x05, {0x20, 1, 0x24, c.instance}, c.data));
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(resetState, c.resetState);
    EXPECT_EQ(resetModuleFlag, c.resetModuleFlag);
  }
}

struct GetAllCase {
  const char* name;
  Bytes path;
  std::uint8_t status;
  Bytes data;
};

// The class's own answer is the device revision, the instance count, 0 and the highest instance
// attribute; 16-bit segments name the same objects.
TEST_F(IdentityTest, GetAttributesAll) {
  eips_identity_setStatus(0x0030);
  const GetAllCase cases[] = {
      {"class", {0x20, 1, 0x24, 0}, 0x00, {2, 10, 1, 0, 0, 0, 7, 0}},
      {"class, 16-bit", {0x21, 0, 1, 0, 0x25, 0, 0, 0}, 0x00, {2, 10, 1, 0, 0, 0, 7, 0}},
      {"instance", {0x20, 1, 0x24, 1}, 0x00, allAttributes()},
      {"instance, 16-bit", {0x21, 0, 1, 0, 0x25, 0, 1, 0}, 0x00, allAttributes()},
      {"no such instance", {0x20, 1, 0x24, 2}, 0x05, {}},
  };
  for (const GetAllCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CipReply r = request(cip(0x01, c.path));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.data, c.data);
  }
  EXPECT_EQ(allAttributes().size(), 35u);
}

}  // namespace
