// The discrete data objects and the assembly read, through the router's vendor-class fallback.
#include "objects/discrete.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "objects/identity.hpp"
#include "runtime/connmgr.hpp"
#include "runtime/cpf_test_support.hpp"
#include "runtime/io.hpp"

namespace {

// The objects this test routes to.
constexpr CipObject kObjects[] = {kIdentityObject, kConnectionManagerObject, kDiscreteObjects};

}  // namespace

EIPS_OBJECT_TABLES(kObjects)

using namespace cpftest;

namespace {

Bytes get(std::uint8_t classId, std::uint8_t instance, std::uint8_t attribute) {
  return cip(0x0E, {0x20, classId, 0x24, instance, 0x30, attribute});
}
Bytes set(std::uint8_t classId, std::uint8_t instance, std::uint8_t attribute, const Bytes& d) {
  return cip(0x10, {0x20, classId, 0x24, instance, 0x30, attribute}, d);
}

class DiscreteTest : public ::testing::Test {
protected:
  void SetUp() override {
    AdapterConfigBlock c{};
    c.connectionCount = 1;
    c.connections[0].inputSize = 2;
    c.connections[0].outputSize = 2;
    resetAdapter(&c);
    eips_discrete_init();
  }
};

TEST_F(DiscreteTest, AnswersOfTheGetAndSetRules) {
  const struct {
    const char* name;
    Bytes request;
    std::uint8_t status;
    Bytes data;
  } cases[] = {
      {"input data", get(0x70, 1, 3), 0x00, {0, 0}},
      {"input count", get(0x70, 1, 1), 0x00, {1, 0}},
      {"output revision is not served", get(0x71, 1, 2), 0x14, {}},
      {"instance 2", get(0x71, 2, 3), 0x16, {}},
      {"instance 0", get(0x70, 0, 3), 0x05, {}},
      {"class without a fallback", get(0x72, 1, 3), 0x05, {}},
      {"input is not settable", set(0x70, 1, 3, {1, 0}), 0x08, {}},
      {"input instance 2", set(0x70, 2, 3, {1, 0}), 0x16, {}},
      {"output count", set(0x71, 1, 1, {1, 0}), 0x0E, {}},
      {"output attribute 4", set(0x71, 1, 4, {1, 0}), 0x14, {}},
      {"output one byte", set(0x71, 1, 3, {1}), 0x13, {}},
      {"output three bytes", set(0x71, 1, 3, {1, 2, 3}), 0x15, {}},
      {"output instance 2", set(0x71, 2, 3, {1, 0}), 0x16, {}},
      {"other service", cip(0x01, {0x20, 0x71, 0x24, 0x01}), 0x08, {}},
      {"assembly data", get(0x04, 1, 3), 0x00, {0, 0, 0, 0}},
      {"assembly attribute 4", get(0x04, 2, 4), 0x14, {}},
      {"unknown assembly", get(0x04, 3, 3), 0x05, {}},
      {"assembly set", set(0x04, 2, 3, {1, 0, 2, 0}), 0x08, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CipReply r = request(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.data, c.data);
  }
  EXPECT_EQ(eips_vs_discreteOutDataObj.data, 0);
}

TEST_F(DiscreteTest, OutputWordLandsInTheFirstConsumedAssemblyUnlessAConnectionOwnsIt) {
  ASSERT_EQ(request(set(0x71, 1, 3, {0x34, 0x12})).status, 0x00);
  EXPECT_EQ(request(get(0x71, 1, 3)).data, (Bytes{0x34, 0x12}));
  EXPECT_EQ(request(get(0x04, 2, 3)).data, (Bytes{0x34, 0x12, 0, 0}));

  // While an I/O connection consumes the assembly, the object refuses and changes nothing.
  eips_ioConnections[0].state = kIoOpen;
  eips_ioConnections[0].consumedInstance = 2;
  EXPECT_EQ(request(set(0x71, 1, 3, {0x78, 0x56})).status, 0x10);
  EXPECT_EQ(request(get(0x71, 1, 3)).data, (Bytes{0x34, 0x12}));
  EXPECT_EQ(eips_outputAssemblies[0].data[0], 0x34);
}

}  // namespace
