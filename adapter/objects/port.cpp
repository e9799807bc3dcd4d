// Port object (class 0xF4): the one EtherNet/IP port and its node address.
#include <cstring>

#include "objects/network.hpp"
#include "runtime/router.hpp"
#include "runtime/sockets.hpp"

namespace {

using namespace netobj;

constexpr char kPortName[] = "EtherNet/IP Port";
constexpr std::uint16_t kInstanceInfoPortType = 4;
constexpr std::uint16_t kInstanceInfoPortNumber = 1;

}  // namespace

void eips_port_instanceInfo(const CipRequest* req, CipResponse* rsp) {
  if (readOnly(req, rsp)) {
    eips_replyPutU16(rsp, 0);  // instance 0: no port
    eips_replyPutU16(rsp, 0);
    eips_replyPutU16(rsp, kInstanceInfoPortType);
    eips_replyPutU16(rsp, kInstanceInfoPortNumber);
  }
}

void eips_port_type(const CipRequest* req, CipResponse* rsp) {
  if (readOnly(req, rsp)) {
    eips_replyPutU16(rsp, 0);
  }
}

void eips_port_number(const CipRequest* req, CipResponse* rsp) {
  if (readOnly(req, rsp)) {
    eips_replyPutU16(rsp, 2);
  }
}

void eips_port_linkObject(const CipRequest* req, CipResponse* rsp) {
  if (readOnly(req, rsp)) {
    putLinkPath(rsp, kClassTcpIp);
  }
}

void eips_port_name(const CipRequest* req, CipResponse* rsp) {
  if (readOnly(req, rsp)) {
    eips_replyPutU8(rsp, sizeof kPortName - 1);
    eips_replyPutBytes(rsp, reinterpret_cast<const std::uint8_t*>(kPortName), sizeof kPortName - 1);
  }
}

void eips_port_nodeAddress(const CipRequest* req, CipResponse* rsp) {
  if (!readOnly(req, rsp)) {
    return;
  }
  char text[22] = {};
  eips_formatAddress(currentAddress(), text);
  const auto n = static_cast<std::uint8_t>(strnlen(text, sizeof text));
  eips_replyPutU8(rsp, kSegPort1Extended);
  eips_replyPutU8(rsp, n);
  eips_replyPutBytes(rsp, reinterpret_cast<const std::uint8_t*>(text), n);
  if ((n & 1U) != 0) {
    eips_replyPutU8(rsp, 0);
  }
}
