#include "runtime/encap.hpp"

#include <cstdint>
#include <cstring>

#include "runtime/cpf.hpp"
#include "runtime/device_identity.hpp"
#include "runtime/hooks.hpp"
#include "runtime/log.hpp"
#include "runtime/sockets.hpp"
#include "runtime/timers.hpp"
#include "runtime/wire.hpp"

EncapSession EIP_Sessions[kMaxSessions];

namespace {

// A longer message would not fit the 16-bit total of header and data.
constexpr std::uint32_t kMaxEncapLength = 65511;
constexpr std::uint32_t kMaxNameLen = sizeof(AdapterIdentity::productName);

std::uint32_t nextSessionHandle = 1;
// Large enough for the longest reply built here (ListIdentity with a 32-byte name).
std::uint8_t reply[kEncapHeaderSize + 40 + kMaxNameLen];

EncapHeader parseHeader(const std::uint8_t* p) {
  EncapHeader h{};
  h.command = wire::getU16Le(p);
  h.length = wire::getU16Le(p + 2);
  h.sessionHandle = wire::getU32Le(p + 4);
  h.status = wire::getU32Le(p + 8);
  std::memcpy(h.senderContext, p + 12, sizeof h.senderContext);
  h.options = wire::getU32Le(p + 20);
  return h;
}

// The reply header: the request's context and options, with the given fields.
void putHeader(std::uint8_t* p, const EncapHeader* req, std::uint16_t length, std::uint32_t session,
               std::uint32_t status) {
  wire::putU16Le(p, req->command);
  wire::putU16Le(p + 2, length);
  wire::putU32Le(p + 4, session);
  wire::putU32Le(p + 8, status);
  std::memcpy(p + 12, req->senderContext, sizeof req->senderContext);
  wire::putU32Le(p + 20, req->options);
}

void sendReply(const PeerContext* peer, const std::uint8_t* data, std::uint32_t len) {
  if (peer->transport == kTransportTcp) {
    local_sendTcp(peer->fd, data, len);
  } else {
    local_sendUdp(peer->peerAddr, peer->peerPort, data, len);
  }
}

void resetSession(EncapSession& s) {
  s.handle = 0;
  s.fd = -1;
  s.class3[0] = nullptr;
  s.class3[1] = nullptr;
  s.refCount = 1;
}

// Why the session that ends next ends, for its log line.
const char* g_endReason = nullptr;

void sessionTimeout(std::uint16_t, std::uint32_t arg, EipsTimer*) {
  if (arg < static_cast<std::uint32_t>(kMaxSessions)) {
    g_endReason = "timed out (30 s without a request)";
    eips_session_release(&EIP_Sessions[arg]);
    g_endReason = nullptr;
  }
}

void listServices(const EncapHeader* h, const PeerContext* peer) {
  constexpr std::uint16_t kLength = 26;
  std::uint8_t* p = reply;
  putHeader(p, h, kLength, h->sessionHandle, 0);
  p += kEncapHeaderSize;
  wire::putU16Le(p, 1);  // item count
  wire::putU16Le(p + 2, kItemListServices);
  wire::putU16Le(p + 4, 20);
  wire::putU16Le(p + 6, 1);       // protocol version
  wire::putU16Le(p + 8, 0x0120);  // CIP over TCP, class 0/1 over UDP
  std::memcpy(p + 10, "Communications \0", 16);
  sendReply(peer, reply, kEncapHeaderSize + kLength);
}

void listIdentity(const EncapHeader* h, const PeerContext* peer) {
  const std::uint32_t nameLen = eips_productNameLength();
  const auto length = static_cast<std::uint16_t>(nameLen + 40);
  std::uint8_t* p = reply;
  putHeader(p, h, length, h->sessionHandle, 0);
  p += kEncapHeaderSize;
  wire::putU16Le(p, 1);  // item count
  wire::putU16Le(p + 2, kItemListIdentity);
  wire::putU16Le(p + 4, static_cast<std::uint16_t>(nameLen + 34));
  wire::putU16Le(p + 6, 1);  // protocol version
  // The socket address is big-endian, as in a sockaddr.
  wire::putU16Be(p + 8, 2);
  wire::putU16Be(p + 10, kEncapPort);
  wire::putU32Be(p + 12, local_localAddress());
  std::memset(p + 16, 0, 8);
  wire::putU16Le(p + 24, g_IDObj.vendorId);
  wire::putU16Le(p + 26, g_IDObj.deviceType);
  wire::putU16Le(p + 28, g_IDObj.productCode);
  p[30] = g_IDObj.majorRevision;
  p[31] = g_IDObj.minorRevision;
  wire::putU16Le(p + 32, eips_identity_status());
  wire::putU32Le(p + 34, g_IDObj.serialNumber);
  p[38] = static_cast<std::uint8_t>(nameLen);
  std::memcpy(p + 39, g_IDObj.productName, nameLen);
  p[39 + nameLen] = 0xFF;  // state
  sendReply(peer, reply, kEncapHeaderSize + length);
}

void listInterfaces(const EncapHeader* h, const PeerContext* peer) {
  putHeader(reply, h, 2, h->sessionHandle, 0);
  wire::putU16Le(reply + kEncapHeaderSize, 0);
  sendReply(peer, reply, kEncapHeaderSize + 2);
}

void registerSession(const EncapHeader* h, const std::uint8_t* data, const PeerContext* peer) {
  if (h->length != 4) {
    eips_encap_sendError(h, peer, kEncapStatusBadLength);
    return;
  }
  if (h->options != 0) {
    return;
  }
  if (wire::getU16Le(data) != 1 || wire::getU16Le(data + 2) != 0) {
    eips_encap_sendError(h, peer, kEncapStatusBadVersion);
    return;
  }
  if (eips_session_findByFd(peer->fd) >= 0) {
    eips_encap_sendError(h, peer, kEncapStatusNoResources);
    return;
  }
  for (EncapSession& s : EIP_Sessions) {
    if (s.handle != 0) {
      continue;
    }
    s.handle = nextSessionHandle++;
    if (nextSessionHandle == 0) {
      nextSessionHandle = 1;  // 0 means "no session"
    }
    s.fd = peer->fd;
    s.refCount = 1;
    eips_timer_start(s.timer, kSessionTimeoutUs);
    eips_log(LOG_INFO, "Session %u registered by %s", s.handle, eips_peerText(peer->fd));
    putHeader(reply, h, 4, s.handle, 0);
    std::memcpy(reply + kEncapHeaderSize, data, 4);
    sendReply(peer, reply, kEncapHeaderSize + 4);
    return;
  }
  eips_encap_sendError(h, peer, kEncapStatusNoResources);
}

// Whether the header names the session registered on the connection the message came on:
// another connection's handle must never reach the layers that trust it.
bool ownSession(const EncapHeader* h, const PeerContext* peer) {
  const int index = eips_session_findByFd(peer->fd);
  return index >= 0 && EIP_Sessions[index].handle == h->sessionHandle;
}

void sendData(const EncapHeader* h, const std::uint8_t* data, const PeerContext* peer) {
  if (h->command == kEncapSendUnitData && h->length <= 5) {
    eips_encap_sendError(h, peer, kEncapStatusBadLength);
    return;
  }
  if (!ownSession(h, peer)) {
    eips_encap_sendError(h, peer, kEncapStatusNoSession);
    return;
  }
  if (h->length < 4) {
    eips_encap_sendError(h, peer, kEncapStatusBadLength);  // no interface handle
    return;
  }
  if (wire::getU32Le(data) != 0) {
    eips_encap_sendError(h, peer, kEncapStatusBadData);
    return;
  }
  eips_cpf_process(h, data, peer);
}

void dispatch(const EncapHeader* h, const std::uint8_t* data, const PeerContext* peer) {
  const bool tcp = peer->transport == kTransportTcp;
  switch (h->command) {
  case kEncapNop:
    if (!tcp) {
      eips_encap_sendError(h, peer, kEncapStatusUnsupported);
    }
    return;
  case kEncapListServices:
  case kEncapListIdentity:
  case kEncapListInterfaces:
    if (h->length != 0) {
      eips_encap_sendError(h, peer, kEncapStatusBadLength);
    } else if (h->command == kEncapListServices) {
      listServices(h, peer);
    } else if (h->command == kEncapListIdentity) {
      listIdentity(h, peer);
    } else {
      listInterfaces(h, peer);
    }
    return;
  case kEncapRegisterSession:
  case kEncapUnRegisterSession:
  case kEncapSendRRData:
  case kEncapSendUnitData:
    if (!tcp) {
      eips_encap_sendError(h, peer, kEncapStatusUnsupported);
    } else if (h->command == kEncapRegisterSession) {
      registerSession(h, data, peer);
    } else if (h->command == kEncapUnRegisterSession) {
      if (ownSession(h, peer)) {
        g_endReason = "unregistered";
        local_closeSocket(peer->fd);
        g_endReason = nullptr;
      } else if (eips_session_findByFd(peer->fd) >= 0) {
        eips_encap_sendError(h, peer, kEncapStatusNoSession);
      }
    } else {
      sendData(h, data, peer);
    }
    return;
  default: eips_encap_sendError(h, peer, kEncapStatusUnsupported); return;
  }
}

}  // namespace

std::uint32_t eips_encap_process(const PeerContext* peer, std::uint8_t* buf, std::uint32_t len) {
  const bool tcp = peer->transport == kTransportTcp;
  std::uint32_t at = 0;
  while (len - at >= kEncapHeaderSize) {
    std::uint8_t* msg = buf + at;
    const std::uint32_t avail = len - at;
    const EncapHeader h = parseHeader(msg);
    const std::uint32_t total = kEncapHeaderSize + h.length;
    const bool oversize = h.length > kMaxEncapLength;

    if (total > avail || (oversize && tcp)) {
      if (!tcp) {
        return 0;
      }
      if (h.command == kEncapNop || oversize) {
        if (total <= avail) {
          at += total;
          continue;
        }
        // Swallowed as it arrives: only the header stays, counting the bytes still to come.
        // An over-long message becomes a NOP so that its tail is swallowed the same way.
        std::memmove(buf, msg, kEncapHeaderSize);
        wire::putU16Le(buf, kEncapNop);
        wire::putU16Le(buf + 2, static_cast<std::uint16_t>(total - avail));
        return kEncapHeaderSize;
      }
      break;  // completed by later receives
    }
    if (!tcp && avail != total) {
      return 0;
    }
    if (h.status == 0) {
      dispatch(&h, msg + kEncapHeaderSize, peer);
      if (tcp && !local_isOpen(peer->fd)) {
        return 0;  // the connection ended with this message; its buffer is gone
      }
    }
    at += total;
    if (!tcp) {
      return 0;
    }
  }
  if (!tcp) {
    return 0;
  }
  const std::uint32_t left = len - at;
  std::memmove(buf, buf + at, left);
  return left;
}

bool eips_encap_fits(const std::uint8_t* buf, std::uint32_t len, std::uint32_t capacity) {
  if (len < kEncapHeaderSize) {
    return true;
  }
  const std::uint16_t command = wire::getU16Le(buf);
  const std::uint32_t length = wire::getU16Le(buf + 2);
  // A NOP or an over-long message is swallowed as it arrives and never needs the room.
  if (command == kEncapNop || length > kMaxEncapLength) {
    return true;
  }
  return kEncapHeaderSize + length <= capacity;
}

void eips_encap_sendError(const EncapHeader* hdr, const PeerContext* peer, std::uint32_t status) {
  std::uint8_t bare[kEncapHeaderSize];
  putHeader(bare, hdr, 0, hdr->sessionHandle, status);
  sendReply(peer, bare, sizeof bare);
}

void eips_session_init() {
  nextSessionHandle = 1;
  for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(kMaxSessions); ++i) {
    resetSession(EIP_Sessions[i]);
    EIP_Sessions[i].timer = eips_timer_create(kSessionTimeoutUs, sessionTimeout, i);
  }
}

int eips_session_findByFd(std::int32_t fd) {
  if (fd < 0) {
    return -1;
  }
  for (int i = 0; i < kMaxSessions; ++i) {
    if (EIP_Sessions[i].handle != 0 && EIP_Sessions[i].fd == fd) {
      return i;
    }
  }
  return -1;
}

EncapSession* eips_session_findByHandle(std::uint32_t handle) {
  if (handle == 0) {
    return nullptr;
  }
  for (EncapSession& s : EIP_Sessions) {
    if (s.handle == handle) {
      return &s;
    }
  }
  return nullptr;
}

void eips_session_reloadTimer(EncapSession* session) {
  if (session == nullptr || session->handle == 0) {
    return;
  }
  if (eips_timer_isExpired(session->timer) && session->refCount > 0) {
    // The timer fired while connections held the session: traffic takes the session's own
    // reference back, so that closing the last connection does not end a session in use.
    if (eips_session_addRef(session)) {
      eips_timer_start(session->timer, kSessionTimeoutUs);
    }
    return;
  }
  eips_timer_reloadIfRunning(session->timer);
}

void eips_session_close(std::int32_t fd) {
  const int index = eips_session_findByFd(fd);
  if (index < 0) {
    return;
  }
  EncapSession& s = EIP_Sessions[index];
  eips_log(LOG_INFO, "Session %u of %s %s", s.handle, eips_peerText(fd),
           g_endReason != nullptr ? g_endReason : "ended: its TCP connection closed");
  eips_timer_stop(s.timer);
  for (ConnectionRecord*& record : s.class3) {
    if (record != nullptr) {
      eips_class3_close(record);
      record = nullptr;
    }
  }
  resetSession(s);
}
