/*
 * Checks the route table from the parser's text up to a run of the device's program. The parsing
 * and JSON cases use literal text and records; the last test builds a small device root in a
 * temporary directory and goes through GetRoutes, changing the process environment while it runs.
 */
#include "sys/route.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

TEST(ParseRouteTable, LaterRowForTheSameDestinationWins) {
  const auto routes = sys::parseRouteTable(
      "Kernel IP routing table\n"
      "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n"
      "0.0.0.0         192.168.1.254   0.0.0.0         UG    0      0        0 eth0\n"
      "0.0.0.0         10.64.12.5      0.0.0.0         UG    10     0      123 wwan0\n"
      "\n"
      "10.64.12.4      0.0.0.0         255.255.255.252 U     0      0        0 wwan0\n"
      "not a route row\n");
  ASSERT_EQ(routes.size(), 2u);
  const sys::RouteEntryData defaultRoute{"0.0.0.0", "10.64.12.5", "0.0.0.0", "UG",
                                         "10",      "0",          "123",     "wwan0"};
  EXPECT_EQ(routes.at("0.0.0.0"), defaultRoute) << routes.at("0.0.0.0");
  EXPECT_EQ(routes.at("10.64.12.4").Genmask, "255.255.255.252");
  EXPECT_EQ(routes.at("10.64.12.4").Flags, "U");
}

TEST(ParseRouteTable, OutputWithoutRowsGivesAnEmptyTable) {
  // The first two texts end before the third line, where rows start; the third text yields one
  // empty row.
  for (const char* text : {"", "Kernel IP routing table\n",
                           "Kernel IP routing table\nDestination Gateway Genmask Flags\n"}) {
    EXPECT_TRUE(sys::parseRouteTable(text).empty()) << text;
  }
}

TEST(RouteEntryDataJson, DestinationIsWrittenAsName) {
  std::string out;
  sys::AppendJson(out, {"0.0.0.0", "10.0.0.1", "0.0.0.0", "UG", "0", "0", "0", "wwan0"});
  EXPECT_EQ(out, R"({"name":"0.0.0.0","gateway":"10.0.0.1","genmask":"0.0.0.0","flags":"UG",)"
                 R"("metric":"0","references":"0","use":"0","interface":"wwan0"})");
}

TEST(GetRoutes, RunsTheDeviceProgramWithNumericOutput) {
  std::string pattern = (fs::temp_directory_path() / "route_test.XXXXXX").string();
  // mkdtemp writes the chosen name into pattern, so root is taken from it afterwards.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  fs::create_directories(root / "sbin");
  fs::copy_file(fs::path(ZRM_SIM_DEVICE) / "sbin" / "route", root / "sbin" / "route");
  setenv("DEVICE_ROOT", root.c_str(), 1);
  setenv("LANG", "de_DE.UTF-8", 1);
  const auto routes = sys::GetRoutes();
  // Undone before the assertions, because a failing ASSERT leaves the test at once and would pass
  // the settings on to later tests.
  unsetenv("LANG");
  unsetenv("DEVICE_ROOT");
  fs::remove_all(root);

  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes.at("0.0.0.0").Gateway, "10.64.12.5");
  EXPECT_EQ(routes.at("192.168.1.0").Interface, "eth0");
}

}  // namespace
