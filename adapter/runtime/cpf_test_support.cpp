#include "runtime/cpf_test_support.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include <gtest/gtest.h>

#include "runtime/connmgr.hpp"
#include "runtime/cpf.hpp"
#include "runtime/device_identity.hpp"
#include "runtime/io.hpp"
#include "runtime/timers.hpp"

// The entry's globals.
extern "C" {
AdapterIdentity g_IDObj;
std::remove_cv_t<decltype(g_ProductNameLen)> g_ProductNameLen;
std::uint8_t resetState;
std::uint32_t resetModuleFlag;
std::uint8_t connectionTimedOut;
}

namespace cpftest {

Capture g_capture;

namespace {

EncapSession g_sessions[kFakeSessions];

std::uint16_t u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(u16(p)) | static_cast<std::uint32_t>(u16(p + 2)) << 16;
}
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

void resetAdapter(const AdapterConfigBlock* io) {
  g_capture = Capture{};
  g_IDObj = AdapterIdentity{kVendor, 12, 1017, 2, 10, kSerial, {}};
  std::memcpy(g_IDObj.productName, kProductName.data(), kProductName.size());
  g_ProductNameLen = static_cast<decltype(g_ProductNameLen)>(kProductName.size());
  resetState = 2;
  resetModuleFlag = 0;
  connectionTimedOut = 0;
  for (int i = 0; i < kFakeSessions; ++i) {
    g_sessions[i] = EncapSession{kSession + i, kFd + i, {nullptr, nullptr}, 0, 1};
  }
  eips_timer_init();
  AdapterConfig = io != nullptr ? *io : AdapterConfigBlock{};
  eips_asm_areasInit();
  eips_class3_init();
  eips_cpf_init();
  eips_objects_init();
  eips_io_init();
}

EncapSession& fakeSession(int index) {
  return g_sessions[index];
}

Bytes cip(std::uint8_t service, const Bytes& path, const Bytes& data) {
  // Sized once and filled in place: GCC 12 at -O2 misreads an insert of an empty range at the
  // end of a vector as a copy out of bounds (-Warray-bounds).
  Bytes b(2 + path.size() + data.size());
  b[0] = service;
  b[1] = static_cast<std::uint8_t>(path.size() / 2);
  std::copy(data.begin(), data.end(), std::copy(path.begin(), path.end(), b.begin() + 2));
  return b;
}

Bytes cpfBody(const std::vector<Item>& items, std::uint16_t timeout) {
  Bytes b{0, 0, 0, 0};
  put16(b, timeout);
  put16(b, static_cast<std::uint16_t>(items.size()));
  for (const Item& item : items) {
    put16(b, item.type);
    put16(b, static_cast<std::uint16_t>(item.data.size()));
    b.insert(b.end(), item.data.begin(), item.data.end());
  }
  return b;
}

Bytes rrBody(const Bytes& cipMessage) {
  return cpfBody({{0x0000, {}}, {0x00B2, cipMessage}});
}

void run(std::uint16_t command, const Bytes& body, std::uint32_t session) {
  EncapHeader hdr{
      command, static_cast<std::uint16_t>(body.size()), session, 0, {1, 2, 3, 4, 5, 6, 7, 8},
      0xA5A5};
  const PeerContext peer{kTransportTcp, kFd, 0, 0};
  eips_cpf_process(&hdr, body.data(), &peer);
}

SentMessage lastSent() {
  SentMessage m;
  const Bytes& b = g_capture.sent;
  if (b.size() < 32) {
    ADD_FAILURE() << "reply of " << b.size() << " bytes";
    return m;
  }
  m.command = u16(&b[0]);
  EXPECT_EQ(u16(&b[2]), b.size() - 24) << "encapsulation length";
  m.session = u32(&b[4]);
  m.status = u32(&b[8]);
  EXPECT_EQ(Bytes(b.begin() + 12, b.begin() + 20), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(u32(&b[20]), 0xA5A5u) << "options";
  m.interfaceHandle = u32(&b[24]);
  m.timeout = u16(&b[28]);
  const std::uint16_t count = u16(&b[30]);
  std::size_t pos = 32;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (b.size() - pos < 4 || b.size() - pos - 4 < u16(&b[pos + 2])) {
      ADD_FAILURE() << "item " << i << " runs past the reply";
      return m;
    }
    const std::uint16_t len = u16(&b[pos + 2]);
    m.items.push_back({u16(&b[pos]), Bytes(b.begin() + pos + 4, b.begin() + pos + 4 + len)});
    pos += 4 + len;
  }
  EXPECT_EQ(pos, b.size()) << "bytes after the last item";
  return m;
}

CipReply decodeCipReply(const Bytes& item) {
  CipReply r;
  if (item.size() < 4 || item.size() < 4u + 2u * item[3]) {
    ADD_FAILURE() << "CIP reply of " << item.size() << " bytes";
    return r;
  }
  r.service = item[0];
  EXPECT_EQ(item[1], 0);
  r.status = item[2];
  for (std::uint8_t i = 0; i < item[3]; ++i) {
    r.additional.push_back(u16(&item[4 + 2 * i]));
  }
  r.data.assign(item.begin() + 4 + 2 * item[3], item.end());
  return r;
}

CipReply request(const Bytes& cipMessage) {
  const int before = g_capture.sends;
  run(0x006F, rrBody(cipMessage));
  EXPECT_EQ(g_capture.sends, before + 1);
  EXPECT_EQ(g_capture.errors, 0);
  const SentMessage m = lastSent();
  if (m.items.size() < 2) {
    ADD_FAILURE() << "reply with " << m.items.size() << " items";
    return {};
  }
  return decodeCipReply(m.items[1].data);
}

CipReply embedded(const Bytes& cipMessage) {
  CipRequest req{};
  CipResponse rsp{};
  const std::size_t pathBytes = cipMessage.size() >= 2 ? 2U * cipMessage[1] : 0;
  if (cipMessage.size() < 2 + pathBytes || cipMessage.size() - 2 - pathBytes > kCipRequestDataMax) {
    ADD_FAILURE() << "malformed test request";
    return {};
  }
  req.service = cipMessage[0];
  req.pathSize = cipMessage[1];
  std::memcpy(req.path, cipMessage.data() + 2, pathBytes);
  req.dataLength = static_cast<std::uint16_t>(cipMessage.size() - 2 - pathBytes);
  std::memcpy(req.data, cipMessage.data() + 2 + pathBytes, req.dataLength);
  rsp.service = req.service;
  dispatchEmbeddedRequest(&req, &rsp);
  EXPECT_LE(rsp.dataLength, kCipReplyDataMax);
  CipReply r;
  r.service = rsp.service;
  r.status = rsp.generalStatus;
  for (std::uint8_t i = 0; i < rsp.additionalSize && i < kCipAdditionalMax; ++i) {
    r.additional.push_back(rsp.additionalStatus[i]);
  }
  r.data.assign(rsp.data, rsp.data + rsp.dataLength);
  return r;
}

Bytes ForwardOpenFields::data() const {
  Bytes d{0x0A, 0x0E};
  appendU32(d, 0);
  appendU32(d, t2oId);
  appendU16(d, serial);
  appendU16(d, vendor);
  appendU32(d, originatorSerial);
  d.insert(d.end(), {multiplier, 0, 0, 0});
  appendU32(d, o2tRpi);
  appendU16(d, o2tParams);
  appendU32(d, t2oRpi);
  appendU16(d, t2oParams);
  d.push_back(transport);
  d.push_back(static_cast<std::uint8_t>(static_cast<int>(path.size() / 2) + pathSizeDelta));
  d.insert(d.end(), path.begin(), path.end());
  return d;
}

}  // namespace cpftest

// The send layer and the session table.
int local_sendTcp(std::int32_t fd, const std::uint8_t* data, std::uint32_t len) {
  ++cpftest::g_capture.sends;
  cpftest::g_capture.sendFd = fd;
  cpftest::g_capture.sent.assign(data, data + len);
  return static_cast<int>(len);
}

void eips_encap_sendError(const EncapHeader*, const PeerContext*, std::uint32_t status) {
  ++cpftest::g_capture.errors;
  cpftest::g_capture.errorStatus = status;
}

EncapSession* eips_session_findByHandle(std::uint32_t handle) {
  for (EncapSession& s : cpftest::g_sessions) {
    if (handle != 0 && s.handle == handle) {
      return &s;
    }
  }
  return nullptr;
}

void local_closeAfterPass(std::int32_t) {
  ++cpftest::g_capture.sessionCloses;
}

std::uint32_t local_localAddress() {
  return cpftest::kLocalAddr;
}

std::uint32_t local_peerAddress(std::int32_t) {
  return cpftest::kPeerAddr;
}

std::int16_t local_sendIoUdp(std::uint32_t addrHost, const std::uint8_t* data, std::uint32_t len,
                             std::uint8_t dscp) {
  cpftest::g_capture.ioSent.push_back({addrHost, cpftest::Bytes(data, data + len), dscp});
  return static_cast<std::int16_t>(len);
}

void eips_session_reloadTimer(EncapSession*) {
  ++cpftest::g_capture.reloads;
}
