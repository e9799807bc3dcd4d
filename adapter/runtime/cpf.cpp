#include "runtime/cpf.hpp"

#include <cstring>

#include "runtime/hooks.hpp"
#include "runtime/io.hpp"
#include "runtime/router.hpp"
#include "runtime/sockets.hpp"
#include "runtime/wire.hpp"

namespace {

constexpr std::uint16_t kCpfHeaderSize = 8;  // interface handle, timeout, item count
constexpr std::uint16_t kItemHeaderSize = 4;

CipRequest g_request;
CipResponse g_response;
std::uint8_t
    g_reply[kEncapHeaderSize + kCpfHeaderSize + kCpfMaxItems * (kItemHeaderSize + kCpfItemDataMax)];

// Reads the CPF header and items into the context. False on any length error.
bool parseItems(CpfContext* ctx, const std::uint8_t* data, std::uint16_t length) {
  if (length < kCpfHeaderSize) {
    return false;
  }
  ctx->interfaceHandle = wire::getU32Le(data);
  ctx->timeout = wire::getU16Le(data + 4);
  ctx->itemCount = wire::getU16Le(data + 6);
  if (ctx->itemCount > kCpfMaxItems) {
    return false;
  }
  std::uint16_t pos = kCpfHeaderSize;
  for (std::uint16_t i = 0; i < ctx->itemCount; ++i) {
    if (length - pos < kItemHeaderSize) {
      return false;
    }
    CpfItem& item = ctx->items[i];
    item.type = wire::getU16Le(data + pos);
    item.length = wire::getU16Le(data + pos + 2);
    pos = static_cast<std::uint16_t>(pos + kItemHeaderSize);
    if (item.length > kCpfItemDataMax || item.length > length - pos) {
      return false;
    }
    std::memcpy(item.data, data + pos, item.length);
    pos = static_cast<std::uint16_t>(pos + item.length);
  }
  ctx->parsePos = pos;
  ctx->parsedBytes = pos;
  return pos == length;
}

void sendReply(const CpfContext* ctx, const EncapHeader* hdr) {
  std::uint8_t* p = g_reply + kEncapHeaderSize;
  wire::putU32Le(p, 0);      // interface handle
  wire::putU16Le(p + 4, 0);  // timeout
  const std::uint16_t count = ctx->itemCount > kCpfMaxItems ? kCpfMaxItems : ctx->itemCount;
  wire::putU16Le(p + 6, count);
  p += kCpfHeaderSize;
  for (std::uint16_t i = 0; i < count; ++i) {
    const CpfItem& item = ctx->items[i];
    const std::uint16_t len = item.length > kCpfItemDataMax ? kCpfItemDataMax : item.length;
    wire::putU16Le(p, item.type);
    wire::putU16Le(p + 2, len);
    std::memcpy(p + kItemHeaderSize, item.data, len);
    p += kItemHeaderSize + len;
  }
  const auto total = static_cast<std::uint32_t>(p - g_reply);

  wire::putU16Le(g_reply, hdr->command);
  wire::putU16Le(g_reply + 2, static_cast<std::uint16_t>(total - kEncapHeaderSize));
  wire::putU32Le(g_reply + 4, hdr->sessionHandle);
  wire::putU32Le(g_reply + 8, 0);
  std::memcpy(g_reply + 12, hdr->senderContext, sizeof hdr->senderContext);
  wire::putU32Le(g_reply + 20, hdr->options);
  local_sendTcp(ctx->fd, g_reply, total);
}

}  // namespace

extern "C" {
CpfContext eips_cpfContext;
}

CipParse eips_parseCipMessage(const std::uint8_t* p, std::uint16_t n, CipRequest* req) {
  req->service = p[0];
  req->pathSize = 0;
  req->dataLength = 0;
  if (n < 2) {
    return CipParse::truncated;
  }
  const std::uint16_t pathBytes = static_cast<std::uint16_t>(2 * p[1]);
  if (n - 2 < pathBytes) {
    return CipParse::truncated;
  }
  const std::uint16_t dataLength = static_cast<std::uint16_t>(n - 2 - pathBytes);
  if (dataLength > kCipRequestDataMax) {
    return CipParse::tooMuchData;
  }
  req->pathSize = p[1];
  std::memcpy(req->path, p + 2, pathBytes);
  req->dataLength = dataLength;
  std::memcpy(req->data, p + 2 + pathBytes, dataLength);
  return CipParse::ok;
}

const char* eips_requestPeer() {
  return eips_peerText(eips_cpfContext.fd);
}

void eips_cpf_init() {
  eips_asm_init();
  eips_cpfContext.request = &g_request;
  eips_cpfContext.response = &g_response;
}

namespace {

void process(const EncapHeader* hdr, const std::uint8_t* data, const PeerContext* peer) {
  CpfContext* ctx = &eips_cpfContext;
  // Set on every call as well as at start-up, so that a caller (a fuzzer) needs no set-up.
  ctx->request = &g_request;
  ctx->response = &g_response;
  CipRequest* req = ctx->request;
  CipResponse* rsp = ctx->response;
  ctx->fd = peer->fd;
  ctx->header = hdr;
  ctx->connected = 0;
  ctx->replyRoom = kCipReplyDataMax;
  ctx->connectionId = 0;
  ctx->sequenceCount = 0;
  rsp->generalStatus = 0;
  rsp->additionalSize = 0;
  rsp->dataLength = 0;

  if (!parseItems(ctx, data, hdr->length)) {
    eips_encap_sendError(hdr, peer, kEncapStatusBadData);
    return;
  }

  if (EncapSession* session = eips_session_findByHandle(hdr->sessionHandle)) {
    eips_session_reloadTimer(session);
  }

  CpfItem& address = ctx->items[0];
  CpfItem& message = ctx->items[1];
  CipParse parsed;
  std::uint8_t connected;
  const ConnectionRecord* classThree = nullptr;
  if (hdr->command == kEncapSendUnitData) {
    // The data item must hold the sequence count and at least the service byte.
    if (ctx->itemCount < 2 || address.type != kItemConnectedAddress || address.length != 4 ||
        message.type != kItemConnectedData || message.length < 3) {
      eips_encap_sendError(hdr, peer, kEncapStatusBadData);
      return;
    }
    ctx->connectionId = wire::getU32Le(address.data);
    ctx->sequenceCount = wire::getU16Le(message.data);
    parsed =
        eips_parseCipMessage(message.data + 2, static_cast<std::uint16_t>(message.length - 2), req);
    if (parsed == CipParse::tooMuchData) {
      eips_encap_sendError(hdr, peer, kEncapStatusBadData);
      return;
    }
    EncapSession* session = eips_session_findByHandle(hdr->sessionHandle);
    ConnectionRecord* conn =
        session != nullptr ? eips_class3_find(session, ctx->connectionId) : nullptr;
    if (conn == nullptr) {
      return;
    }
    const bool repeat = eips_class3_replay(conn, ctx->sequenceCount, &message);
    wire::putU32Le(address.data, eips_class3_received(conn, ctx->sequenceCount));
    if (repeat) {
      sendReply(ctx, hdr);
      return;
    }
    classThree = conn;
    connected = 1;
    // The reply header and the sequence count come out of the connection's size.
    constexpr std::uint16_t kReplyOverhead = 2 + 4;
    ctx->replyRoom = conn->t2oSize > kReplyOverhead
                         ? static_cast<std::uint16_t>(conn->t2oSize - kReplyOverhead)
                         : 0;
  } else if (hdr->command == kEncapSendRRData) {
    if (ctx->itemCount < 2 || address.type != kItemNullAddress || address.length != 0 ||
        message.type != kItemUnconnectedData || message.length == 0) {
      eips_encap_sendError(hdr, peer, kEncapStatusBadData);
      return;
    }
    parsed = eips_parseCipMessage(message.data, message.length, req);
    if (parsed == CipParse::tooMuchData) {
      eips_encap_sendError(hdr, peer, kEncapStatusBadData);
      return;
    }
    connected = 0;
  } else {
    eips_encap_sendError(hdr, peer, kEncapStatusBadData);
    return;
  }

  rsp->service = req->service;
  if (parsed == CipParse::truncated) {
    eips_setError(ctx, kCipNotEnoughData, 0, 0);
    ctx->connected = connected;
    eips_router_buildReply(connected);
  } else {
    eips_router_process(connected);
  }
  if (classThree != nullptr) {
    eips_class3_keepReply(classThree, ctx->sequenceCount, &message);
  }
  sendReply(ctx, hdr);
}

}  // namespace

void eips_cpf_process(const EncapHeader* hdr, const std::uint8_t* data, const PeerContext* peer) {
  process(hdr, data, peer);
  // The header is the caller's, valid only during the call.
  eips_cpfContext.header = nullptr;
}
