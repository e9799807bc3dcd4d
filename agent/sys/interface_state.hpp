#pragma once

#include <cstddef>
#include <vector>

#include <linux/netlink.h>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "sys/netlink_parse.hpp"

namespace sys {

// Room in the queue between the socket reader and the monitor.
inline constexpr std::size_t receiveChannel = 1024;
// The monitor stops queuing changes once half of this many wait in its output channel.
inline constexpr std::size_t notifyChannel = 1024;

struct netlinkSocket {
  int fd = -1;
  sockaddr_nl lsa{};
};

// A raw routing socket bound to the link, neighbour and traffic-control groups.
common::Result<netlinkSocket> getNetlinkSocket();

// Reads one datagram (at most one memory page) and splits it.
common::Result<std::vector<NetlinkMessage>> receive(const netlinkSocket& s);

// Logs what classifyMessage makes of the message; true when it signals a link change.
bool checkMessage(const NetlinkMessage& m);

// Classifies queued messages and puts true into `stateChangeChannel` for each change; returns
// only when `queue` is closed.
void monitorMessages(common::Channel<NetlinkMessage>& queue,
                     common::Channel<bool>& stateChangeChannel);

// Watches the kernel's link changes for the life of the process. Returns at once, having
// logged why, only when the routing socket cannot be opened.
void monitorInterfaceState(common::Channel<bool>& stateChangeChannel);

}  // namespace sys
