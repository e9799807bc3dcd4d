/*
 * Checks TagObj_ResolvePath against the tags the gateway registers, with paths assembled byte by
 * byte. sym and the + operator build a path, resolve runs it and flattens the outcome into a
 * Resolved, and two tables compare that with expected figures: one for paths that must resolve,
 * one for paths that must be refused with a given status. The fixture resets the gateway before
 * each test, because the expected instance numbers and offsets depend on its tags.
 */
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

// Takes the left side by value and appends to that copy, so a shared prefix such as diag can start
// many rows without changing.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Status and resolved path side by side. For a refused path only ok, status and additional are
// compared.
struct Resolved {
  bool ok;
  std::uint8_t status;
  std::uint16_t additional;  // the first word, 0 when there is none
  std::uint32_t instance;
  std::uint16_t type;
  std::uint32_t offset;
  std::uint32_t end;
};

Resolved resolve(const Bytes& path) {
  CipResponse rsp{};
  TagPath tp;
  // An exact-size heap copy: a read past the path's length is an overflow that the address
  // sanitizer reports.
  const Bytes exact(path.begin(), path.end());
  // An empty path arrives as length 0, possibly with a null data pointer, so the resolver must
  // check the length before it reads.
  const bool ok =
      TagObj_ResolvePath(&rsp, exact.data(), static_cast<std::uint16_t>(exact.size()), &tp);
  return {ok,
          rsp.generalStatus,
          static_cast<std::uint16_t>(rsp.additionalSize != 0 ? rsp.additionalStatus[0] : 0),
          ok ? tp.tag->instance : 0,
          tp.type,
          tp.offset,
          tp.end};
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
    std::uint32_t offset;
    std::uint32_t end;  // of the member or tag named
  };
  // Offsets count from the start of the tag's value. IMEI covers bytes 128 to 148, so the 16-bit
  // index 0x13 (19) gives 128 + 19 = 147 while the end stays 148. MAC_Address element 2 is at 6,
  // so that member starts at 4.
  const Case cases[] = {
      {"structure tag", sym("ZRM58_Diag"), 7, 0x8006, 0, 149},
      {"member", sym("ZRM58_Diag") + sym("Cell_Net_Disconnects"), 7, 0xC4, 14, 18},
      {"array member element", sym("ZRM58_Diag") + sym("MAC_Address") + Bytes{0x28, 2}, 7, 0x20C2,
       6, 10},
      {"element 0 of a scalar member", sym("ZRM58_Diag") + sym("RSSI") + Bytes{0x28, 0}, 7, 0xC2, 0,
       1},
      {"16-bit element", sym("ZRM58_Diag") + sym("IMEI") + Bytes{0x29, 0, 0x13, 0x00}, 7, 0x20C2,
       147, 148},
      {"element 0 of the structure tag", sym("ZRM58_Diag") + Bytes{0x28, 0}, 7, 0x8006, 0, 149},
      {"member of an element", sym("ZRM58_Diag") + Bytes{0x28, 0} + sym("WAN_IP"), 7, 0x20C2, 10,
       14},
      {"SINT tag", sym("ZRM58_Mod_Reboot"), 9, 0xC2, 0, 1},
      {"element 0 of a SINT tag", sym("ZRM58_Mod_Reboot") + Bytes{0x28, 0}, 9, 0xC2, 0, 1},
      {"send structure", sym("ZRM58_SMS_Data") + sym("Ph_Number_2"), 2, 0x20C2, 188, 212},
      {"names in any case", sym("zrm58_rx_sms_text") + sym("TEXT_STR"), 5, 0x20C2, 56, 216},
      {"short symbolic segment", sym("ZRM58_Diag", 0x61) + sym("IMEI", 0x61), 7, 0x20C2, 128, 148},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Resolved r = resolve(c.path);
    // Stops the whole test at the first path that fails, because the figures below have no meaning
    // without a resolved tag.
    ASSERT_TRUE(r.ok) << int{r.status};
    EXPECT_EQ(r.instance, c.instance);
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_EQ(r.end, c.end);
  }
}

TEST_F(PathTest, RefusesBadPathsWithTheirStatus) {
  struct Case {
    const char* what;
    Bytes path;
    std::uint8_t status;
    std::uint16_t additional;
  };
  const Bytes diag = sym("ZRM58_Diag");
  // Index bytes are little-endian: 0x00, 0x40 is 0x4000, and times the 4 bytes of a DINT that is
  // 0x10000, which cut to 16 bits would be 0 and pass for element 0. IMEI has 20 elements, so
  // index 20 is the first one refused.
  const Case cases[] = {
      {"unknown tag", sym("ZRM58_Nothing"), 0x05, 0},
      {"unknown member", diag + sym("Nothing"), 0x05, 0},
      {"second name on a SINT tag", sym("ZRM58_Diag_Reset") + sym("x"), 0x05, 0},
      {"name after a scalar member", diag + sym("RSSI") + sym("IMEI"), 0x05, 0},
      {"logical segment first", Bytes{0x20, 0x6B, 0x24, 1}, 0x04, 0},
      {"logical segment after the tag", diag + Bytes{0x30, 1}, 0x04, 0},
      {"name length past the path", Bytes{0x91, 12, 'Z', 'R', 'M', '5', '8', '_'}, 0x04, 0},
      {"odd name without its pad byte", Bytes{0x91, 3, 'a', 'b', 'c'}, 0x04, 0},
      {"symbolic segment without its length", diag + Bytes{0x91}, 0x04, 0},
      {"8-bit element without its index", diag + Bytes{0x28}, 0x04, 0},
      {"16-bit element without its index", diag + Bytes{0x29, 0, 1}, 0x04, 0},
      {"element before any tag", Bytes{0x28, 1} + diag, 0x04, 0},
      {"two indexes after one name", diag + sym("MAC_Address") + Bytes{0x28, 1, 0x28, 0}, 0x04, 0},
      {"empty path", Bytes{}, 0x04, 0},
      // An index names an element of what precedes it, or nothing.
      {"past an array member", diag + sym("IMEI") + Bytes{0x28, 20}, 0xFF, 0x2105},
      {"second element of a scalar member", diag + sym("RSSI") + Bytes{0x28, 1}, 0xFF, 0x2105},
      {"second element of the structure tag", diag + Bytes{0x28, 1}, 0xFF, 0x2105},
      {"second element of a SINT tag", sym("ZRM58_Mod_Reboot") + Bytes{0x28, 1}, 0xFF, 0x2105},
      {"index that would wrap 16 bits",
       diag + sym("Cell_Net_Disconnects") + Bytes{0x29, 0, 0x00, 0x40}, 0xFF, 0x2105},
      {"largest index", diag + sym("FW_Version") + Bytes{0x29, 0, 0xFF, 0xFF}, 0xFF, 0x2105},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Resolved r = resolve(c.path);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.additional, c.additional);
  }
}

}  // namespace
