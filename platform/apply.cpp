#include "apply.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "interface.hpp"

namespace vuvivi {
namespace {

// A socket for the interface and routing ioctls, closed with its scope.
class IoctlSocket {
public:
  IoctlSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~IoctlSocket() {
    if (fd_ >= 0) {
      static_cast<void>(::close(fd_));
    }
  }
  IoctlSocket(const IoctlSocket&) = delete;
  IoctlSocket& operator=(const IoctlSocket&) = delete;
  int fd() const { return fd_; }

private:
  int fd_;
};

sockaddr_in inet(const unsigned char octets[4]) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::memcpy(&a.sin_addr.s_addr, octets, 4);
  return a;
}

bool setInterfaceAddress(const char* ifname, unsigned long request, const unsigned char v[4]) {
  if (ifname == nullptr || std::strlen(ifname) >= IFNAMSIZ) {
    return false;
  }
  ifreq req{};
  std::strncpy(req.ifr_name, ifname, IFNAMSIZ - 1);
  const sockaddr_in a = inet(v);
  std::memcpy(&req.ifr_addr, &a, sizeof a);
  const IoctlSocket s;
  return s.fd() >= 0 && ::ioctl(s.fd(), request, &req) == 0;
}

bool route(unsigned long request, const char* ifname, const unsigned char destination[4],
           const unsigned char mask[4], const unsigned char* gateway, unsigned short flags) {
  if (ifname == nullptr || std::strlen(ifname) >= IFNAMSIZ) {
    return false;
  }
  char device[IFNAMSIZ] = {};
  std::strncpy(device, ifname, IFNAMSIZ - 1);
  rtentry rt{};
  const sockaddr_in dst = inet(destination);
  const sockaddr_in genmask = inet(mask);
  std::memcpy(&rt.rt_dst, &dst, sizeof dst);
  std::memcpy(&rt.rt_genmask, &genmask, sizeof genmask);
  if (gateway != nullptr) {
    const sockaddr_in gw = inet(gateway);
    std::memcpy(&rt.rt_gateway, &gw, sizeof gw);
  }
  rt.rt_flags = flags;
  rt.rt_dev = device;
  const IoctlSocket s;
  if (s.fd() < 0) {
    return false;
  }
  return ::ioctl(s.fd(), request, &rt) == 0 || (request == SIOCADDRT && errno == EEXIST);
}

constexpr unsigned char kAny[4] = {0, 0, 0, 0};
constexpr unsigned char kAll[4] = {255, 255, 255, 255};

}  // namespace

bool applyNetworkEnabled() {
  // The adapter never changes its environment after start-up.
  const char* value = std::getenv("VUVIVI_APPLY_NETWORK");  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) {
    return false;
  }
  // The opt-in names the namespace it is given for, as /proc/self/ns/net names it
  // ("net:[4026532...]"): a value set for a test's namespace is void everywhere else.
  char own[64] = {};
  const ssize_t n = ::readlink("/proc/self/ns/net", own, sizeof own - 1);
  if (n <= 0 || std::strcmp(value, own) != 0) {
    return false;
  }
  // Never the namespace of the machine's first process, where it can be seen.
  char first[64] = {};
  const ssize_t m = ::readlink("/proc/1/ns/net", first, sizeof first - 1);
  return m <= 0 || std::strcmp(first, own) != 0;
}

bool applyHostNameEnabled() {
  if (!applyNetworkEnabled()) {
    return false;
  }
  char own[64] = {};
  char first[64] = {};
  const ssize_t n = ::readlink("/proc/self/ns/uts", own, sizeof own - 1);
  const ssize_t m = ::readlink("/proc/1/ns/uts", first, sizeof first - 1);
  return n > 0 && (m <= 0 || std::strcmp(first, own) != 0);
}

bool applyAddress(const char* ifname, const unsigned char addr[4]) {
  return setInterfaceAddress(ifname, SIOCSIFADDR, addr);
}

bool applyNetmask(const char* ifname, const unsigned char mask[4]) {
  return setInterfaceAddress(ifname, SIOCSIFNETMASK, mask);
}

bool applyDefaultGateway(const char* ifname, const unsigned char gateway[4]) {
  return route(SIOCADDRT, ifname, kAny, kAny, gateway, RTF_UP | RTF_GATEWAY);
}

bool removeOneDefaultRoute(const char* ifname) {
  unsigned char gateway[4];
  return readDefaultGateway(ifname, gateway) &&
         route(SIOCDELRT, ifname, kAny, kAny, gateway, RTF_UP | RTF_GATEWAY);
}

bool applyBroadcastRoute(const char* ifname) {
  return route(SIOCADDRT, ifname, kAll, kAll, nullptr, RTF_UP | RTF_HOST);
}

}  // namespace vuvivi
