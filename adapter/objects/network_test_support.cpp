#include "objects/network_test_support.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "gateway/vuvivi.h"
#include "objects/network.hpp"

// The served interface's name (the entry's global).
extern "C" {
char g_ENET_Name[16];
}

namespace nettest {

Network g_network;

void resetNetwork() {
  g_network = Network{};
  std::strcpy(g_ENET_Name, "eth0");
}

}  // namespace nettest

using nettest::g_network;

namespace {

std::string dottedText(const unsigned char a[4]) {
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  return text;
}

int record(const std::string& call) {
  g_network.calls.push_back(call);
  const std::string name = call.substr(0, call.find(' '));
  return name == g_network.failingCall ? -1 : 0;
}

}  // namespace

extern "C" {

int getIPAddress(const char*, unsigned char addr[4]) {
  if (g_network.addressesFail) {
    return -1;
  }
  std::copy(g_network.ip.begin(), g_network.ip.end(), addr);
  return 0;
}

int getNetworkMask(const char*, unsigned char mask[4]) {
  if (g_network.addressesFail) {
    return -1;
  }
  std::copy(g_network.mask.begin(), g_network.mask.end(), mask);
  return 0;
}

int getDefaultGateway(const char*, unsigned char gateway[4]) {
  if (!g_network.hasGateway) {
    return -1;
  }
  std::copy(g_network.gateway.begin(), g_network.gateway.end(), gateway);
  return 0;
}

int getNameServers(char* first, char* second) {
  char* out[2] = {first, second};
  int n = 0;
  for (const std::string& s : g_network.nameServers) {
    if (n == 2) {
      break;
    }
    std::snprintf(out[n++], VUVIVI_NAME_SERVER_SIZE, "%s", s.c_str());
  }
  return n;
}

int setNameServers(const char* first, const char* second) {
  return record(std::string("setNameServers ") + first + " " + second);
}

int getifconfig(const char*, uint32_t* speed, uint32_t* fullDuplex, uint32_t* autoNegDone) {
  if (g_network.linkFails) {
    *speed = 7;  // garbage the caller must not send
    return -1;
  }
  *speed = g_network.speed;
  *fullDuplex = g_network.fullDuplex;
  *autoNegDone = g_network.autoNegDone;
  return 0;
}

int getifinfo(const char*, unsigned char* record) {
  if (g_network.linkFails) {
    std::memset(record, 0x77, VUVIVI_IFINFO_RECORD_SIZE);
    return -1;
  }
  std::memcpy(record, g_network.counters.data(), VUVIVI_IFINFO_RECORD_SIZE);
  return 0;
}

int getMACAddress(const char*, unsigned char mac[6]) {
  if (g_network.linkFails) {
    std::memset(mac, 0x77, 6);
    return -1;
  }
  std::copy(g_network.mac.begin(), g_network.mac.end(), mac);
  return 0;
}

int setIPAddress(const char* ifname, const unsigned char addr[4]) {
  return record(std::string("setIPAddress ") + ifname + " " + dottedText(addr));
}

int setNetworkMask(const char* ifname, const unsigned char mask[4]) {
  return record(std::string("setNetworkMask ") + ifname + " " + dottedText(mask));
}

int addDefaultGateway(const char* ifname, const unsigned char gateway[4]) {
  return record(std::string("addDefaultGateway ") + ifname + " " + dottedText(gateway));
}

int removeDefaultGateway(const char* ifname) {
  g_network.calls.push_back(std::string("removeDefaultGateway ") + ifname);
  if (g_network.routesNeverRunOut) {
    return 0;
  }
  if (g_network.defaultRoutes == 0) {
    return 1;
  }
  --g_network.defaultRoutes;
  return 0;
}

int addBroadcastRoute(const char* ifname) {
  return record(std::string("addBroadcastRoute ") + ifname);
}
}

int eips_sys_gethostname(char* name, std::size_t cap) {
  std::snprintf(name, cap, "%s", g_network.hostName.c_str());
  return g_network.hostName.size() < cap ? 0 : -1;
}

int eips_sys_sethostname(const char* name, std::size_t length) {
  g_network.hostNamesSet.emplace_back(name, length);
  return g_network.setHostNameResult;
}
