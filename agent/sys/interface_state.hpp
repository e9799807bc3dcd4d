#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <linux/netlink.h>

#include "common/channel.hpp"
#include "common/result.hpp"

namespace sys {

// Room in the queue between the socket reader and the monitor.
inline constexpr std::size_t receiveChannel = 1024;
// The monitor stops queuing changes once half of this many wait in its output channel.
inline constexpr std::size_t notifyChannel = 1024;

// One message of a netlink datagram: its header fields and the payload after the header.
struct NetlinkMessage {
  std::uint16_t Type = 0;
  std::uint16_t Flags = 0;
  std::uint32_t Seq = 0;
  std::uint32_t Pid = 0;
  std::vector<std::uint8_t> Data;
};

struct netlinkSocket {
  int fd = -1;
  sockaddr_nl lsa{};
};

// A raw routing socket bound to the link, neighbour and traffic-control groups.
common::Result<netlinkSocket> getNetlinkSocket();

// Splits one datagram into its messages by the netlink header framing.
common::Result<std::vector<NetlinkMessage>> parseNetlinkDatagram(const std::uint8_t* data,
                                                                 std::size_t size);

// Reads one datagram (at most one memory page) and splits it.
common::Result<std::vector<NetlinkMessage>> receive(const netlinkSocket& s);

// Logs what the message means; true when it signals a link change.
bool checkMessage(const NetlinkMessage& m);

// Classifies queued messages and puts true into `stateChangeChannel` for each change; returns
// only when `queue` is closed.
void monitorMessages(common::Channel<NetlinkMessage>& queue,
                     common::Channel<bool>& stateChangeChannel);

// Watches the kernel's link changes for the life of the process. Returns at once, having
// logged why, only when the routing socket cannot be opened.
void monitorInterfaceState(common::Channel<bool>& stateChangeChannel);

}  // namespace sys
