#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/result.hpp"

namespace sys {

// One message of a netlink datagram: its header fields and the payload after the header.
struct NetlinkMessage {
  std::uint16_t Type = 0;
  std::uint16_t Flags = 0;
  std::uint32_t Seq = 0;
  std::uint32_t Pid = 0;
  std::vector<std::uint8_t> Data;
};

// Splits one datagram into its messages by the netlink header framing.
common::Result<std::vector<NetlinkMessage>> parseNetlinkDatagram(const std::uint8_t* data,
                                                                 std::size_t size);

// What a message means to the interface-state monitor.
enum class LinkEvent {
  Running,     // a new-link message whose interface is running
  NotRunning,  // a new-link message whose interface is not
  Done,        // the end of a multi-part dump
  Ignored,     // neighbour messages, and new-link messages too short to read
  Unknown,     // any other type
};

// Classifies by the header type; only Running and NotRunning signal a link change.
LinkEvent classifyMessage(const NetlinkMessage& m);

}  // namespace sys
