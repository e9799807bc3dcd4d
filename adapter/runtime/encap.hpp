#pragma once

#include <cstdint>

#include "runtime/sockets.hpp"

struct EncapHeader {
  std::uint16_t command;
  std::uint16_t length;  // bytes of data after the 24-byte header
  std::uint32_t sessionHandle;
  std::uint32_t status;
  std::uint8_t senderContext[8];
  std::uint32_t options;
};

struct ConnectionRecord;  // class 3 connections, built later

struct EncapSession {
  std::uint32_t handle;  // 0 when free
  std::int32_t fd;       // -1 when free
  ConnectionRecord* class3[2];
  std::uint16_t timer;  // inactivity timer index
  std::uint16_t refCount;
};

inline constexpr int kMaxSessions = 32;
extern "C" EncapSession EIP_Sessions[kMaxSessions];

// The session with that handle, or nullptr (handle 0 finds nothing).
EncapSession* eips_session_findByHandle(std::uint32_t handle);
// Reloads the session's inactivity timer to a full 30 s if it is still running.
void eips_session_reloadTimer(EncapSession* session);
// A bare 24-byte reply header carrying `status`, to the TCP connection or the UDP source.
void eips_encap_sendError(const EncapHeader* hdr, const PeerContext* peer, std::uint32_t status);
