/*
 * Creates a uniquely named directory under the system's temporary path and ties its lifetime to
 * one object that cannot be copied, so no second destructor deletes it.
 */
#pragma once

// Test support: a fresh temporary directory, removed with everything in it at the end.

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <stdlib.h>

namespace common::testing {

class TempDir {
public:
  explicit TempDir(const std::string& prefix = "zrm_test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    // Taken only now because mkdtemp writes the generated name into `pattern` itself.
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // The overload with an error code reports a failed removal there instead of throwing from the
    // destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

}  // namespace common::testing
