#include "runtime/streams.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "runtime/encap.hpp"
#include "runtime/hooks.hpp"
#include "runtime/sockets.hpp"
#include "runtime/timers.hpp"

TcpStream streamTable[74];

namespace {

void freeStream(TcpStream& s) {
  std::memset(s.buffer, 0, sizeof s.buffer);
  s.fill = 0;
  s.fd = -1;
  eips_timer_stop(s.idleTimer);
}

// A registered session has its own inactivity rules; only a connection without one is ended.
void streamIdle(std::uint16_t, std::uint32_t arg, EipsTimer*) {
  if (arg >= std::size(streamTable)) {
    return;
  }
  const std::int32_t fd = streamTable[arg].fd;
  if (fd >= 0 && eips_session_findByFd(fd) < 0) {
    local_closeSocket(fd);
  }
}

TcpStream* findStream(std::int32_t fd) {
  if (fd < 0) {
    return nullptr;
  }
  for (TcpStream& s : streamTable) {
    if (s.fd == fd) {
      return &s;
    }
  }
  return nullptr;
}

}  // namespace

void eips_streams_init() {
  for (std::uint32_t i = 0; i < std::size(streamTable); ++i) {
    streamTable[i].idleTimer = eips_timer_create(kStreamIdleUs, streamIdle, i);
    freeStream(streamTable[i]);
  }
}

void eips_onAccept(std::int32_t fd) {
  for (TcpStream& s : streamTable) {
    if (s.fd < 0) {
      freeStream(s);
      s.fd = fd;
      eips_timer_start(s.idleTimer, kStreamIdleUs);
      return;
    }
  }
  local_closeSocket(fd);
}

void eips_onTcpData(std::int32_t fd, const std::uint8_t* data, std::uint32_t len) {
  TcpStream* s = findStream(fd);
  if (s == nullptr) {
    return;
  }
  eips_timer_start(s->idleTimer, kStreamIdleUs);
  const PeerContext peer{kTransportTcp, fd, 0, 0};
  // A receive may not fit behind what is buffered; what the dispatcher consumes makes room
  // for the rest.
  while (len > 0) {
    const std::uint32_t room = kStreamBufferSize - s->fill;
    const std::uint32_t n = std::min(len, room);
    std::memcpy(s->buffer + s->fill, data, n);
    data += n;
    len -= n;
    const std::uint32_t left =
        eips_encap_process(&peer, s->buffer, static_cast<std::uint32_t>(s->fill) + n);
    if (s->fd != fd) {
      return;  // the message closed its own connection
    }
    s->fill = static_cast<std::uint16_t>(left);
    // A message that can never fit the buffer would hold the connection forever.
    if (!eips_encap_fits(s->buffer, left, kStreamBufferSize)) {
      local_closeSocket(fd);
      return;
    }
  }
}

void eips_onUdpData(std::uint32_t addrHost, std::uint16_t portNet, std::uint8_t* data,
                    std::uint32_t len) {
  const PeerContext peer{kTransportUdp, -1, addrHost, portNet};
  eips_encap_process(&peer, data, len);
}

void eips_onIoData(std::uint32_t addrHost, const std::uint8_t* data, std::uint32_t len) {
  eips_io_consume(addrHost, data, len);
}

void eips_onSendDone(std::int32_t) {}

void eips_onClose(std::int32_t fd) {
  if (findStream(fd) == nullptr) {
    return;
  }
  eips_session_close(fd);
  for (TcpStream& s : streamTable) {
    if (s.fd == fd) {
      freeStream(s);
    }
  }
}

void eips_closeAllStreams() {
  for (TcpStream& s : streamTable) {
    if (s.fd >= 0) {
      local_closeSocket(s.fd);
    }
  }
}
