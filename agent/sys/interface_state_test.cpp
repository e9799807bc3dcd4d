#include "sys/interface_state.hpp"

#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "logging/log_capture_testing.hpp"
#include "logging/logger.hpp"

namespace {

using logging::testing::LogCapture;

[[maybe_unused]] ::testing::Environment* const logCapture =
    ::testing::AddGlobalTestEnvironment(new LogCapture("interface_state_test"));

// New lines of the log since the last call.
std::string newLogLines() {
  static std::size_t seen = 0;
  const std::string all = LogCapture::Text();
  std::string fresh = all.substr(std::min(seen, all.size()));
  seen = all.size();
  return fresh;
}

template <typename T>
void put(std::vector<std::uint8_t>& buf, T v) {
  std::uint8_t bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  buf.insert(buf.end(), bytes, bytes + sizeof v);
}

// One netlink message in host byte order, padded to four bytes as the kernel sends it.
std::vector<std::uint8_t> message(std::uint16_t type, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> buf;
  put<std::uint32_t>(buf, static_cast<std::uint32_t>(16 + payload.size()));
  put<std::uint16_t>(buf, type);
  put<std::uint16_t>(buf, 0);
  put<std::uint32_t>(buf, 7);
  put<std::uint32_t>(buf, 0);
  buf.insert(buf.end(), payload.begin(), payload.end());
  buf.resize((buf.size() + 3) & ~std::size_t{3});
  return buf;
}

// An interface-information header: family, pad, type, index, flags, change mask.
std::vector<std::uint8_t> ifInfo(std::uint32_t flags) {
  std::vector<std::uint8_t> buf{0, 0};
  put<std::uint16_t>(buf, 1);
  put<std::int32_t>(buf, 2);
  put<std::uint32_t>(buf, flags);
  put<std::uint32_t>(buf, 0xffffffff);
  return buf;
}

sys::NetlinkMessage parsedOne(const std::vector<std::uint8_t>& bytes) {
  auto messages = sys::parseNetlinkDatagram(bytes.data(), bytes.size());
  EXPECT_TRUE(messages.ok()) << messages.error();
  EXPECT_EQ(messages.ok() ? messages->size() : 0u, 1u);
  return messages.ok() && !messages->empty() ? messages->front() : sys::NetlinkMessage{};
}

TEST(CheckMessage, ClassifiesByHeaderType) {
  constexpr std::uint32_t kUpRunning = 0x1 | 0x40;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool change;
    const char* log;  // the line logged, or nothing
  };
  const Case cases[] = {
      {"new link, running", message(16, ifInfo(kUpRunning)), true,
       "Interface state changed to running\n"},
      {"new link, not running", message(16, ifInfo(0x1)), true,
       "Interface state changed to NOT running\n"},
      {"new link, short payload", message(16, {0, 0, 1, 0, 2, 0, 0, 0, 0x41, 0}), false, ""},
      {"done", message(3, {0, 0, 0, 0}), false, "done Message received\n"},
      {"new neighbour", message(28, {1, 2, 3, 4}), false, ""},
      {"deleted neighbour", message(29, {}), false, ""},
      {"deleted link", message(17, ifInfo(kUpRunning)), false, "unknown header type\n"},
  };
  newLogLines();
  for (const Case& c : cases) {
    EXPECT_EQ(sys::checkMessage(parsedOne(c.bytes)), c.change) << c.what;
    EXPECT_EQ(newLogLines(), c.log) << c.what;
  }
}

TEST(ParseNetlinkDatagram, SplitsByHeaderFraming) {
  // A 5-byte payload is padded to 8: the next message starts at the aligned offset.
  std::vector<std::uint8_t> datagram = message(28, {9, 9, 9, 9, 9});
  const auto second = message(16, ifInfo(0x40));
  datagram.insert(datagram.end(), second.begin(), second.end());
  auto messages = sys::parseNetlinkDatagram(datagram.data(), datagram.size());
  ASSERT_TRUE(messages.ok()) << messages.error();
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].Type, 28);
  EXPECT_EQ((*messages)[0].Data.size(), 5u);
  EXPECT_EQ((*messages)[0].Seq, 7u);
  EXPECT_EQ((*messages)[1].Type, 16);
  EXPECT_EQ((*messages)[1].Data, ifInfo(0x40));

  std::vector<std::uint8_t> overlong = message(16, ifInfo(0x40));
  overlong[0] = 200;
  std::vector<std::uint8_t> tooSmall = message(16, {});
  tooSmall[0] = 8;
  EXPECT_EQ(sys::parseNetlinkDatagram(overlong.data(), overlong.size()).error().text(),
            "invalid argument");
  EXPECT_EQ(sys::parseNetlinkDatagram(tooSmall.data(), tooSmall.size()).error().text(),
            "invalid argument");
  EXPECT_EQ(sys::parseNetlinkDatagram(datagram.data(), 15).error().text(),
            "Got short response from netlink");
}

// Every message is classified, and one waiting change is all the channel ever holds: the
// reader never waits for a consumer that does not keep up.
TEST(SignalChanges, KeepsOneWaitingChange) {
  std::vector<sys::NetlinkMessage> messages;
  for (int i = 0; i < 600; ++i) {
    messages.push_back(parsedOne(message(16, ifInfo(i % 2 == 0 ? 0x40 : 0))));
  }
  messages.push_back(parsedOne(message(17, ifInfo(0))));
  common::Channel<bool> changes(1);
  newLogLines();
  sys::signalChanges(messages, changes);
  EXPECT_EQ(changes.size(), 1u);
  const std::string log = newLogLines();
  EXPECT_NE(log.find("unknown header type\n"), std::string::npos);
  EXPECT_NE(log.find("Interface state changed to NOT running\n"), std::string::npos);

  common::Channel<bool> none(1);
  sys::signalChanges({parsedOne(message(28, {1, 2, 3, 4}))}, none);
  EXPECT_EQ(none.size(), 0u);
}

bool setLoopbackUp(int fd, bool up) {
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
    return false;
  }
  req.ifr_flags = static_cast<short>(up ? (req.ifr_flags | IFF_UP) : (req.ifr_flags & ~IFF_UP));
  return ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
}

// The whole monitor against the kernel, in a network namespace of its own so the host's
// interfaces are never touched: switching that namespace's loopback signals a change.
TEST(MonitorInterfaceState, SignalsLinkChangesOfTheKernelUntilStopped) {
  auto changes = std::make_shared<common::Channel<bool>>(1);
  struct Made {
    int control = -1;
    std::unique_ptr<sys::InterfaceMonitor> monitor;
  };
  // Sockets made in a namespace of its own stay there for the test thread to use.
  Made made = std::async(std::launch::async, [changes] {
                Made m;
                if (::unshare(CLONE_NEWNET) != 0) {
                  return m;
                }
                m.control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                auto monitor = sys::InterfaceMonitor::Start(changes);
                EXPECT_TRUE(monitor.ok()) << monitor.error();
                if (monitor) {
                  m.monitor = std::move(*monitor);
                }
                return m;
              }).get();
  if (made.control < 0) {
    GTEST_SKIP() << "no network namespace (needs CAP_SYS_ADMIN)";
  }
  ASSERT_TRUE(made.monitor);
  const int fd = made.control;
  newLogLines();
  bool signalled = false;
  for (int i = 0; i < 50 && !signalled; ++i) {
    ASSERT_TRUE(setLoopbackUp(fd, i % 2 == 0));
    signalled = changes->recvFor(std::chrono::milliseconds(200)).value_or(false);
  }
  ASSERT_TRUE(signalled);
  ASSERT_TRUE(setLoopbackUp(fd, false));
  // A loaded machine may take a while to deliver the netlink message.
  bool down = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!down && std::chrono::steady_clock::now() < deadline) {
    changes->recvFor(std::chrono::milliseconds(100));
    down = newLogLines().find("Interface state changed to NOT running") != std::string::npos;
  }
  EXPECT_TRUE(down);

  // Stop returns while the thread waits on the socket; nothing is signalled afterwards.
  const auto before = std::chrono::steady_clock::now();
  made.monitor->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  (void)changes->tryRecv();
  ASSERT_TRUE(setLoopbackUp(fd, true));
  EXPECT_FALSE(changes->recvFor(std::chrono::milliseconds(300)));
  made.monitor.reset();
  ::close(fd);
}

}  // namespace
