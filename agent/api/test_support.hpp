#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <stdlib.h>

#include "logging/logger.hpp"

namespace api::testing {

// A device root of its own for this test binary, made and put into DEVICE_ROOT on first use,
// which every test does in its set-up, before any thread of the module reads the environment
// or logs. Log lines go to a file in it, where tests can look for them.
inline std::string LogPath(const std::string& root) {
  return root + "/test.log";
}

inline const std::string& DeviceRoot() {
  struct Sandbox {
    std::string root;
    Sandbox() {
      std::string pattern = (std::filesystem::temp_directory_path() / "api-test-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
      }
      root = pattern;
      // Before any other thread of the test binary exists.
      ::setenv("DEVICE_ROOT", root.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
      std::filesystem::create_directories(root + "/velm/bin");
      std::filesystem::create_directories(root + "/velm/logs");
      std::filesystem::create_directories(root + "/var/run");
      const int logFd =
          ::open(LogPath(root).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      logging::InitLogger("api_test", std::make_shared<logging::LineLogger>(logFd, "", 0), false);
    }
    ~Sandbox() {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    }
  };
  static const Sandbox sandbox;
  return sandbox.root;
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string LogText() {
  return ReadFile(LogPath(DeviceRoot()));
}

}  // namespace api::testing
