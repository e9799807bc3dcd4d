#pragma once

// Drives eips_cpf_process with the send layer, the sessions and the entry's globals faked.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/encap.hpp"
#include "runtime/io_config.hpp"

namespace cpftest {

using Bytes = std::vector<std::uint8_t>;

inline void appendU16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void appendU32(Bytes& b, std::uint32_t v) {
  appendU16(b, static_cast<std::uint16_t>(v));
  appendU16(b, static_cast<std::uint16_t>(v >> 16));
}
inline std::uint16_t readU16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}
inline std::uint32_t readU32(const Bytes& b, std::size_t at) {
  return readU16(b, at) | static_cast<std::uint32_t>(readU16(b, at + 2)) << 16;
}

inline constexpr std::uint32_t kSession = 0x11223344;
inline constexpr std::int32_t kFd = 7;
inline constexpr std::uint16_t kVendor = 0x1234;
inline constexpr std::uint32_t kSerial = 0xC0FFEE01;
inline const std::string kProductName = "Velmora ZRM58 Module";

struct Capture {
  int sends = 0;
  std::int32_t sendFd = -1;
  Bytes sent;  // the last message given to local_sendTcp
  int errors = 0;
  std::uint32_t errorStatus = 0;
  int reloads = 0;
  int sessionCloses = 0;  // last references released
  struct Datagram {
    std::uint32_t addr;
    Bytes data;
    std::uint8_t dscp;
  };
  std::vector<Datagram> ioSent;  // every local_sendIoUdp
};
extern Capture g_capture;

// Sessions known to the fakes, with handles kSession, kSession + 1, ...
inline constexpr int kFakeSessions = 4;
EncapSession& fakeSession(int index);

// The address of the fake TCP peer and of the adapter.
inline constexpr std::uint32_t kPeerAddr = 0xC0A80164;   // 192.168.1.100
inline constexpr std::uint32_t kLocalAddr = 0xC0A8010A;  // 192.168.1.10

// Clears the capture, sets the standard identity, builds the timer pool, the class 3
// connection records, the assemblies of `io` (none without it) and the I/O records, and runs
// eips_cpf_init and the start-up of the objects the test lists (EIPS_OBJECT_TABLES).
void resetAdapter(const AdapterConfigBlock* io = nullptr);

// A CIP request: service, path size, path bytes, data.
Bytes cip(std::uint8_t service, const Bytes& path, const Bytes& data = {});

struct Item {
  std::uint16_t type;
  Bytes data;
};
// CPF body: interface handle 0, timeout 0, the item count and the items.
Bytes cpfBody(const std::vector<Item>& items, std::uint16_t timeout = 0);
Bytes rrBody(const Bytes& cipMessage);

void run(std::uint16_t command, const Bytes& body, std::uint32_t session = kSession);

// The request data of a Forward_Open; the tests' own types give the defaults.
struct ForwardOpenFields {
  std::uint32_t t2oId;
  std::uint16_t serial;
  std::uint16_t vendor;
  std::uint32_t originatorSerial;
  std::uint8_t multiplier;
  std::uint32_t o2tRpi;
  std::uint16_t o2tParams;
  std::uint32_t t2oRpi;
  std::uint16_t t2oParams;
  std::uint8_t transport;
  Bytes path;
  int pathSizeDelta = 0;  // announce more or fewer words than the path holds

  Bytes data() const;
};

struct SentMessage {
  std::uint16_t command = 0;
  std::uint32_t session = 0;
  std::uint32_t status = 0;
  std::uint32_t interfaceHandle = 0;
  std::uint16_t timeout = 0;
  std::vector<Item> items;
};
// Decodes the last sent message, checking that its lengths add up.
SentMessage lastSent();

struct CipReply {
  std::uint8_t service = 0;
  std::uint8_t status = 0;
  std::vector<std::uint16_t> additional;
  Bytes data;
};
CipReply decodeCipReply(const Bytes& item);

// A SendRRData carrying `cipMessage`; the decoded CIP reply of item 1.
CipReply request(const Bytes& cipMessage);

// Answers a request as dispatchEmbeddedRequest does for one carried by an Unconnected_Send;
// `cipMessage` is service, path size, path and data (cip()).
CipReply embedded(const Bytes& cipMessage);

}  // namespace cpftest
