// TCP/IP Interface object (class 0xF5): the served interface's addresses and host name, read
// from the platform library on every request, and the writes that change them on the device.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gateway/vuvivi.h"
#include "objects/network.hpp"
#include "runtime/device_identity.hpp"
#include "runtime/device_path.hpp"
#include "runtime/hooks.hpp"
#include "runtime/log.hpp"
#include "runtime/router.hpp"
#include "runtime/sockets.hpp"
#include "runtime/wire.hpp"

namespace {

using namespace netobj;

constexpr std::uint32_t kStatusConfigured = 1;
constexpr std::uint32_t kCapability = 0x30;         // DHCP-capable bits as the device reports them
constexpr std::uint16_t kInterfaceConfigSize = 22;  // five addresses and the domain length
constexpr std::uint16_t kInterfaceConfigLimit = 71;
constexpr std::uint16_t kHostNameLimit = 67;
constexpr std::size_t kHostNameMax = 64;
constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr int kOctetOutOfRange = 0x30;
constexpr int kLibraryCallFailed = 0x31;
// A library whose removeDefaultGateway never reports "none left" must not hold the loop forever.
constexpr int kMaxRouteRemovals = 64;

InterfaceConfig g_pending;
bool g_pendingSet = false;

bool usable(const InterfaceConfig& config) {
  return eips_addressUsable(config.ip) && eips_addressUsable(config.gateway) &&
         eips_addressUsable(config.nameServer) && eips_addressUsable(config.nameServer2);
}

std::uint32_t parseNameServer(const char* text) {
  in_addr a{};
  return inet_pton(AF_INET, text, &a) == 1 ? ntohl(a.s_addr) : 0;
}

void putInterfaceAddresses(CipResponse* rsp) {
  eips_replyPutU32(rsp, currentAddress());
  eips_replyPutU32(rsp, readAddress(getNetworkMask));
  eips_replyPutU32(rsp, readAddress(getDefaultGateway));
  char first[VUVIVI_NAME_SERVER_SIZE] = {};
  char second[VUVIVI_NAME_SERVER_SIZE] = {};
  const int count = getNameServers(first, second);
  first[sizeof first - 1] = '\0';
  second[sizeof second - 1] = '\0';
  eips_replyPutU32(rsp, count >= 1 ? parseNameServer(first) : 0);
  eips_replyPutU32(rsp, count >= 2 ? parseNameServer(second) : 0);
}

// Length, characters and a pad byte when the length is odd.
void putPaddedString(CipResponse* rsp, const char* text, std::size_t length) {
  const auto n = static_cast<std::uint16_t>(length);
  eips_replyPutU16(rsp, n);
  eips_replyPutBytes(rsp, reinterpret_cast<const std::uint8_t*>(text), n);
  if ((n & 1U) != 0) {
    eips_replyPutU8(rsp, 0);
  }
}

void putHostName(CipResponse* rsp) {
  char name[kHostNameMax + 1] = {};
  // A name too long for the buffer comes back cut (and reported as an error): it is served cut.
  (void)eips_sys_gethostname(name, sizeof name);
  name[kHostNameMax] = '\0';
  putPaddedString(rsp, name, strnlen(name, kHostNameMax));
}

void setInterfaceConfig(const CipRequest* req, CipResponse* rsp) {
  const std::uint16_t len = req->dataLength;
  if (len < kInterfaceConfigSize) {
    eips_setReplyError(rsp, kCipNotEnoughData, 0, 0);
    return;
  }
  if (len >= kInterfaceConfigLimit) {
    eips_setReplyError(rsp, kCipTooMuchData, 0, 0);
    return;
  }
  const std::uint32_t domainLength = wire::getU16Le(req->data + 20);
  if (len < kInterfaceConfigSize + domainLength) {
    eips_setReplyError(rsp, kCipNotEnoughData, 0, 0);
    return;
  }
  if (len > kInterfaceConfigSize + domainLength + (domainLength & 1U)) {
    eips_setReplyError(rsp, kCipTooMuchData, 0, 0);
    return;
  }
  // The domain name is accepted and not used: the device has no resolver domain setting.
  const InterfaceConfig config{wire::getU32Le(req->data), wire::getU32Le(req->data + 4),
                               wire::getU32Le(req->data + 8), wire::getU32Le(req->data + 12),
                               wire::getU32Le(req->data + 16)};
  if (!usable(config)) {
    eips_setReplyError(rsp, kCipInvalidAttributeValue, 0, 0);
    return;
  }
  // Applied after this pass: the reply must leave while the connection's address still exists
  // (the change may remove it). A second write in the same pass replaces the first.
  g_pending = config;
  g_pendingSet = true;
  char text[5][16];
  const std::uint32_t shown[5] = {config.ip, config.mask, config.gateway, config.nameServer,
                                  config.nameServer2};
  for (int i = 0; i < 5; ++i) {
    eips_formatAddress(shown[i], text[i]);
  }
  eips_log(LOG_INFO,
           "Interface configuration written by %s: address %s, mask %s, gateway %s, name "
           "servers %s %s; applied after the reply",
           eips_requestPeer(), text[0], text[1], text[2], text[3], text[4]);
}

bool hostNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A host name as resolvers and peers take it (RFC 1123): labels of 1-63 letters, digits and
// hyphens, none starting or ending with a hyphen, dots between them. Anything else (a NUL, a
// line end, a slash) would be stored in /etc/hostname and the kernel and read back as another
// name. Empty clears the name.
bool validHostName(const char* name, std::size_t length) {
  constexpr std::size_t kMaxLabel = 63;
  if (length == 0) {
    return true;
  }
  std::size_t label = 0;
  for (std::size_t i = 0; i <= length; ++i) {
    if (i == length || name[i] == '.') {
      if (label == 0 || label > kMaxLabel || name[i - 1] == '-') {
        return false;
      }
      label = 0;
    } else if (!hostNameCharacter(name[i]) || (label == 0 && name[i] == '-')) {
      return false;
    } else {
      ++label;
    }
  }
  return true;
}

void setHostName(const CipRequest* req, CipResponse* rsp) {
  const std::uint16_t len = req->dataLength;
  if (len <= 1) {
    eips_setReplyError(rsp, kCipNotEnoughData, 0, 0);
    return;
  }
  if (len >= kHostNameLimit) {
    eips_setReplyError(rsp, kCipTooMuchData, 0, 0);
    return;
  }
  const std::uint32_t n = wire::getU16Le(req->data);
  if (len < n + 2) {
    eips_setReplyError(rsp, kCipNotEnoughData, 0, 0);
    return;
  }
  if (len > n + 2 + (n & 1U)) {
    eips_setReplyError(rsp, kCipTooMuchData, 0, 0);
    return;
  }
  const char* name = reinterpret_cast<const char*>(req->data + 2);
  if (!validHostName(name, n)) {
    eips_setReplyError(rsp, kCipInvalidAttributeValue, 0, 0);
    return;
  }
  const std::uint8_t status = setHostNameFile(static_cast<std::uint16_t>(n), name);
  if (status != 0) {
    eips_setReplyError(rsp, status, 0, 0);
    return;
  }
  // Only names of letters, digits, dots and dashes pass the check above.
  eips_log(LOG_INFO, "Host name \"%.*s\" written by %s", static_cast<int>(n), name,
           eips_requestPeer());
}

void putInterfaceConfig(CipResponse* rsp) {
  putInterfaceAddresses(rsp);
  eips_replyPutU16(rsp, 0);  // empty domain name
}

void putConfigControl(CipResponse* rsp) {
  eips_replyPutU32(rsp, 0);
}

void setConfigControl(const CipRequest* req, CipResponse* rsp) {
  if (req->dataLength < 4) {
    eips_setReplyError(rsp, kCipNotEnoughData, 0, 0);
  } else if (req->dataLength > 4) {
    eips_setReplyError(rsp, kCipTooMuchData, 0, 0);
  } else if (wire::getU32Le(req->data) != 0) {
    // Only "configuration from the stored values" exists on this device.
    eips_setReplyError(rsp, kCipInvalidAttributeValue, 0, 0);
  }
}

enum class Access { kRead, kWrite, kRefused };

// For an attribute that can be read and written: which of the two the request is; any other
// service is refused with 0x08.
Access access(const CipRequest* req, CipResponse* rsp) {
  if (req->service == kSvcGetAttributeSingle) {
    return Access::kRead;
  }
  if (req->service == kSvcSetAttributeSingle) {
    return Access::kWrite;
  }
  eips_setReplyError(rsp, kCipServiceNotSupported, 0, 0);
  return Access::kRefused;
}

void readOrWrite(const CipRequest* req, CipResponse* rsp, void (*read)(CipResponse*),
                 void (*write)(const CipRequest*, CipResponse*)) {
  const Access how = access(req, rsp);
  if (how == Access::kRead) {
    read(rsp);
  } else if (how == Access::kWrite) {
    write(req, rsp);
  }
}

// Four decimal octets 0-255 separated by dots, nothing else.
bool parseDotted(const char* text, int out[4]) {
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (*p < '0' || *p > '9') {
      return false;
    }
    int value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + (*p++ - '0');
      if (++digits > 3) {
        return false;
      }
    }
    if (value > 255 || *p != (i < 3 ? '.' : '\0')) {
      return false;
    }
    out[i] = value;
    if (i < 3) {
      ++p;
    }
  }
  return true;
}

bool present(const char* text) {
  return text != nullptr && text[0] != '\0';
}

bool writeAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

namespace netobj {

void putAllTcpIp(CipResponse* rsp) {
  eips_replyPutU32(rsp, kStatusConfigured);
  eips_replyPutU32(rsp, kCapability);
  eips_replyPutU32(rsp, 0);
  putLinkPath(rsp, kClassEthernetLink);
  putInterfaceAddresses(rsp);
  putPaddedString(rsp, "", 0);  // the domain name is always empty
  putHostName(rsp);
}

}  // namespace netobj

// The status word the entry checks each pass: the interface is always configured (its
// addresses come from the system, never from a pending DHCP or BOOTP request).
std::uint32_t eips_tcpip_status() {
  return kStatusConfigured;
}

void eips_tcpip_getAttributesAll(CpfContext* ctx, std::uint16_t /*row*/) {
  putAllTcpIp(ctx->response);
}

void eips_tcpip_statusAttribute(const CipRequest* req, CipResponse* rsp) {
  if (readOnly(req, rsp)) {
    eips_replyPutU32(rsp, kStatusConfigured);
  }
}

void eips_tcpip_capability(const CipRequest* req, CipResponse* rsp) {
  if (readOnly(req, rsp)) {
    eips_replyPutU32(rsp, kCapability);
  }
}

void eips_tcpip_configControl(const CipRequest* req, CipResponse* rsp) {
  readOrWrite(req, rsp, putConfigControl, setConfigControl);
}

void eips_tcpip_physicalLink(const CipRequest* req, CipResponse* rsp) {
  if (readOnly(req, rsp)) {
    putLinkPath(rsp, kClassEthernetLink);
  }
}

void eips_tcpip_interfaceConfig(const CipRequest* req, CipResponse* rsp) {
  readOrWrite(req, rsp, putInterfaceConfig, setInterfaceConfig);
}

void eips_tcpip_hostName(const CipRequest* req, CipResponse* rsp) {
  readOrWrite(req, rsp, putHostName, setHostName);
}

void eips_tcpip_applyPending() {
  if (g_pendingSet) {
    g_pendingSet = false;
    (void)applyInterfaceConfig(g_pending);
  }
}

bool eips_addressUsable(std::uint32_t addr) {
  const std::uint32_t first = addr >> 24;
  const std::uint32_t last = addr & 0xFF;
  return addr != kLoopback && last != 0 && last != 255 && (first < 224 || first > 239);
}

std::uint8_t applyInterfaceConfig(const InterfaceConfig& config) {
  if (!usable(config)) {
    return kCipInvalidAttributeValue;
  }
  enum { kIp, kMask, kGateway, kNs1, kNs2, kCount };
  const std::uint32_t addresses[kCount] = {config.ip, config.mask, config.gateway,
                                           config.nameServer, config.nameServer2};
  char texts[kCount][16];
  int octetsOf[kCount][4];
  for (int i = 0; i < kCount; ++i) {
    eips_formatAddress(addresses[i], texts[i]);
    octets(addresses[i], octetsOf[i]);
  }
  // Failures from here on are not the client's: the reply is success either way.
  (void)writeWattcpFile(texts[kIp], texts[kMask], texts[kGateway], 1);
  if (setInterfaceAddresses(g_ENET_Name, octetsOf[kIp], octetsOf[kMask], octetsOf[kGateway]) != 0) {
    eips_log(LOG_WARNING, "Interface configuration %s not fully applied: a platform call failed",
             texts[kIp]);
  }
  (void)setNameServers(texts[kNs1], texts[kNs2]);
  resetModuleFlag = 1;
  return 0;
}

int writeWattcpFile(const char* ip, const char* mask, const char* gateway, int interfaces) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) {
    return -1;
  }
  return writeWattcpFileAt(ip, mask, gateway, interfaces, local);
}

int writeWattcpFileAt(const char* ip, const char* mask, const char* gateway, int interfaces,
                      const std::tm& when) {
  // Only one interface's addresses are given: a second one would have nothing to write.
  if (interfaces != 1 || ip == nullptr) {
    return -1;
  }
  int a[4];
  int m[4] = {0, 0, 0, 0};
  int g[4];
  if (!parseDotted(ip, a) || (present(mask) && !parseDotted(mask, m)) ||
      (present(gateway) && !parseDotted(gateway, g))) {
    return -1;
  }
  char text[256];
  int n = std::snprintf(text, sizeof text,
                        "# Automatically generated file\r\n"
                        "# Last Change: %04d.%02d.%02d %02d:%02d\r\n"
                        "my_ip=%d.%d.%d.%d\r\n"
                        "netmask=%d.%d.%d.%d\r\n",
                        when.tm_year + 1900, when.tm_mon + 1, when.tm_mday, when.tm_hour,
                        when.tm_min, a[0], a[1], a[2], a[3], m[0], m[1], m[2], m[3]);
  if (present(gateway)) {
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n),
                       "gateway=%d.%d.%d.%d\r\n", g[0], g[1], g[2], g[3]);
  }
  char path[256];
  if (!eips_devicePath("/tmp/wattcp.cfg", path, sizeof path)) {
    return -1;
  }
  // The file sits in a world-writable directory: never follow a link planted there, and keep
  // it writable by its owner only.
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    return -1;
  }
  bool ok = writeAll(fd, text, static_cast<std::size_t>(n));
  ok = fchmod(fd, 0644) == 0 && ok;
  ok = fsync(fd) == 0 && ok;
  ok = syncfs(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  return ok ? 0 : -1;
}

int setInterfaceAddresses(const char* ifname, const int ip[4], const int mask[4],
                          const int gateway[4]) {
  unsigned char a[4];
  unsigned char m[4];
  unsigned char g[4];
  for (int i = 0; i < 4; ++i) {
    if (ip[i] < 0 || ip[i] > 255 || mask[i] < 0 || mask[i] > 255 || gateway[i] < 0 ||
        gateway[i] > 255) {
      return kOctetOutOfRange;
    }
    a[i] = static_cast<unsigned char>(ip[i]);
    m[i] = static_cast<unsigned char>(mask[i]);
    g[i] = static_cast<unsigned char>(gateway[i]);
  }
  for (int i = 0; i < kMaxRouteRemovals && removeDefaultGateway(ifname) == 0; ++i) {
  }
  bool failed = setIPAddress(ifname, a) != 0;
  failed = setNetworkMask(ifname, m) != 0 || failed;
  failed = addDefaultGateway(ifname, g) != 0 || failed;
  if (std::strcmp(ifname, "eth0") == 0) {
    failed = addBroadcastRoute(ifname) != 0 || failed;
  }
  return failed ? kLibraryCallFailed : 0;
}

std::uint8_t setHostNameFile(std::uint16_t length, const char* name) {
  char path[256];
  if (!eips_devicePath("/etc/hostname", path, sizeof path)) {
    return kCipStoreOperationFailure;
  }
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return kCipStoreOperationFailure;
  }
  const bool written = writeAll(fd, name, length);
  if (close(fd) != 0 || !written) {
    return kCipStoreOperationFailure;
  }
  return eips_sys_sethostname(name, length) == 0 ? 0 : kCipStoreOperationFailure;
}
