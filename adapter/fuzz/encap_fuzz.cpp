// Feeds arbitrary bytes to the adapter's network entry: the encapsulation layer, the common
// packet format and the message router, as a TCP stream and as a UDP datagram. The replies go
// nowhere (the descriptors are not in the socket table), which keeps the run self-contained.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>

#include "connmgr_fuzz.hpp"
#include "objects/identity.hpp"
#include "runtime/connmgr.hpp"
#include "runtime/cpf.hpp"
#include "runtime/encap.hpp"
#include "runtime/timers.hpp"

namespace {

constexpr std::int32_t kFakeDescriptor = 1000;
constexpr std::size_t kStreamBuffer = 600;

bool setUp() {
  eips_timer_init();
  AdapterIdentity id{};
  id.vendorId = 1;
  id.deviceType = 12;
  id.productCode = 1017;
  id.majorRevision = 2;
  id.minorRevision = 10;
  std::strcpy(id.productName, "Velmora ZRM58 Module");
  eips_setIdentity(&id);
  eips_class3_init();
  eips_session_init();
  eips_cpf_init();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = setUp();
  (void)ready;

  // The stream layer never hands over more than its buffer holds.
  std::uint8_t buf[kStreamBuffer];
  const auto len = static_cast<std::uint32_t>(size < sizeof buf ? size : sizeof buf);
  std::memcpy(buf, data, len);
  const PeerContext tcp{kTransportTcp, kFakeDescriptor, 0, 0};
  const std::uint32_t left = eips_encap_process(&tcp, buf, len);
  if (left > len) {
    __builtin_trap();  // the layer claims to keep more than it was given
  }
  eips_session_close(kFakeDescriptor);

  std::memcpy(buf, data, len);
  const PeerContext udp{kTransportUdp, -1, 0x7F000001, htons(2222)};
  eips_encap_process(&udp, buf, len);
  // Let session timers run out now and then, as they would between messages.
  eips_timer_tick(size > 0 ? data[0] * 1000000U : 0);

  fuzzConnectionManager(data, size);
  return 0;
}
