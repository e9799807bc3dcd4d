#include "objects/network.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "objects/identity.hpp"
#include "objects/network_test_support.hpp"
#include "runtime/connmgr.hpp"
#include "runtime/cpf_test_support.hpp"
#include "runtime/hooks.hpp"
#include "runtime/router.hpp"
#include "runtime/sockets.hpp"

namespace {

// The objects this test routes to.
constexpr CipObject kObjects[] = {kIdentityObject, kConnectionManagerObject, kPortObject,
                                  kTcpIpObject, kEthernetLinkObject};

}  // namespace

EIPS_OBJECT_TABLES(kObjects)

using namespace cpftest;
using nettest::g_network;
namespace fs = std::filesystem;

namespace {

Bytes path(std::uint8_t classId, std::uint8_t instance, std::uint8_t attribute) {
  return {0x20, classId, 0x24, instance, 0x30, attribute};
}

CipReply get(std::uint8_t classId, std::uint8_t instance, std::uint8_t attribute) {
  return request(cip(0x0E, path(classId, instance, attribute)));
}

// A write as the main loop runs it: the pass answers, then an accepted address change is
// applied.
CipReply set(std::uint8_t classId, std::uint8_t attribute, const Bytes& data) {
  const CipReply r = request(cip(0x10, path(classId, 1, attribute), data));
  eips_tcpip_applyPending();
  return r;
}

Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
  std::size_t size = 0;
  for (const Bytes& p : parts) {
    size += p.size();
  }
  Bytes out(size);
  auto at = out.begin();
  for (const Bytes& p : parts) {
    at = std::copy(p.begin(), p.end(), at);
  }
  return out;
}

Bytes u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// Interface Configuration write data: five addresses (host order), the domain length and
// `tail` (domain characters and pad as the case needs).
Bytes interfaceConfig(std::uint32_t ip, std::uint32_t mask, std::uint32_t gateway,
                      std::uint32_t ns1, std::uint32_t ns2, std::uint16_t domainLength = 0,
                      const Bytes& tail = {}) {
  return concat(
      {u32(ip), u32(mask), u32(gateway), u32(ns1), u32(ns2),
       Bytes{static_cast<std::uint8_t>(domainLength), static_cast<std::uint8_t>(domainLength >> 8)},
       tail});
}

constexpr std::uint32_t kIp = 0x0A010105;       // 10.1.1.5
constexpr std::uint32_t kMask = 0xFFFF0000;     // 255.255.0.0
constexpr std::uint32_t kGateway = 0x0A010101;  // 10.1.1.1
constexpr std::uint32_t kNs1 = 0x08080808;
constexpr std::uint32_t kNs2 = 0x01010101;

Bytes goodConfig() {
  return interfaceConfig(kIp, kMask, kGateway, kNs1, kNs2);
}

class NetworkTest : public ::testing::Test {
protected:
  void SetUp() override {
    resetAdapter();
    nettest::resetNetwork();
    for (std::size_t i = 0; i < g_network.counters.size(); ++i) {
      g_network.counters[i] = static_cast<std::uint8_t>(i + 1);
    }
    char dir[] = "/tmp/zrm-net-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    fs::create_directories(root_ / "etc");
    fs::create_directories(root_ / "tmp");
    setenv("DEVICE_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("DEVICE_ROOT");
    fs::remove_all(root_);
  }

  std::string deviceFile(const char* name) const {
    std::ifstream in(root_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const char* name) const { return fs::exists(root_ / name); }

  fs::path root_;
};

struct GetCase {
  std::uint8_t classId;
  std::uint8_t instance;
  std::uint8_t attribute;
  std::uint8_t status;
  Bytes data;
};

TEST_F(NetworkTest, GetAttributeSingleOfEveryAttribute) {
  const Bytes counters =
      concat({u32(0x24232221), u32(0x2C2B2A29), u32(0), u32(0x34333231), u32(0x3C3B3A39), u32(0),
              u32(0x44434241), u32(0x4C4B4A49), u32(0), u32(0x54535251), u32(0x5C5B5A59)});
  const GetCase cases[] = {
      // TCP/IP Interface
      {0xF5, 0, 1, 0x00, {2, 0}},
      {0xF5, 0, 2, 0x14, {}},
      {0xF5, 1, 1, 0x00, u32(1)},
      {0xF5, 1, 2, 0x00, u32(0x30)},
      {0xF5, 1, 3, 0x00, u32(0)},
      {0xF5, 1, 4, 0x00, {0x02, 0x00, 0x20, 0xF6, 0x24, 0x01}},
      {0xF5, 1, 5, 0x00,
       interfaceConfig(0xC0A8010A, 0xFFFFFF00, 0xC0A80101, 0xC0A80102, 0x08080404)},
      {0xF5, 1, 6, 0x00, concat({{8, 0}, text("zrm58-gw")})},
      {0xF5, 1, 7, 0x14, {}},
      {0xF5, 2, 1, 0x05, {}},
      // Ethernet Link
      {0xF6, 0, 1, 0x00, {2, 0}},
      {0xF6, 1, 1, 0x00, u32(100)},
      {0xF6, 1, 2, 0x00, u32(0x0F)},
      {0xF6, 1, 3, 0x00, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {0xF6, 1, 4, 0x00, counters},
      {0xF6, 1, 5, 0x14, {}},
      {0xF6, 1, 6, 0x14, {}},
      // Port
      {0xF4, 0, 1, 0x00, {1, 0}},
      {0xF4, 0, 2, 0x00, {1, 0}},
      {0xF4, 0, 3, 0x00, {1, 0}},
      {0xF4, 0, 8, 0x00, {1, 0}},
      {0xF4, 0, 9, 0x00, {0, 0, 0, 0, 4, 0, 1, 0}},
      {0xF4, 1, 1, 0x00, {0, 0}},
      {0xF4, 1, 2, 0x00, {2, 0}},
      {0xF4, 1, 3, 0x00, {0x02, 0x00, 0x20, 0xF5, 0x24, 0x01}},
      {0xF4, 1, 4, 0x00, concat({{16}, text("EtherNet/IP Port")})},
      {0xF4, 1, 7, 0x00, concat({{0x11, 12}, text("192.168.1.10")})},
      {0xF4, 1, 5, 0x14, {}},
  };
  for (const GetCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "class " << int{c.classId} << " instance "
                                    << int{c.instance} << " attribute " << int{c.attribute});
    const CipReply r = get(c.classId, c.instance, c.attribute);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.data, c.data);
  }
  // Trailing data on a read is refused like on every other object.
  EXPECT_EQ(request(cip(0x0E, path(0xF5, 1, 1), {0})).status, 0x15);
}

TEST_F(NetworkTest, ValuesThatDependOnTheSystem) {
  struct NodeCase {
    std::array<std::uint8_t, 4> ip;
    Bytes data;
  };
  const NodeCase nodes[] = {
      {{10, 1, 1, 5}, concat({{0x11, 8}, text("10.1.1.5")})},
      {{10, 1, 1, 15}, concat({{0x11, 9}, text("10.1.1.15"), {0}})},
  };
  for (const NodeCase& c : nodes) {
    g_network.ip = c.ip;
    EXPECT_EQ(get(0xF4, 1, 7).data, c.data);
  }

  struct FlagCase {
    std::uint32_t fullDuplex, autoNegDone, flags;
  };
  for (const FlagCase& c :
       {FlagCase{1, 1, 0x0F}, FlagCase{0, 0, 0x01}, FlagCase{1, 0, 0x03}, FlagCase{0, 1, 0x0D}}) {
    g_network.fullDuplex = c.fullDuplex;
    g_network.autoNegDone = c.autoNegDone;
    EXPECT_EQ(get(0xF6, 1, 2).data, u32(c.flags));
  }

  // Host names: a pad byte after an odd length, a name past 64 characters cut to 64.
  g_network.hostName = "abc";
  EXPECT_EQ(get(0xF5, 1, 6).data, concat({{3, 0}, text("abc"), {0}}));
  g_network.hostName = std::string(70, 'h');
  EXPECT_EQ(get(0xF5, 1, 6).data, concat({{64, 0}, text(std::string(64, 'h'))}));

  // One name server, then none.
  g_network.ip = {192, 168, 1, 10};
  g_network.nameServers = {"9.9.9.9"};
  EXPECT_EQ(get(0xF5, 1, 5).data,
            interfaceConfig(0xC0A8010A, 0xFFFFFF00, 0xC0A80101, 0x09090909, 0));
  g_network.nameServers = {};
  g_network.hasGateway = false;
  EXPECT_EQ(get(0xF5, 1, 5).data, interfaceConfig(0xC0A8010A, 0xFFFFFF00, 0, 0, 0));
}

TEST_F(NetworkTest, GetAttributesAll) {
  g_network.hostName = "gw1";
  CipReply r = request(cip(0x01, {0x20, 0xF5, 0x24, 1}));
  EXPECT_EQ(r.status, 0x00);
  EXPECT_EQ(r.data,
            concat({u32(1),
                    u32(0x30),
                    u32(0),
                    {0x02, 0x00, 0x20, 0xF6, 0x24, 0x01},
                    interfaceConfig(0xC0A8010A, 0xFFFFFF00, 0xC0A80101, 0xC0A80102, 0x08080404),
                    {3, 0},
                    text("gw1"),
                    {0}}));

  r = request(cip(0x01, {0x20, 0xF6, 0x24, 1}));
  EXPECT_EQ(r.status, 0x00);
  ASSERT_EQ(r.data.size(), 110u);
  EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 14),
            concat({u32(100), u32(0x0F), {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}));
  EXPECT_EQ(readU32(r.data, 14), 0x24232221u);       // In Octets
  EXPECT_EQ(readU32(r.data, 14 + 40), 0x5C5B5A59u);  // Out Errors
  EXPECT_EQ(Bytes(r.data.begin() + 58, r.data.end()), Bytes(52, 0));

  // Sources that fail are sent as zeros, never as what the library left in the buffers.
  g_network.linkFails = true;
  g_network.addressesFail = true;
  g_network.hasGateway = false;
  g_network.nameServers = {};
  g_network.hostName = "";
  r = request(cip(0x01, {0x20, 0xF6, 0x24, 1}));
  EXPECT_EQ(r.data, concat({u32(0), u32(1), Bytes(102, 0)}));
  r = request(cip(0x01, {0x20, 0xF5, 0x24, 1}));
  EXPECT_EQ(r.data, concat({u32(1),
                            u32(0x30),
                            u32(0),
                            {0x02, 0x00, 0x20, 0xF6, 0x24, 0x01},
                            Bytes(20, 0),
                            {0, 0, 0, 0}}));

  // Port has no Get_Attributes_All, and no class offers one.
  EXPECT_EQ(request(cip(0x01, {0x20, 0xF4, 0x24, 1})).status, 0x08);
  for (const std::uint8_t classId : {0xF4, 0xF5, 0xF6}) {
    EXPECT_EQ(request(cip(0x01, {0x20, classId, 0x24, 0})).status, 0x08);
  }
}

TEST_F(NetworkTest, WritesToReadOnlyAttributes) {
  const GetCase cases[] = {
      {0xF5, 1, 1, 0x0E, {}}, {0xF5, 1, 2, 0x0E, {}}, {0xF5, 1, 4, 0x0E, {}},
      {0xF6, 1, 1, 0x0E, {}}, {0xF6, 1, 2, 0x0E, {}}, {0xF6, 1, 3, 0x0E, {}},
      {0xF6, 1, 4, 0x0E, {}}, {0xF6, 1, 5, 0x14, {}}, {0xF6, 1, 6, 0x14, {}},
      {0xF4, 1, 1, 0x0E, {}}, {0xF4, 1, 4, 0x0E, {}}, {0xF4, 1, 7, 0x0E, {}},
      {0xF4, 0, 1, 0x08, {}},  // class attributes: no set service
      {0xF5, 0, 1, 0x08, {}},
  };
  for (const GetCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "class " << int{c.classId} << " instance "
                                    << int{c.instance} << " attribute " << int{c.attribute});
    const CipReply r = request(cip(0x10, path(c.classId, c.instance, c.attribute), {0, 0, 0, 0}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.data.empty());
  }
  EXPECT_TRUE(g_network.calls.empty());
}

TEST_F(NetworkTest, ConfigurationControl) {
  struct Case {
    Bytes data;
    std::uint8_t status;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 0x00}, {{0, 0, 0}, 0x13},       {{0, 0, 0, 0, 0}, 0x15},
      {{2, 0, 0, 0}, 0x09}, {{0, 0, 0, 0x80}, 0x09},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set(0xF5, 3, c.data).status, c.status);
  }
}

struct WriteCase {
  const char* name;
  Bytes data;
  std::uint8_t status;
};

TEST_F(NetworkTest, InterfaceConfigurationLengths) {
  const Bytes base = goodConfig();
  const WriteCase cases[] = {
      {"21 bytes", Bytes(base.begin(), base.end() - 1), 0x13},
      {"22 bytes, no domain", base, 0x00},
      {"23 bytes, no domain", concat({base, {0}}), 0x15},
      {"domain 3, 24 bytes", interfaceConfig(kIp, kMask, kGateway, kNs1, kNs2, 3, text("ab")),
       0x13},
      {"domain 3, no pad", interfaceConfig(kIp, kMask, kGateway, kNs1, kNs2, 3, text("abc")), 0x00},
      {"domain 3, pad",
       interfaceConfig(kIp, kMask, kGateway, kNs1, kNs2, 3, concat({text("abc"), {0}})), 0x00},
      {"domain 3, 27 bytes",
       interfaceConfig(kIp, kMask, kGateway, kNs1, kNs2, 3, concat({text("abc"), {0, 0}})), 0x15},
      {"domain 4, 27 bytes",
       interfaceConfig(kIp, kMask, kGateway, kNs1, kNs2, 4, concat({text("abcd"), {0}})), 0x15},
      {"domain 48, 70 bytes", interfaceConfig(kIp, kMask, kGateway, kNs1, kNs2, 48, Bytes(48, 'd')),
       0x00},
      {"71 bytes", interfaceConfig(kIp, kMask, kGateway, kNs1, kNs2, 49, Bytes(49, 'd')), 0x15},
      {"domain past the data", interfaceConfig(kIp, kMask, kGateway, kNs1, kNs2, 0xFFFF), 0x13},
      {"domain 49 in 70 bytes",
       interfaceConfig(kIp, kMask, kGateway, kNs1, kNs2, 49, Bytes(48, 'd')), 0x13},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    nettest::resetNetwork();
    resetModuleFlag = 0;
    fs::remove(root_ / "tmp/wattcp.cfg");
    EXPECT_EQ(set(0xF5, 5, c.data).status, c.status);
    const bool accepted = c.status == 0;
    EXPECT_EQ(resetModuleFlag, accepted ? 1u : 0u);
    EXPECT_EQ(exists("tmp/wattcp.cfg"), accepted);
    EXPECT_EQ(g_network.calls.empty(), !accepted);
  }
}

TEST_F(NetworkTest, UsableAddresses) {
  struct Case {
    std::uint32_t addr;
    bool usable;
  };
  const Case cases[] = {
      {0x00000000, false}, {0x7F000001, false}, {0x0A010100, false}, {0x0A0101FF, false},
      {0xE0000101, false}, {0xEFFFFF01, false}, {0xDF010101, true},  {0xF0010101, true},
      {0x7F000002, true},  {0x0A010105, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eips_addressUsable(c.addr), c.usable) << std::hex << c.addr;
  }

  // Each unusable address in each checked position refuses the write and changes nothing; the
  // mask is not checked.
  for (const std::uint32_t bad :
       {0x00000000u, 0x7F000001u, 0x0A010100u, 0x0A0101FFu, 0xE0000101u, 0xEFFFFF01u}) {
    for (int position = 0; position < 4; ++position) {
      SCOPED_TRACE(testing::Message() << std::hex << bad << " in position " << position);
      std::uint32_t a[4] = {kIp, kGateway, kNs1, kNs2};
      a[position] = bad;
      EXPECT_EQ(set(0xF5, 5, interfaceConfig(a[0], kMask, a[1], a[2], a[3])).status, 0x09);
    }
  }
  EXPECT_TRUE(g_network.calls.empty());
  EXPECT_FALSE(exists("tmp/wattcp.cfg"));
  EXPECT_EQ(resetModuleFlag, 0u);
  EXPECT_EQ(set(0xF5, 5, interfaceConfig(kIp, 0, kGateway, kNs1, kNs2)).status, 0x00);
}

TEST_F(NetworkTest, InterfaceConfigurationIsApplied) {
  // Nothing changes before the reply has been built and the pass is over.
  ASSERT_EQ(request(cip(0x10, path(0xF5, 1, 5), goodConfig())).status, 0x00);
  EXPECT_TRUE(g_network.calls.empty());
  EXPECT_FALSE(exists("tmp/wattcp.cfg"));
  EXPECT_EQ(resetModuleFlag, 0u);
  eips_tcpip_applyPending();
  EXPECT_EQ(g_network.calls,
            (std::vector<std::string>{"removeDefaultGateway eth0", "removeDefaultGateway eth0",
                                      "removeDefaultGateway eth0", "setIPAddress eth0 10.1.1.5",
                                      "setNetworkMask eth0 255.255.0.0",
                                      "addDefaultGateway eth0 10.1.1.1", "addBroadcastRoute eth0",
                                      "setNameServers 8.8.8.8 1.1.1.1"}));
  EXPECT_EQ(resetModuleFlag, 1u);
  const std::string file = deviceFile("tmp/wattcp.cfg");
  EXPECT_EQ(file.rfind("# Automatically generated file\r\n# Last Change: ", 0), 0u) << file;
  EXPECT_NE(file.find("\r\nmy_ip=10.1.1.5\r\nnetmask=255.255.0.0\r\ngateway=10.1.1.1\r\n"),
            std::string::npos)
      << file;

  // Another interface: no broadcast route. A library that never runs out of default routes
  // does not hold the loop, and failures of the library are not the client's.
  std::strcpy(g_ENET_Name, "lo");
  g_network = nettest::Network{};
  g_network.routesNeverRunOut = true;
  g_network.failingCall = "setIPAddress";
  EXPECT_EQ(set(0xF5, 5, goodConfig()).status, 0x00);
  EXPECT_EQ(std::count(g_network.calls.begin(), g_network.calls.end(), "addBroadcastRoute lo"), 0);
  EXPECT_EQ(g_network.calls.back(), "setNameServers 8.8.8.8 1.1.1.1");
}

TEST_F(NetworkTest, SetInterfaceAddresses) {
  const int good[4] = {10, 1, 1, 5};
  const int mask[4] = {255, 255, 255, 0};
  const int high[4] = {10, 1, 1, 256};
  const int negative[4] = {10, -1, 1, 1};
  EXPECT_EQ(setInterfaceAddresses("eth0", high, mask, good), 0x30);
  EXPECT_EQ(setInterfaceAddresses("eth0", good, negative, good), 0x30);
  EXPECT_EQ(setInterfaceAddresses("eth0", good, mask, high), 0x30);
  EXPECT_TRUE(g_network.calls.empty());
  EXPECT_EQ(setInterfaceAddresses("eth0", good, mask, good), 0);
  for (const char* failing :
       {"setIPAddress", "setNetworkMask", "addDefaultGateway", "addBroadcastRoute"}) {
    g_network.failingCall = failing;
    EXPECT_EQ(setInterfaceAddresses("eth0", good, mask, good), 0x31) << failing;
  }
}

TEST_F(NetworkTest, WattcpFile) {
  std::tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 7;
  when.tm_hour = 9;
  when.tm_min = 5;
  ASSERT_EQ(writeWattcpFileAt("10.1.1.5", "255.255.0.0", "10.1.1.1", 1, when), 0);
  EXPECT_EQ(deviceFile("tmp/wattcp.cfg"),
            "# Automatically generated file\r\n"
            "# Last Change: 2026.03.07 09:05\r\n"
            "my_ip=10.1.1.5\r\n"
            "netmask=255.255.0.0\r\n"
            "gateway=10.1.1.1\r\n");
  struct stat st {};
  ASSERT_EQ(stat((root_ / "tmp/wattcp.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // No gateway: no gateway line (the mask line is always there).
  ASSERT_EQ(writeWattcpFileAt("10.1.1.5", "255.0.0.0", "", 1, when), 0);
  EXPECT_EQ(deviceFile("tmp/wattcp.cfg").substr(65), "my_ip=10.1.1.5\r\nnetmask=255.0.0.0\r\n");

  // Anything that does not parse writes nothing.
  fs::remove(root_ / "tmp/wattcp.cfg");
  for (const char* ip : {"10.1.1.256", "10.1.1", "10.1.1.5.", "a.b.c.d", "10.1.1.5 ", ""}) {
    EXPECT_EQ(writeWattcpFileAt(ip, "255.0.0.0", "10.1.1.1", 1, when), -1) << ip;
  }
  EXPECT_EQ(writeWattcpFileAt("10.1.1.5", "255.0.0.300", "10.1.1.1", 1, when), -1);
  EXPECT_EQ(writeWattcpFileAt("10.1.1.5", "255.0.0.0", "10.1.1.999", 1, when), -1);
  EXPECT_FALSE(exists("tmp/wattcp.cfg"));

  // A link planted in place of the file is not followed.
  fs::create_symlink(root_ / "etc/target", root_ / "tmp/wattcp.cfg");
  EXPECT_EQ(writeWattcpFileAt("10.1.1.5", "255.0.0.0", "10.1.1.1", 1, when), -1);
  EXPECT_FALSE(exists("etc/target"));
}

TEST_F(NetworkTest, HostNameWrites) {
  const std::string max = std::string(31, 'n') + "." + std::string(32, 'n');
  const WriteCase cases[] = {
      {"none", {}, 0x13},
      {"1 byte", {6}, 0x13},
      {"6 characters", concat({{6, 0}, text("plant1")}), 0x00},
      {"length past the data", concat({{6, 0}, text("plant")}), 0x13},
      {"6 characters and a byte more", concat({{6, 0}, text("plant1"), {0}}), 0x15},
      {"0 characters", {0, 0}, 0x00},
      {"1 character, no pad", {1, 0, 'a'}, 0x00},
      {"1 character, pad", {1, 0, 'a', 0}, 0x00},
      {"1 character, two more", {1, 0, 'a', 0, 0}, 0x15},
      {"64 characters", concat({{64, 0}, text(max)}), 0x00},
      {"65 characters", concat({{65, 0}, text(max + "n")}), 0x15},
      {"65 characters and pad", concat({{65, 0}, text(max + "n"), {0}}), 0x15},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_network.hostNamesSet.clear();
    fs::remove(root_ / "etc/hostname");
    EXPECT_EQ(set(0xF5, 6, c.data).status, c.status);
    if (c.status == 0) {
      const std::string name(c.data.begin() + 2, c.data.begin() + 2 + c.data[0]);
      EXPECT_EQ(deviceFile("etc/hostname"), name);
      EXPECT_EQ(g_network.hostNamesSet, std::vector<std::string>{name});
    } else {
      EXPECT_FALSE(exists("etc/hostname"));
      EXPECT_TRUE(g_network.hostNamesSet.empty());
    }
  }
  struct stat st {};
  ASSERT_EQ(stat((root_ / "etc/hostname").c_str(), &st), -1);
  EXPECT_EQ(set(0xF5, 6, concat({{6, 0}, text("plant1")})).status, 0x00);
  ASSERT_EQ(stat((root_ / "etc/hostname").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without the privilege to set the host name the write fails with 0x19 (the file is
  // written first); without a writable file the host name is not touched.
  g_network.setHostNameResult = -1;
  EXPECT_EQ(set(0xF5, 6, concat({{5, 0}, text("other"), {0}})).status, 0x19);
  EXPECT_EQ(deviceFile("etc/hostname"), "other");
  g_network.hostNamesSet.clear();
  fs::remove_all(root_ / "etc");
  EXPECT_EQ(set(0xF5, 6, concat({{5, 0}, text("other"), {0}})).status, 0x19);
  EXPECT_TRUE(g_network.hostNamesSet.empty());
}

TEST_F(NetworkTest, HostNameCharacters) {
  // Only a name resolvers and peers can use is stored; anything else answers 0x09 and leaves
  // the file and the host name as they were.
  const std::string label63(63, 'x');
  const struct {
    std::string name;
    bool accepted;
  } cases[] = {
      {"plant-7", true},
      {"PLC01.line-2.example", true},
      {"7", true},
      {"", true},  // clears the name
      {label63, true},
      {"a." + std::string(62, 'x'), true},  // 64 characters
      {std::string("ab\0cd", 5), false},
      {"a\nb/", false},
      {"a/b", false},
      {"a b", false},
      {"a_b", false},
      {"-plant", false},
      {"plant-", false},
      {"a.-b", false},
      {label63 + "x", false},
      {"plant.", false},
      {".plant", false},
      {"a..b", false},
      {".", false},
      {"pl\xc3\xa4nt", false},
      {"\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    g_network.hostNamesSet.clear();
    { std::ofstream(root_ / "etc/hostname", std::ios::binary) << "before"; }
    Bytes data = concat({{static_cast<std::uint8_t>(c.name.size()), 0}, text(c.name)});
    if (c.name.size() % 2 != 0) {
      data.push_back(0);
    }
    EXPECT_EQ(set(0xF5, 6, data).status, c.accepted ? 0x00 : 0x09);
    EXPECT_EQ(deviceFile("etc/hostname"), c.accepted ? c.name : "before");
    EXPECT_EQ(g_network.hostNamesSet,
              c.accepted ? std::vector<std::string>{c.name} : std::vector<std::string>{});
  }
}

TEST_F(NetworkTest, InsideUnconnectedSend) {
  // An embedded request answers as the one sent directly.
  const CipReply r = embedded(cip(0x0E, path(0xF6, 1, 3)));
  EXPECT_EQ(r.status, 0x00);
  EXPECT_EQ(r.data, (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_EQ(embedded(cip(0x10, path(0xF5, 1, 3), {0, 0, 0, 0})).status, 0x00);
  EXPECT_EQ(embedded(cip(0x10, path(0xF5, 1, 1), {0, 0, 0, 0})).status, 0x0E);
  EXPECT_EQ(embedded(cip(0x10, path(0xF5, 1, 3), {1, 0, 0, 0})).status, 0x09);
  for (const std::uint8_t classId : {0xF5, 0xF6}) {
    const Bytes all = request(cip(0x01, {0x20, classId, 0x24, 1})).data;
    EXPECT_EQ(embedded(cip(0x01, {0x20, classId, 0x24, 1})).data, all);
    EXPECT_EQ(embedded(cip(0x01, {0x20, classId, 0x24, 0})).status, 0x08);
    EXPECT_EQ(embedded(cip(0x01, {0x20, classId, 0x24, 2})).status, 0x05);
  }
  EXPECT_EQ(embedded(cip(0x01, {0x20, 0xF4, 0x24, 1})).status, 0x08);
}

}  // namespace
