#include "sys/interface.hpp"

#include <gtest/gtest.h>

namespace {

// Every Linux host, and every network namespace, has a loopback interface.
TEST(GetNetworkInterfaceByName, LoopbackHasFlagsAndNoAddresses) {
  auto lo = sys::GetNetworkInterfaceByName("lo");
  ASSERT_TRUE(lo.ok()) << lo.error();
  EXPECT_EQ(lo->Name, "lo");
  EXPECT_TRUE(lo->Loopback);
  EXPECT_FALSE(lo->Broadcast);
  // Addresses of "lo*" interfaces are left out on purpose.
  EXPECT_TRUE(lo->IpAddresses.empty());
  // Its all-zero hardware address counts as none.
  EXPECT_EQ(lo->MacAddress, "");
}

TEST(GetNetworkInterfaceByName, UnknownInterfaceIsAnError) {
  auto none = sys::GetNetworkInterfaceByName("nosuch0");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "route ip+net: no such network interface");
}

}  // namespace
