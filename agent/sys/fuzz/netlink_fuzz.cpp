// Feeds arbitrary datagrams to the netlink framing and the message classification. Whatever
// the framing accepts must come from inside the datagram and frame again to the same
// messages; the classification must agree with the kernel's own header definitions.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include "sys/fuzz/require.hpp"
#include "sys/netlink_parse.hpp"

namespace {

template <typename T>
void put(std::vector<std::uint8_t>& buf, T v) {
  std::uint8_t bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  buf.insert(buf.end(), bytes, bytes + sizeof v);
}

// The messages framed as the kernel would send them, each padded to four bytes.
std::vector<std::uint8_t> frame(const std::vector<sys::NetlinkMessage>& messages) {
  std::vector<std::uint8_t> out;
  for (const sys::NetlinkMessage& m : messages) {
    put<std::uint32_t>(out, static_cast<std::uint32_t>(sizeof(nlmsghdr) + m.Data.size()));
    put(out, m.Type);
    put(out, m.Flags);
    put(out, m.Seq);
    put(out, m.Pid);
    out.insert(out.end(), m.Data.begin(), m.Data.end());
    out.resize(NLMSG_ALIGN(out.size()));
  }
  return out;
}

bool same(const sys::NetlinkMessage& a, const sys::NetlinkMessage& b) {
  return a.Type == b.Type && a.Flags == b.Flags && a.Seq == b.Seq && a.Pid == b.Pid &&
         a.Data == b.Data;
}

sys::LinkEvent expectedEvent(const sys::NetlinkMessage& m) {
  switch (m.Type) {
  case RTM_NEWLINK: {
    if (m.Data.size() < sizeof(ifinfomsg)) {
      return sys::LinkEvent::Ignored;
    }
    ifinfomsg info;
    std::memcpy(&info, m.Data.data(), sizeof info);
    return (info.ifi_flags & IFF_RUNNING) != 0 ? sys::LinkEvent::Running
                                               : sys::LinkEvent::NotRunning;
  }
  case NLMSG_DONE: return sys::LinkEvent::Done;
  case RTM_NEWNEIGH:
  case RTM_DELNEIGH: return sys::LinkEvent::Ignored;
  default: return sys::LinkEvent::Unknown;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the datagram's size, so that any read past it is caught.
  const std::vector<std::uint8_t> datagram(data, data + size);
  auto messages = sys::parseNetlinkDatagram(datagram.data(), datagram.size());
  if (!messages) {
    require(messages.error().text() ==
                (size < sizeof(nlmsghdr) ? "Got short response from netlink" : "invalid argument"),
            "a refused datagram says why");
    return 0;
  }
  require(!messages->empty(), "an accepted datagram holds a message");

  std::size_t used = 0;
  for (const sys::NetlinkMessage& m : *messages) {
    used = NLMSG_ALIGN(used) + sizeof(nlmsghdr) + m.Data.size();
    require(sys::classifyMessage(m) == expectedEvent(m), "classified as the kernel defines");
  }
  require(used <= size, "the messages lie inside the datagram");

  const std::vector<std::uint8_t> again = frame(*messages);
  auto reparsed = sys::parseNetlinkDatagram(again.data(), again.size());
  require(reparsed.ok() && reparsed->size() == messages->size(), "framed messages read back");
  for (std::size_t i = 0; i < messages->size(); ++i) {
    require(same((*reparsed)[i], (*messages)[i]), "framed messages read back unchanged");
  }
  return 0;
}
