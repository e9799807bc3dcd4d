#pragma once

// Drives eips_cpf_process with the send layer, the sessions and the entry's globals faked.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/encap.hpp"

namespace cpftest {

using Bytes = std::vector<std::uint8_t>;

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
};
extern Capture g_capture;

// Sessions known to the fakes, with handles kSession, kSession + 1, ...
inline constexpr int kFakeSessions = 4;
EncapSession& fakeSession(int index);

// Clears the capture, sets the standard identity, builds the timer pool and the class 3
// connection records, and runs eips_cpf_init.
void resetAdapter();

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

}  // namespace cpftest
