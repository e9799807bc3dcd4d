#pragma once

// Collects the adapter's log lines in a test: from construction to destruction every line that
// passes (debug lines included) is kept as "text\n", and nothing goes to the system log.

#include <string>

#include "runtime/log.hpp"

namespace logtest {

class Capture {
public:
  Capture() {
    lines().clear();
    eips_logOpen(true);
    eips_logSetSink([](int, const char* text) { lines() += std::string(text) + "\n"; });
  }
  ~Capture() {
    eips_logSetSink(nullptr);
    eips_logOpen(false);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::string text() const { return lines(); }

private:
  static std::string& lines() {
    static std::string s;
    return s;
  }
};

}  // namespace logtest
