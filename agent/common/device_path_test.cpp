/*
 * Checks that DevicePath leaves a path unchanged when DEVICE_ROOT is unset or empty, and otherwise
 * prepends the root without its trailing slash.
 */
#include "common/device_path.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

TEST(DevicePath, PrefixesTheDeviceRootWhenSet) {
  const char* saved = getenv("DEVICE_ROOT");
  // Copied because the setenv and unsetenv calls below may invalidate the pointer getenv returned.
  const std::string restore = saved != nullptr ? saved : "";

  unsetenv("DEVICE_ROOT");
  EXPECT_EQ(common::DevicePath("/velm/bin/agentInfo.json"), "/velm/bin/agentInfo.json");
  setenv("DEVICE_ROOT", "", 1);
  EXPECT_EQ(common::DevicePath("/velm/bin/agentInfo.json"), "/velm/bin/agentInfo.json");
  setenv("DEVICE_ROOT", "/tmp/box/", 1);
  EXPECT_EQ(common::DevicePath("/velm/bin/agentInfo.json"), "/tmp/box/velm/bin/agentInfo.json");

  if (saved != nullptr) {
    setenv("DEVICE_ROOT", restore.c_str(), 1);
  } else {
    unsetenv("DEVICE_ROOT");
  }
}

}  // namespace
