#pragma once

// Test support: sends every message of a test binary to a temporary file that the tests read
// back. Register it once per binary:
//   [[maybe_unused]] ::testing::Environment* const capture =
//       ::testing::AddGlobalTestEnvironment(new logging::testing::LogCapture("my_test"));

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "logging/logger.hpp"

namespace logging::testing {

class LogCapture : public ::testing::Environment {
public:
  explicit LogCapture(std::string name) : name_(std::move(name)) {}

  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (name_ + "_log.XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    ASSERT_GE(fd, 0);
    path_ = pattern;
    InitLogger(name_, std::make_shared<LineLogger>(fd, "", 0), false);
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // Everything logged so far, one line per message.
  static std::string Text() {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // How many times `what` occurs in everything logged so far.
  static std::size_t Count(const std::string& what) {
    const std::string text = Text();
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
      ++n;
    }
    return n;
  }

private:
  std::string name_;
  static inline std::string path_;
};

}  // namespace logging::testing
