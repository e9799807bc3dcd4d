#include "runtime/io_config.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(IoConfigParse, AcceptedTexts) {
  const struct {
    const char* name;
    std::string text;
    std::uint32_t count;
    std::uint32_t lastInput;
    std::uint32_t lastOutput;
  } cases[] = {
      {"empty", "", 0, 0, 0},
      {"comments and blank lines only", "# none\n\n   \t\n", 0, 0, 0},
      {"two connections, comment after",
       "connection input=4 output=2\n"
       "connection input=2 output=3  # second\n",
       2, 2, 3},
      {"no newline at the end, CRLF",
       "connection input=1 output=1\r\nconnection input=250 output=0", 2, 250, 0},
      {"ten connections",
       [] {
         std::string t;
         for (int i = 0; i < 10; ++i) {
           t += "connection input=" + std::to_string(i) + " output=7\n";
         }
         return t;
       }(),
       10, 9, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdapterConfigBlock cfg{};
    IoConfigError err{};
    ASSERT_TRUE(eips_ioConfig_parse(c.text.data(), c.text.size(), &cfg, &err)) << err.what;
    EXPECT_EQ(cfg.connectionCount, c.count);
    if (c.count > 0) {
      EXPECT_EQ(cfg.connections[c.count - 1].inputSize, c.lastInput);
      EXPECT_EQ(cfg.connections[c.count - 1].outputSize, c.lastOutput);
    }
  }
}

TEST(IoConfigParse, RefusedTextsSayWhereAndWhy) {
  std::string eleven;
  for (int i = 0; i < 11; ++i) {
    eleven += "connection input=1 output=1\n";
  }
  const struct {
    const char* name;
    std::string text;
    std::uint32_t line;
    const char* what;
  } cases[] = {
      {"unknown keyword", "# x\nconnections input=1 output=1\n", 2, "expected \"connection"},
      {"input size too large", "connection input=251 output=1\n", 1, "input size above 250"},
      {"output size too large", "connection input=1 output=99999999999\n", 1,
       "output size above 250"},
      {"negative size", "connection input=-1 output=1\n", 1, "input size is not a number"},
      {"missing output", "connection input=1\n", 1, "expected output="},
      {"sizes swapped", "connection output=1 input=1\n", 1, "expected input="},
      {"empty value", "connection input= output=1\n", 1, "expected input="},
      {"trailing text", "connection input=1 output=1 x\n", 1, "text after"},
      {"eleven connections", eleven, 11, "more than 10 connections"},
      {"NUL byte", std::string("connection input=1 output=1\n\0", 29), 2, "NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdapterConfigBlock cfg{};
    cfg.connectionCount = 3;
    IoConfigError err{};
    EXPECT_FALSE(eips_ioConfig_parse(c.text.data(), c.text.size(), &cfg, &err));
    EXPECT_EQ(err.line, c.line);
    EXPECT_NE(std::string(err.what).find(c.what), std::string::npos) << err.what;
    // Nothing of a half-read file survives.
    EXPECT_EQ(cfg.connectionCount, 0u);
    EXPECT_EQ(cfg.connections[0].inputSize, 0u);
  }
}

class IoConfigLoad : public ::testing::Test {
protected:
  void SetUp() override {
    root_ =
        std::filesystem::temp_directory_path() / ("io_config_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "velm/etc");
    ::setenv("DEVICE_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("DEVICE_ROOT");
    std::filesystem::remove_all(root_);
  }
  void write(const std::string& text) {
    std::ofstream(root_ / "velm/etc/zrm20eip-io.conf") << text;
  }
  std::filesystem::path root_;
};

TEST_F(IoConfigLoad, MissingFileGivesNoConnectionsAndNoMessage) {
  AdapterConfig.connectionCount = 5;
  ::testing::internal::CaptureStderr();
  eips_ioConfig_load();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(AdapterConfig.connectionCount, 0u);
}

TEST_F(IoConfigLoad, ReadsTheFileOrReportsItOnStandardError) {
  write("connection input=3 output=2\n");
  eips_ioConfig_load();
  EXPECT_EQ(AdapterConfig.connectionCount, 1u);
  EXPECT_EQ(AdapterConfig.connections[0].inputSize, 3u);

  write("connection input=3 output=2\nconnection input=300 output=2\n");
  ::testing::internal::CaptureStderr();
  eips_ioConfig_load();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find((root_ / "velm/etc/zrm20eip-io.conf").string() + ":2: input size above 250"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("I/O disabled"), std::string::npos);
  EXPECT_EQ(AdapterConfig.connectionCount, 0u);

  write(std::string(9000, '#'));
  ::testing::internal::CaptureStderr();
  eips_ioConfig_load();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(":0: file larger than"),
            std::string::npos);
}

}  // namespace
