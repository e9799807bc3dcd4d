// Feeds arbitrary bytes to the adapter's network entry: the encapsulation layer, the common
// packet format and the message router, as a TCP stream and as a UDP datagram. The replies go
// nowhere (the descriptors are not in the socket table), which keeps the run self-contained.
// The same bytes are also taken as one CIP request, routed as an unconnected explicit message
// and answered as a request carried by an Unconnected_Send, which reaches the tag services,
// the gateway's classes and the browse objects directly. The network port objects' writes are
// applied after each request as the main loop does, to a platform library kept in memory and
// files under a scratch device root; the host name is never set. Last, the bytes drive a run of
// File object requests (uploads with their transfer numbers).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include "connmgr_fuzz.hpp"
#include "gateway/records.hpp"
#include "gateway/vuvivi.h"
#include "objects/file.hpp"
#include "objects/identity.hpp"
#include "objects/network.hpp"
#include "runtime/connmgr.hpp"
#include "runtime/cpf.hpp"
#include "runtime/encap.hpp"
#include "runtime/hooks.hpp"
#include "runtime/io.hpp"
#include "runtime/router.hpp"
#include "runtime/sockets.hpp"
#include "runtime/streams.hpp"
#include "runtime/timers.hpp"
#include "runtime/wire.hpp"

namespace {

const char* g_scratchRoot = nullptr;

constexpr std::int32_t kFakeDescriptor = 1000;
constexpr std::size_t kStreamBuffer = kStreamBufferSize;

bool setUp() {
  // Trace lines of the tag services would flood the run's log.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) {
    __builtin_trap();
  }
  // Interface Configuration and Host Name writes create files under the device root: a scratch
  // directory, in memory where there is a tmpfs (the wattcp file is synced to disk).
  static char root[] = "/dev/shm/zrm-fuzz-XXXXXX";
  static char fallback[] = "/tmp/zrm-fuzz-XXXXXX";
  const char* made = mkdtemp(root);
  if (made == nullptr) {
    made = mkdtemp(fallback);
  }
  if (made == nullptr || setenv("DEVICE_ROOT", made, 1) != 0) {
    __builtin_trap();
  }
  for (const char* dir : {"/etc", "/tmp"}) {
    (void)mkdir((std::string(made) + dir).c_str(), 0700);
  }
  g_scratchRoot = made;
  std::atexit([] { std::filesystem::remove_all(g_scratchRoot); });
  std::strcpy(g_ENET_Name, "eth0");
  eips_timer_init();
  AdapterIdentity id{};
  id.vendorId = 1;
  id.deviceType = 12;
  id.productCode = 1017;
  id.majorRevision = 2;
  id.minorRevision = 10;
  std::strcpy(id.productName, "Velmora ZRM58 Module");
  eips_setIdentity(&id);
  // Two I/O connections, so that class 0/1 admission and the I/O port have assemblies.
  AdapterConfig.connectionCount = 2;
  AdapterConfig.connections[0] = AdapterConfigConnection{0, 4, 0, 2};
  AdapterConfig.connections[1] = AdapterConfigConnection{0, 2, 0, 2};
  eips_asm_areasInit();
  eips_class3_init();
  eips_session_init();
  eips_tags_init();
  eips_cpf_init();
  eips_io_init();
  eips_objects_init();
  return true;
}

// The CIP request as the data item of a SendRRData body.
void fuzzRoutedRequest(const std::uint8_t* data, std::size_t size) {
  std::uint8_t body[8 + 4 + 4 + kCpfItemDataMax];
  const auto len = static_cast<std::uint16_t>(size < kCpfItemDataMax ? size : kCpfItemDataMax);
  std::memset(body, 0, 16);
  wire::putU16Le(body + 6, 2);        // item count
  wire::putU16Le(body + 12, 0x00B2);  // unconnected data item after the null address
  wire::putU16Le(body + 14, len);
  std::memcpy(body + 16, data, len);
  const EncapHeader hdr{0x006F, static_cast<std::uint16_t>(16 + len), 1, 0, {}, 0};
  const PeerContext tcp{kTransportTcp, kFakeDescriptor, 0, 0};
  eips_cpf_process(&hdr, body, &tcp);
  eips_tcpip_applyPending();
}

// The CIP request as the Connection Manager hands an embedded one over.
void fuzzEmbeddedRequest(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return;
  }
  static CipRequest req;
  static CipResponse rsp;
  req.service = data[0];
  const std::size_t pathBytes =
      std::size_t{2} * data[1] < size - 2 ? std::size_t{2} * data[1] : (size - 2) & ~1U;
  req.pathSize = static_cast<std::uint8_t>(pathBytes / 2);
  std::memcpy(req.path, data + 2, pathBytes);
  const std::size_t rest = size - 2 - pathBytes;
  req.dataLength =
      static_cast<std::uint16_t>(rest < kCipRequestDataMax ? rest : kCipRequestDataMax);
  std::memcpy(req.data, data + 2 + pathBytes, req.dataLength);
  rsp = CipResponse{};
  rsp.service = req.service;
  dispatchEmbeddedRequest(&req, &rsp);
  if (rsp.dataLength > kCipReplyDataMax) {
    __builtin_trap();  // a handler wrote past the reply record
  }
  eips_tcpip_applyPending();
}

// The File object as a run of requests to it: each pair of bytes picks a service (and class or
// instance level) and gives its one data byte, so an upload goes on long enough to reach its
// later packets, repeats and aborts; two more bits add a trailing data byte or leave it out.
void fuzzFileObject(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint8_t kServices[] = {0x4B, 0x4F, 0x4F, 0x4F, 0x0E, 0x0E, 0x01, 0x4F};
  constexpr std::size_t kMaxRequests = 300;
  for (std::size_t i = 0; i + 1 < size && i / 2 < kMaxRequests; i += 2) {
    const std::uint8_t pick = data[i];
    const std::uint8_t value = data[i + 1];
    const std::uint8_t instance =
        (pick & 0x08) != 0 ? 0 : static_cast<std::uint8_t>(kFileEdsInstance);
    const std::uint8_t request[] = {
        kServices[pick & 0x07], 3, 0x20, 0x37, 0x24, instance, 0x30, value, value, value};
    const std::size_t dataBytes = (pick & 0x10) != 0 ? 2 : ((pick & 0x20) != 0 ? 0 : 1);
    fuzzRoutedRequest(request, 8 + dataBytes);
  }
}
// The platform library's network state, kept in memory; the setters check what they are given.
unsigned char g_address[4] = {192, 168, 1, 10};
int g_defaultRoutes = 1;

}  // namespace

// The platform library's diagnostics and SMS functions, kept in memory: a fuzz run writes no
// journal. They touch every byte of the records they are given, so a short record is caught.
extern "C" {
int eipGetDiagnostic(unsigned char* record) {
  std::memset(record, 0x5A, kDiagRecordSize);
  return 0;
}
int eipReadSms(unsigned char* record, int /*mode*/) {
  std::memset(record, 0x5A, kSmsRecordSize);
  return 0;
}
int eipSendSms(const unsigned char* request) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < kSmsRequestSize; ++i) {
    sum += request[i];
  }
  return sum == 0xFFFFFFFF ? -1 : 0;
}
int eipResetDiagnostic(void) {
  return 0;
}
int eipClearSms(void) {
  return 0;
}
int eipRebootModule(void) {
  return 0;
}
int eipSetTunnelInhibit(void) {
  return 0;
}
int getIPAddress(const char*, unsigned char addr[4]) {
  std::memcpy(addr, g_address, 4);
  return 0;
}
int getNetworkMask(const char*, unsigned char mask[4]) {
  std::memset(mask, 0xFF, 3);
  mask[3] = 0;
  return 0;
}
int getDefaultGateway(const char*, unsigned char gateway[4]) {
  return g_defaultRoutes > 0 ? (std::memcpy(gateway, g_address, 4), 0) : -1;
}
int getNameServers(char* first, char* second) {
  std::strcpy(first, "192.168.1.2");
  std::memset(second, 'x', VUVIVI_NAME_SERVER_SIZE);  // unterminated: must not be read past
  return 2;
}
int setNameServers(const char* first, const char* second) {
  return std::strlen(first) + std::strlen(second) > 30 ? -1 : 0;
}
int getifconfig(const char*, uint32_t* speed, uint32_t* fullDuplex, uint32_t* autoNegDone) {
  *speed = 100;
  *fullDuplex = 1;
  *autoNegDone = 0;
  return 0;
}
int getifinfo(const char*, unsigned char* record) {
  std::memset(record, 0x5A, VUVIVI_IFINFO_RECORD_SIZE);
  return 0;
}
int getMACAddress(const char*, unsigned char mac[6]) {
  std::memset(mac, 0x5A, 6);
  return 0;
}
int setIPAddress(const char*, const unsigned char addr[4]) {
  std::memcpy(g_address, addr, 4);
  return 0;
}
int setNetworkMask(const char*, const unsigned char mask[4]) {
  return mask[0] == 0 ? -1 : 0;
}
int addDefaultGateway(const char*, const unsigned char gateway[4]) {
  g_defaultRoutes = gateway[3] != 0 ? 1 : 0;
  return 0;
}
int removeDefaultGateway(const char*) {
  return g_defaultRoutes > 0 ? (--g_defaultRoutes, 0) : 1;
}
int addBroadcastRoute(const char*) {
  return 0;
}
}

// The host name calls: reads see a fixed name, writes are checked and dropped.
int eips_sys_gethostname(char* name, std::size_t cap) {
  std::strncpy(name, "fuzz-host", cap);
  return 0;
}
int eips_sys_sethostname(const char* name, std::size_t length) {
  return length > 64 || (length > 0 && name[length - 1] == '\xFF') ? -1 : 0;
}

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
  fuzzRoutedRequest(data, size);
  fuzzEmbeddedRequest(data, size);
  fuzzFileObject(data, size);
  return 0;
}
