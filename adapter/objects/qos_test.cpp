#include "objects/qos.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/cpf_test_support.hpp"
#include "runtime/sockets.hpp"

using namespace cpftest;
namespace fs = std::filesystem;

namespace {

constexpr CipObject kObjects[] = {kQosObject};

}  // namespace

EIPS_OBJECT_TABLES(kObjects)

namespace {

class QosTest : public ::testing::Test {
protected:
  void SetUp() override {
    char dir[] = "/tmp/zrm-qos-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    fs::create_directories(root_ / "velm/etc");
    setenv("DEVICE_ROOT", root_.c_str(), 1);
    resetAdapter();
  }
  void TearDown() override {
    eips_dscpMarks = DscpMarks{};
    unsetenv("DEVICE_ROOT");
    fs::remove_all(root_);
  }

  void writeFile(const std::string& text) const {
    std::ofstream(root_ / "velm/etc/zrm20eip-qos.conf") << text;
  }
  std::string file() const {
    std::ifstream in(root_ / "velm/etc/zrm20eip-qos.conf");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static CipReply get(std::uint8_t instance, std::uint8_t attribute) {
    return request(cip(0x0E, {0x20, 0x48, 0x24, instance, 0x30, attribute}));
  }
  static CipReply set(std::uint8_t attribute, const Bytes& data) {
    return request(cip(0x10, {0x20, 0x48, 0x24, 1, 0x30, attribute}, data));
  }

  fs::path root_;
};

TEST_F(QosTest, DefaultsWithoutAFile) {
  const struct {
    std::uint8_t instance;
    std::uint8_t attribute;
    Bytes value;
  } cases[] = {{0, 1, {1, 0}}, {0, 2, {1, 0}}, {1, 1, {0}},  {1, 4, {55}},
               {1, 5, {47}},   {1, 6, {43}},   {1, 7, {31}}, {1, 8, {27}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.attribute));
    const CipReply r = get(c.instance, c.attribute);
    EXPECT_EQ(r.status, 0x00);
    EXPECT_EQ(r.data, c.value);
  }
  EXPECT_EQ(eips_dscpMarks.urgent, 55);
  EXPECT_EQ(eips_dscpMarks.scheduled, 47);
  EXPECT_EQ(eips_dscpMarks.high, 43);
  EXPECT_EQ(eips_dscpMarks.low, 31);
  EXPECT_EQ(eips_dscpMarks.explicitMessaging, 27);
}

TEST_F(QosTest, SetAndRefusals) {
  const struct {
    const char* what;
    std::uint8_t service;
    std::uint8_t attribute;
    Bytes data;
    std::uint8_t status;
  } cases[] = {
      {"urgent 0", 0x10, 4, {0}, 0x00},        {"explicit 63", 0x10, 8, {63}, 0x00},
      {"low 64", 0x10, 7, {64}, 0x09},         {"high 255", 0x10, 6, {255}, 0x09},
      {"no data", 0x10, 5, {}, 0x13},          {"two bytes", 0x10, 5, {1, 0}, 0x15},
      {"tagging off", 0x10, 1, {0}, 0x00},     {"tagging on", 0x10, 1, {1}, 0x09},
      {"PTP event DSCP", 0x10, 2, {1}, 0x14},  {"PTP general DSCP", 0x0E, 3, {}, 0x14},
      {"class attribute", 0x10, 0, {1}, 0x14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(request(cip(c.service, {0x20, 0x48, 0x24, 1, 0x30, c.attribute}, c.data)).status,
              c.status);
  }
  // Accepted values are served and stored; refused ones changed nothing. The marks in use keep
  // their start-up values.
  EXPECT_EQ(get(1, 4).data, Bytes{0});
  EXPECT_EQ(get(1, 5).data, Bytes{47});
  EXPECT_EQ(get(1, 6).data, Bytes{43});
  EXPECT_EQ(get(1, 7).data, Bytes{31});
  EXPECT_EQ(get(1, 8).data, Bytes{63});
  EXPECT_EQ(get(1, 1).data, Bytes{0});
  EXPECT_EQ(eips_dscpMarks.urgent, 55);
  EXPECT_EQ(eips_dscpMarks.explicitMessaging, 27);
  EXPECT_NE(file().find("Urgent=0\nScheduled=47\nHigh=43\nLow=31\nExplicit=63\n"),
            std::string::npos)
      << file();

  // The next start takes them.
  resetAdapter();
  EXPECT_EQ(get(1, 4).data, Bytes{0});
  EXPECT_EQ(eips_dscpMarks.urgent, 0);
  EXPECT_EQ(eips_dscpMarks.explicitMessaging, 63);
}

TEST_F(QosTest, OtherServicesAndInstances) {
  EXPECT_EQ(request(cip(0x01, {0x20, 0x48, 0x24, 1})).status, 0x08);
  EXPECT_EQ(request(cip(0x05, {0x20, 0x48, 0x24, 1})).status, 0x08);
  EXPECT_EQ(get(2, 4).status, 0x05);
  EXPECT_EQ(request(cip(0x10, {0x20, 0x48, 0x24, 0, 0x30, 1}, {1})).status, 0x08);
}

TEST_F(QosTest, FileValuesOutsideTheRangeKeepTheirDefaults) {
  writeFile("# comment\nUrgent=12\nScheduled=64\nHigh=x\nLow=-1\nColour=3\nExplicit = 9\n");
  resetAdapter();
  EXPECT_EQ(get(1, 4).data, Bytes{12});
  EXPECT_EQ(get(1, 5).data, Bytes{47});
  EXPECT_EQ(get(1, 6).data, Bytes{43});
  EXPECT_EQ(get(1, 7).data, Bytes{31});
  EXPECT_EQ(get(1, 8).data, Bytes{27});  // "Explicit " is not a key
  EXPECT_EQ(eips_dscpMarks.urgent, 12);
}

TEST_F(QosTest, AWriteThatCannotBeStoredChangesNothing) {
  fs::remove_all(root_ / "velm");
  EXPECT_EQ(set(4, {10}).status, 0x19);
  EXPECT_EQ(get(1, 4).data, Bytes{55});
}

}  // namespace
