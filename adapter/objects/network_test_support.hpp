#pragma once

// A fake of the platform library's network functions and of the host name calls: what they
// answer is set by the test, and every change they are asked for is recorded in order.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace nettest {

struct Network {
  std::array<std::uint8_t, 4> ip{192, 168, 1, 10};  // network byte order, as the library gives
  std::array<std::uint8_t, 4> mask{255, 255, 255, 0};
  std::array<std::uint8_t, 4> gateway{192, 168, 1, 1};
  bool hasGateway = true;
  bool addressesFail = false;  // getIPAddress and getNetworkMask fail
  std::vector<std::string> nameServers{"192.168.1.2", "8.8.4.4"};
  std::array<std::uint8_t, 6> mac{0x55, 0x44, 0x33, 0x22, 0x11, 0x00};  // last octet first
  std::uint32_t speed = 100;
  std::uint32_t fullDuplex = 1;
  std::uint32_t autoNegDone = 1;
  bool linkFails = false;  // getifconfig, getMACAddress and getifinfo fail
  std::array<std::uint8_t, 96> counters{};
  std::string hostName = "zrm58-gw";
  int setHostNameResult = 0;
  std::vector<std::string> hostNamesSet;
  int defaultRoutes = 2;           // removed one by one
  bool routesNeverRunOut = false;  // removeDefaultGateway always reports one removed
  std::string failingCall;         // a set function that reports failure
  std::vector<std::string> calls;  // "setIPAddress eth0 10.1.1.5", ...
};
extern Network g_network;

// A fresh fake and "eth0" as the served interface.
void resetNetwork();

}  // namespace nettest
