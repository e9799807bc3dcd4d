#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace sys::testing {

// A fresh sandbox device root for one test: DEVICE_ROOT points at it while the test runs.
class DeviceRootTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zrm-sys-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::setenv("DEVICE_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("DEVICE_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Path of a device file inside the sandbox.
  std::string Path(std::string_view devicePath) const {
    return (root_ / std::filesystem::path(devicePath).relative_path()).string();
  }

  void Write(std::string_view devicePath, std::string_view content,
             std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                            std::filesystem::perms::owner_write) {
    const std::filesystem::path p = Path(devicePath);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    std::filesystem::permissions(p, perms);
  }

  std::filesystem::path root_;
};

}  // namespace sys::testing
