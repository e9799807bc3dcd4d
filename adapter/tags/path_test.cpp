#include "tags/path.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/gateway_test_support.hpp"
#include "runtime/router.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes sym(const std::string& name, std::uint8_t segment = 0x91) {
  return gwtest::symbolicSegment(name, segment);
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Resolved {
  bool ok;
  std::uint8_t status;
  std::uint32_t instance;
  std::uint16_t type;
  std::uint16_t offset;
  bool wrapped;
};

Resolved resolve(const Bytes& path) {
  CipResponse rsp{};
  TagPath tp;
  // An exact-size heap copy: a read past the path's length is an overflow that the address
  // sanitizer reports.
  const Bytes exact(path.begin(), path.end());
  const bool ok =
      TagObj_ResolvePath(&rsp, exact.data(), static_cast<std::uint16_t>(exact.size()), &tp);
  return {ok, rsp.generalStatus, ok ? tp.tag->instance : 0, tp.type, tp.offset, tp.offsetWrapped};
}

class PathTest : public ::testing::Test {
protected:
  void SetUp() override { gwtest::resetGateway(); }
};

TEST_F(PathTest, ResolvesTagMemberAndElement) {
  struct Case {
    const char* what;
    Bytes path;
    std::uint32_t instance;
    std::uint16_t type;
    std::uint16_t offset;
  };
  const Case cases[] = {
      {"structure tag", sym("ZRM58_Diag"), 7, 0x8006, 0},
      {"member", sym("ZRM58_Diag") + sym("Cell_Net_Disconnects"), 7, 0xC4, 14},
      {"array member element", sym("ZRM58_Diag") + sym("MAC_Address") + Bytes{0x28, 2}, 7, 0x20C2,
       6},
      {"element of a DINT member", sym("ZRM58_Diag") + sym("LAN_KBytes_Sent") + Bytes{0x28, 3}, 7,
       0xC4, 30},
      {"16-bit element", sym("ZRM58_Diag") + sym("IMEI") + Bytes{0x29, 0, 0x13, 0x00}, 7, 0x20C2,
       147},
      {"element of the structure tag", sym("ZRM58_Diag") + Bytes{0x28, 2}, 7, 0x8006, 298},
      {"member after an element replaces the offset",
       sym("ZRM58_Diag") + Bytes{0x28, 1} + sym("WAN_IP"), 7, 0x20C2, 10},
      {"element of a SINT tag", sym("ZRM58_Mod_Reboot") + Bytes{0x28, 5}, 9, 0xC2, 5},
      {"names in any case", sym("zrm58_rx_sms_text") + sym("TEXT_STR"), 5, 0x20C2, 56},
      {"short symbolic segment", sym("ZRM58_Diag", 0x61) + sym("IMEI", 0x61), 7, 0x20C2, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Resolved r = resolve(c.path);
    ASSERT_TRUE(r.ok) << int{r.status};
    EXPECT_EQ(r.instance, c.instance);
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_FALSE(r.wrapped);
  }
}

TEST_F(PathTest, RefusesBadPathsWithTheirStatus) {
  struct Case {
    const char* what;
    Bytes path;
    std::uint8_t status;
  };
  const Case cases[] = {
      {"unknown tag", sym("ZRM58_Nothing"), 0x05},
      {"unknown member", sym("ZRM58_Diag") + sym("Nothing"), 0x05},
      {"second name on a SINT tag", sym("ZRM58_Diag_Reset") + sym("x"), 0x05},
      {"logical segment first", Bytes{0x20, 0x6B, 0x24, 1}, 0x04},
      {"logical segment after the tag", sym("ZRM58_Diag") + Bytes{0x30, 1}, 0x04},
      {"name length past the path", Bytes{0x91, 12, 'Z', 'R', 'M', '5', '8', '_'}, 0x04},
      {"odd name without its pad byte", Bytes{0x91, 3, 'a', 'b', 'c'}, 0x04},
      {"symbolic segment without its length", sym("ZRM58_Diag") + Bytes{0x91}, 0x04},
      {"8-bit element without its index", sym("ZRM58_Diag") + Bytes{0x28}, 0x04},
      {"16-bit element without its index", sym("ZRM58_Diag") + Bytes{0x29, 0, 1}, 0x04},
      {"element before any tag", Bytes{0x28, 1} + sym("ZRM58_Diag"), 0x04},
      {"empty path", Bytes{}, 0x04},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Resolved r = resolve(c.path);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST_F(PathTest, OffsetArithmeticIsSixteenBitAndAWrapIsFlagged) {
  // 14 + 16384 * 4 = 65550: the 16-bit offset is 14 again, which is not the element asked for.
  Resolved r = resolve(sym("ZRM58_Diag") + sym("Cell_Net_Disconnects") + Bytes{0x29, 0, 0, 0x40});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.offset, 14);
  EXPECT_TRUE(r.wrapped);
  // The largest index that still fits is not a wrap.
  r = resolve(sym("ZRM58_Diag") + sym("FW_Version") + Bytes{0x29, 0, 0xA9, 0xFF});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.offset, 0xFFFF);
  EXPECT_FALSE(r.wrapped);
}

}  // namespace
