#pragma once

#include <cstdint>

#include "runtime/router.hpp"

// The stream layer: a receive buffer per TCP connection, and the events of the socket pass.
// A buffer holds the largest message taken whole: the encapsulation and CPF headers, an address
// item, a data item of the largest CIP message, and the two socket address items a
// Forward_Open may carry.
inline constexpr std::uint16_t kStreamBufferSize =
    kEncapHeaderSize + 8 + (4 + 4) + (4 + kCpfItemDataMax) + 2 * (4 + 16);

struct TcpStream {
  std::uint8_t buffer[kStreamBufferSize];
  std::uint16_t fill;
  std::int32_t fd;  // -1 when free
  // Frees the entry of a connection that registers no session and goes quiet: a scan, a
  // crashed tool or a hostile peer must not hold one of the 74 entries for ever.
  std::uint16_t idleTimer;
};

// Inactivity allowed to a connection without a session, from its accept or its last data.
inline constexpr std::uint32_t kStreamIdleUs = 30000000;

extern "C" TcpStream streamTable[74];

// Start-up: every stream free, each with its idle timer.
void eips_streams_init();
