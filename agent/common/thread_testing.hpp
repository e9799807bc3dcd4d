#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace common::testing {

// Threads of this process.
inline int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Threads of this process called `name`.
inline int ThreadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    n += std::getline(comm, line) && line == name ? 1 : 0;
  }
  return n;
}

}  // namespace common::testing
