#include "interface.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vuvivi {
namespace {

// An ifreq naming the interface; false when the name does not fit.
bool namedRequest(const char* ifname, ifreq& request) {
  std::memset(&request, 0, sizeof request);
  if (ifname == nullptr || std::strlen(ifname) >= sizeof request.ifr_name || ifname[0] == '\0') {
    return false;
  }
  std::memcpy(request.ifr_name, ifname, std::strlen(ifname));
  return true;
}

bool interfaceIoctl(unsigned long command, ifreq& request) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  const bool ok = ::ioctl(fd, command, &request) == 0;
  ::close(fd);
  return ok;
}

std::string sysNetPath(const char* ifname, std::string_view leaf) {
  std::string path = "/sys/class/net/";
  path += ifname;
  path += '/';
  path += leaf;
  return path;
}

bool interfaceExists(const char* ifname) {
  if (ifname == nullptr || ifname[0] == '\0' || std::strchr(ifname, '/') != nullptr) {
    return false;
  }
  struct stat info {};
  return ::stat(sysNetPath(ifname, "").c_str(), &info) == 0;
}

// The first line of a small sysfs file, without its line end; empty when unreadable (sysfs
// answers EINVAL for values the driver does not know, such as the speed of a link that is down).
std::string readSysLine(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    return {};
  }
  char line[128];
  std::string text;
  if (std::fgets(line, sizeof line, file) != nullptr) {
    text = line;
  }
  static_cast<void>(std::fclose(file));  // read-only: nothing to lose
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

uint64_t readSysNumber(const std::string& path) {
  const std::string text = readSysLine(path);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

bool linkFromEthtool(const char* ifname, LinkInfo& info) {
  ifreq request{};
  if (!namedRequest(ifname, request)) {
    return false;
  }
  // The legacy query is enough for the three values wanted and every driver still answers it.
  ethtool_cmd command{};
  command.cmd = ETHTOOL_GSET;
  request.ifr_data = reinterpret_cast<char*>(&command);
  if (!interfaceIoctl(SIOCETHTOOL, request)) {
    return false;
  }
  const uint32_t speed = ethtool_cmd_speed(&command);
  const bool carrier = readSysNumber(sysNetPath(ifname, "carrier")) == 1;
  if (speed == 0 || speed == static_cast<uint32_t>(SPEED_UNKNOWN) || !carrier) {
    return true;
  }
  info.speedMbps = speed;
  info.fullDuplex = command.duplex == DUPLEX_FULL;
  // The driver reports negotiated values only once negotiation finished with the link up.
  info.autoNegDone = command.autoneg == AUTONEG_ENABLE;
  return true;
}

}  // namespace

bool readIpv4(const char* ifname, AddressKind kind, unsigned char out[4]) {
  ifreq request{};
  if (!namedRequest(ifname, request)) {
    return false;
  }
  request.ifr_addr.sa_family = AF_INET;
  if (!interfaceIoctl(kind == AddressKind::kAddress ? SIOCGIFADDR : SIOCGIFNETMASK, request)) {
    return false;
  }
  sockaddr_in address{};
  std::memcpy(&address, &request.ifr_addr, sizeof address);
  std::memcpy(out, &address.sin_addr.s_addr, 4);
  return true;
}

bool readMac(const char* ifname, unsigned char out[6]) {
  ifreq request{};
  if (!namedRequest(ifname, request) || !interfaceIoctl(SIOCGIFHWADDR, request)) {
    return false;
  }
  std::memcpy(out, request.ifr_hwaddr.sa_data, 6);
  return true;
}

bool readDefaultGateway(const char* ifname, unsigned char out[4]) {
  if (ifname == nullptr) {
    return false;
  }
  std::FILE* file = std::fopen("/proc/net/route", "re");
  if (file == nullptr) {
    return false;
  }
  char line[512];
  bool found = false;
  // Skip the heading line.
  if (std::fgets(line, sizeof line, file) != nullptr) {
    while (!found && std::fgets(line, sizeof line, file) != nullptr) {
      char name[IFNAMSIZ + 1] = {};
      unsigned int destination = 0;
      unsigned int gateway = 0;
      unsigned int flags = 0;
      unsigned int mask = 0;
      // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
      if (std::sscanf(line, "%16s %x %x %x %*d %*d %*d %x", name, &destination, &gateway, &flags,
                      &mask) != 5) {
        continue;
      }
      if (std::strcmp(name, ifname) == 0 && destination == 0 && mask == 0 &&
          (flags & (RTF_UP | RTF_GATEWAY)) == (RTF_UP | RTF_GATEWAY)) {
        // The kernel prints the address as the host-order number of its network-order bytes,
        // so the number's bytes in memory are the octets in network order.
        const uint32_t value = gateway;
        std::memcpy(out, &value, 4);
        found = true;
      }
    }
  }
  static_cast<void>(std::fclose(file));  // read-only: nothing to lose
  return found;
}

bool readLink(const char* ifname, LinkInfo& info) {
  info = LinkInfo{};
  if (!interfaceExists(ifname)) {
    return false;
  }
  if (linkFromEthtool(ifname, info)) {
    return true;
  }
  // Without ethtool support sysfs still knows speed and duplex, but not whether they were
  // negotiated.
  const std::string speedText = readSysLine(sysNetPath(ifname, "speed"));
  int64_t speed = 0;
  const auto [end, ec] =
      std::from_chars(speedText.data(), speedText.data() + speedText.size(), speed);
  if (ec == std::errc() && end == speedText.data() + speedText.size() && speed > 0 &&
      speed <= UINT32_MAX) {
    info.speedMbps = static_cast<uint32_t>(speed);
    info.fullDuplex = readSysLine(sysNetPath(ifname, "duplex")) == "full";
  }
  return true;
}

bool readCounters(const char* ifname, Counters& counters) {
  counters = Counters{};
  if (!interfaceExists(ifname)) {
    return false;
  }
  const auto stat = [ifname](std::string_view name) {
    std::string leaf = "statistics/";
    leaf += name;
    return readSysNumber(sysNetPath(ifname, leaf));
  };
  counters.rxBytes = stat("rx_bytes");
  counters.rxPackets = stat("rx_packets");
  counters.rxDropped = stat("rx_dropped");
  counters.rxErrors = stat("rx_errors");
  counters.txBytes = stat("tx_bytes");
  counters.txPackets = stat("tx_packets");
  counters.txDropped = stat("tx_dropped");
  counters.txErrors = stat("tx_errors");
  counters.multicast = stat("multicast");
  counters.collisions = stat("collisions");
  counters.rxCrcErrors = stat("rx_crc_errors");
  counters.rxFrameErrors = stat("rx_frame_errors");
  return true;
}

}  // namespace vuvivi
