#pragma once

// A fake of the platform library's diagnostics and SMS functions: the records it answers are
// set by the test, and every call is counted.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "gateway/records.hpp"
#include "runtime/cpf_test_support.hpp"

namespace gwtest {

struct Platform {
  std::array<std::uint8_t, kDiagRecordSize> diagnostic{};
  std::array<std::uint8_t, kSmsRecordSize> sms{};
  int diagnosticResult = 0;  // what eipGetDiagnostic and eipReadSms return
  int diagnosticReads = 0;
  std::vector<int> smsReadModes;
  std::vector<std::array<std::uint8_t, kSmsRequestSize>> sent;
  int resets = 0;
  int clears = 0;
  int reboots = 0;
  int inhibits = 0;
};
extern Platform g_platform;

// Fresh fake, empty registry, then the gateway's tags as at start-up.
void resetGateway();

using cpftest::embedded;

// A symbolic path segment (ANSI extended by default) naming `name`, with its pad byte.
cpftest::Bytes symbolicSegment(const std::string& name, std::uint8_t segment = 0x91);

// A record whose byte i is i + 1 (mod 256), so that any slice shows where it came from.
template <std::size_t N>
std::array<std::uint8_t, N> numberedRecord() {
  std::array<std::uint8_t, N> r{};
  for (std::size_t i = 0; i < N; ++i) {
    r[i] = static_cast<std::uint8_t>(i + 1);
  }
  return r;
}

}  // namespace gwtest
