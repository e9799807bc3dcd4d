#pragma once

#include <cstdint>

#include "runtime/protocol_codes.hpp"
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
// The pair every reference goes through (session_refs.cpp). One more reference (a connection
// that keeps the session open); false, and nothing changed, for no session or when the count
// is at its maximum (65535).
bool eips_session_addRef(EncapSession* session);
// Drops one reference (nothing for no session); the last one closes the session's TCP
// connection at the end of the pass, after the reply of the request that dropped it.
void eips_session_release(EncapSession* session);
// Traffic on the session: reloads its inactivity timer to a full 30 s if it is still running,
// and restarts it (taking the session's own reference back) if it fired while connections held
// the session open.
void eips_session_reloadTimer(EncapSession* session);
// A bare 24-byte reply header carrying `status`, to the TCP connection or the UDP source.
void eips_encap_sendError(const EncapHeader* hdr, const PeerContext* peer, std::uint32_t status);

// ---- Encapsulation dispatcher and session table ----

inline constexpr std::uint32_t kSessionTimeoutUs = 30000000;

// Handles every complete message at the front of `buf` (a connection's whole receive buffer,
// or one datagram) and returns the bytes left at its front; always 0 for UDP.
std::uint32_t eips_encap_process(const PeerContext* peer, std::uint8_t* buf, std::uint32_t len);
// False when `buf` starts with a message that needs more than `capacity` bytes to complete.
bool eips_encap_fits(const std::uint8_t* buf, std::uint32_t len, std::uint32_t capacity);

// Start-up: all records free, each with its inactivity timer; handles start at 1.
void eips_session_init();
// The index of the session registered on that TCP connection, or -1.
int eips_session_findByFd(std::int32_t fd);
// The connection closed: the session's timer stops, its class 3 connections end, the record
// is freed.
void eips_session_close(std::int32_t fd);
