// What the TCP/IP Interface, Ethernet Link and Port objects share: their class stores and
// the helpers of their replies. Each object's file uses these and none of the others'.
#include "objects/network.hpp"

#include <cstdio>

#include "gateway/vuvivi.h"
#include "runtime/hooks.hpp"
#include "runtime/router.hpp"
#include "runtime/sockets.hpp"

extern "C" {
TcpIpStore eips_TcpObj;
EthernetLinkStore eips_EnetObj;
PortStore eips_PortObj;
}

void eips_tcpip_init() {
  eips_TcpObj = TcpIpStore{2};
}

void eips_enet_init() {
  eips_EnetObj = EthernetLinkStore{2, 1, 1};
}

void eips_port_init() {
  eips_PortObj = PortStore{1, 1, 1, 1};
}

namespace netobj {

std::uint32_t readAddress(int (*get)(const char*, unsigned char*)) {
  unsigned char a[4] = {};
  if (get(g_ENET_Name, a) != 0) {
    return 0;
  }
  return static_cast<std::uint32_t>(a[0]) << 24 | static_cast<std::uint32_t>(a[1]) << 16 |
         static_cast<std::uint32_t>(a[2]) << 8 | a[3];
}

void octets(std::uint32_t addr, int out[4]) {
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<int>((addr >> (24 - 8 * i)) & 0xFF);
  }
}

bool readOnly(const CipRequest* req, CipResponse* rsp) {
  if (req->service == kSvcGetAttributeSingle) {
    return true;
  }
  eips_setReplyError(
      rsp,
      req->service == kSvcSetAttributeSingle ? kCipAttributeNotSettable : kCipServiceNotSupported,
      0, 0);
  return false;
}

std::uint32_t currentAddress() {
  return readAddress(getIPAddress);
}

void putLinkPath(CipResponse* rsp, std::uint8_t classId) {
  const std::uint8_t path[4] = {kSegClass8, classId, kSegInstance8, 0x01};
  eips_replyPutU16(rsp, 2);
  eips_replyPutBytes(rsp, path, sizeof path);
}

}  // namespace netobj
