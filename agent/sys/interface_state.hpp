#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <linux/netlink.h>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "sys/netlink_parse.hpp"

namespace sys {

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

// Puts true into `changes` for the link changes among `messages`, unless a value already
// waits there: one waiting value says enough, and the reader never waits for the consumer.
void signalChanges(const std::vector<NetlinkMessage>& messages, common::Channel<bool>& changes);

// Watches the kernel's link changes on one thread, "netlink", until Stop or destruction.
class InterfaceMonitor {
public:
  // Opens the routing socket (in the caller's network namespace) and starts the thread; an
  // error when either fails. `changes` is best given room for one value.
  static common::Result<std::unique_ptr<InterfaceMonitor>> Start(
      std::shared_ptr<common::Channel<bool>> changes);

  ~InterfaceMonitor();
  InterfaceMonitor(const InterfaceMonitor&) = delete;
  InterfaceMonitor& operator=(const InterfaceMonitor&) = delete;

  // Ends the thread and joins it; callable more than once.
  void Stop();

private:
  InterfaceMonitor(netlinkSocket s, int stopFd, std::shared_ptr<common::Channel<bool>> changes);
  void run();
  // Waits until the socket can be read (true) or a stop is asked for (false).
  bool waitReadable() const;
  bool stopAskedWithin(int ms) const;

  netlinkSocket socket_;
  int stopFd_;
  std::shared_ptr<common::Channel<bool>> changes_;
  std::mutex mu_;
  std::thread thread_;
};

}  // namespace sys
