#include "gateway/gateway_test_support.hpp"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "gateway/gateway_tags.hpp"
#include "runtime/router.hpp"
#include "tags/registry.hpp"

namespace gwtest {

Platform g_platform;

void resetGateway() {
  g_platform = Platform{};
  TagRegistry_Reset();
  ASSERT_TRUE(gw_createTags());
}

cpftest::Bytes symbolicSegment(const std::string& name, std::uint8_t segment) {
  // Sized once: GCC 12 at -O2 misreads an insert behind a short vector as out of bounds.
  cpftest::Bytes b(2 + name.size() + name.size() % 2, 0);
  b[0] = segment;
  b[1] = static_cast<std::uint8_t>(name.size());
  std::copy(name.begin(), name.end(), b.begin() + 2);
  return b;
}

}  // namespace gwtest

using gwtest::g_platform;

extern "C" {

int eipGetDiagnostic(unsigned char* record) {
  ++g_platform.diagnosticReads;
  // The caller hands a zero-filled record; anything else would leak an earlier value.
  for (std::size_t i = 0; i < kDiagRecordSize; ++i) {
    EXPECT_EQ(record[i], 0) << "byte " << i;
  }
  std::memcpy(record, g_platform.diagnostic.data(), kDiagRecordSize);
  return g_platform.diagnosticResult;
}

int eipReadSms(unsigned char* record, int mode) {
  g_platform.smsReadModes.push_back(mode);
  for (std::size_t i = 0; i < kSmsRecordSize; ++i) {
    EXPECT_EQ(record[i], 0) << "byte " << i;
  }
  std::memcpy(record, g_platform.sms.data(), kSmsRecordSize);
  return g_platform.diagnosticResult;
}

int eipSendSms(const unsigned char* request) {
  std::array<std::uint8_t, kSmsRequestSize> copy{};
  std::memcpy(copy.data(), request, kSmsRequestSize);
  g_platform.sent.push_back(copy);
  return 0;
}

int eipResetDiagnostic(void) {
  ++g_platform.resets;
  return 0;
}

int eipClearSms(void) {
  ++g_platform.clears;
  return 0;
}

int eipRebootModule(void) {
  ++g_platform.reboots;
  return 0;
}

int eipSetTunnelInhibit(void) {
  ++g_platform.inhibits;
  return 0;
}
}
