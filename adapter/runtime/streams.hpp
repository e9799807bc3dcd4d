#pragma once

#include <cstdint>

// The stream layer: a receive buffer per TCP connection, and the events of the socket pass.
inline constexpr std::uint16_t kStreamBufferSize = 600;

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
