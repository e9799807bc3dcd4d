// Ethernet Link object (class 0xF6): link speed and flags, the MAC address and the interface
// counters of the served interface, read from the platform library on every request.
#include <algorithm>

#include "gateway/vuvivi.h"
#include "objects/network.hpp"
#include "runtime/router.hpp"
#include "runtime/sockets.hpp"
#include "runtime/wire.hpp"

namespace {

using namespace netobj;

constexpr std::uint32_t kFlagLinkActive = 0x01;
constexpr std::uint32_t kFlagFullDuplex = 0x02;
constexpr std::uint32_t kFlagNegotiationDone = 0x0C;  // status "negotiated" in bits 2-3
constexpr std::uint16_t kMediaCounters = 12;

struct Link {
  std::uint32_t speed = 0;
  std::uint32_t fullDuplex = 0;
  std::uint32_t autoNegDone = 0;
};

Link readLink() {
  Link link;
  if (getifconfig(g_ENET_Name, &link.speed, &link.fullDuplex, &link.autoNegDone) != 0) {
    link = Link{};
  }
  return link;
}

std::uint32_t flags(const Link& link) {
  return kFlagLinkActive | (link.fullDuplex != 0 ? kFlagFullDuplex : 0) |
         (link.autoNegDone != 0 ? kFlagNegotiationDone : 0);
}

void putPhysicalAddress(CipResponse* rsp) {
  unsigned char mac[6] = {};
  if (getMACAddress(g_ENET_Name, mac) != 0) {
    std::fill(mac, mac + 6, 0);
  }
  // The library gives the last octet first.
  const std::uint8_t wireOrder[6] = {mac[5], mac[4], mac[3], mac[2], mac[1], mac[0]};
  eips_replyPutBytes(rsp, wireOrder, sizeof wireOrder);
}

// Counter record offsets in interface-counter order; -1 for counters the device does not keep.
constexpr int kCounterOffsets[11] = {32, 40, -1, 48, 56, -1, 64, 72, -1, 80, 88};

void putCounters(CipResponse* rsp) {
  unsigned char record[VUVIVI_IFINFO_RECORD_SIZE] = {};
  if (getifinfo(g_ENET_Name, record) != 0) {
    std::fill(record, record + sizeof record, 0);
  }
  for (const int offset : kCounterOffsets) {
    eips_replyPutU32(rsp, offset < 0 ? 0 : wire::getU32Le(record + offset));
  }
}

}  // namespace

void netobj::putAllEthernetLink(CipResponse* rsp) {
  const Link link = readLink();
  eips_replyPutU32(rsp, link.speed);
  eips_replyPutU32(rsp, flags(link));
  putPhysicalAddress(rsp);
  putCounters(rsp);
  for (std::uint16_t i = 0; i < kMediaCounters; ++i) {
    eips_replyPutU32(rsp, 0);
  }
  eips_replyPutU16(rsp, 0);  // Interface Control: control bits
  eips_replyPutU16(rsp, 0);  // and forced speed
}

void eips_enet_getAttributesAll(CpfContext* ctx, std::uint16_t /*row*/) {
  putAllEthernetLink(ctx->response);
}

void eips_enet_speed(const CipRequest* req, CipResponse* rsp) {
  if (readOnly(req, rsp)) {
    eips_replyPutU32(rsp, readLink().speed);
  }
}

void eips_enet_flags(const CipRequest* req, CipResponse* rsp) {
  if (readOnly(req, rsp)) {
    eips_replyPutU32(rsp, flags(readLink()));
  }
}

void eips_enet_physicalAddress(const CipRequest* req, CipResponse* rsp) {
  if (readOnly(req, rsp)) {
    putPhysicalAddress(rsp);
  }
}

void eips_enet_counters(const CipRequest* req, CipResponse* rsp) {
  if (readOnly(req, rsp)) {
    putCounters(rsp);
  }
}
