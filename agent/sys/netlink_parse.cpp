/*
 * Cuts one routing-socket datagram into messages and tells what each means for the watch on links.
 * parseNetlinkDatagram copies header fields and payload out of the caller's buffer, so the results
 * outlive it; classifyMessage then judges one such message by itself. Neither keeps state or logs.
 */
#include "sys/netlink_parse.hpp"

#include <cstring>

namespace sys {
namespace {

constexpr std::size_t kHeaderLen = 16;     // struct nlmsghdr, the same on every target
constexpr std::size_t kIfInfoLen = 16;     // struct ifinfomsg
constexpr std::size_t kIfInfoFlagsAt = 8;  // its flags word
constexpr std::uint32_t kRunning = 0x40;

enum : std::uint16_t { kDone = 3, kNewLink = 16, kNewNeigh = 28, kDelNeigh = 29 };

// Netlink fields are in host byte order; memcpy reads them at any alignment.
template <typename T>
T readHost(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

common::Result<std::vector<NetlinkMessage>> parseNetlinkDatagram(const std::uint8_t* data,
                                                                 std::size_t size) {
  if (size < kHeaderLen) {
    return common::Error("Got short response from netlink");
  }
  std::vector<NetlinkMessage> messages;
  while (size >= kHeaderLen) {
    const std::uint32_t len = readHost<std::uint32_t>(data);
    // The length counts the header too. Below 16 the payload range would run backwards, and above
    // size it would pass the buffer's end; either way the whole datagram is refused, messages
    // already split included.
    if (len < kHeaderLen || len > size) {
      return common::Error("invalid argument");
    }
    NetlinkMessage m;
    m.Type = readHost<std::uint16_t>(data + 4);
    m.Flags = readHost<std::uint16_t>(data + 6);
    m.Seq = readHost<std::uint32_t>(data + 8);
    m.Pid = readHost<std::uint32_t>(data + 12);
    m.Data.assign(data + kHeaderLen, data + len);
    messages.push_back(std::move(m));
    // Messages start at multiples of four, so 21 bytes step 24. The last one may lack its padding;
    // without the cap, size would wrap below zero.
    const std::size_t aligned = (static_cast<std::size_t>(len) + 3) & ~std::size_t{3};
    const std::size_t step = aligned < size ? aligned : size;
    data += step;
    size -= step;
  }
  return messages;
}

LinkEvent classifyMessage(const NetlinkMessage& m) {
  switch (m.Type) {
  case kNewLink:
    if (m.Data.size() < kIfInfoLen) {
      return LinkEvent::Ignored;
    }
    return (readHost<std::uint32_t>(m.Data.data() + kIfInfoFlagsAt) & kRunning) != 0
               ? LinkEvent::Running
               : LinkEvent::NotRunning;
  case kDone: return LinkEvent::Done;
  case kNewNeigh:
  case kDelNeigh: return LinkEvent::Ignored;
  default: return LinkEvent::Unknown;
  }
}

}  // namespace sys
