/*
 * Exercises the C functions declared in vuvivi.h from the outside: a test writes a key=value state
 * file, calls functions, then compares the returned byte records, the rewritten state file and the
 * journal lines with expected values. The fixture puts these files under a temporary directory
 * passed through DEVICE_ROOT, and empties it before each test so that nothing carries over. The
 * loopback and MAC tests instead compare results with the real network interfaces under
 * /sys/class/net. Environment variables, signal handlers and timers belong to the whole process,
 * so the tests that change them put them back before ending.
 */
#include "vuvivi.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::MatchesRegex;

// The root path is chosen once per suite and stays the same, because DEVICE_ROOT is set only once;
// isolation between tests comes from emptying that directory, not from a new path.
class VuviviTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vuvivi_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("DEVICE_ROOT", root_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): before any thread
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  void SetUp() override {
    // Only the bare root is recreated. Subdirectories such as var/lib/vuvivi are absent until
    // writeState or a tested call makes them, so each test also starts with no state, LED or
    // journal file.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }

  static fs::path statePath() { return fs::path(root_) / "var/lib/vuvivi/state"; }
  static fs::path ledPath() { return fs::path(root_) / "var/lib/vuvivi/led"; }

  // Replaces the whole state file, since opening an ofstream truncates it. The temporary stream is
  // closed at the end of the statement, so the text is on disk before the next call reads it.
  static void writeState(const std::string& text) {
    fs::create_directories(statePath().parent_path());
    std::ofstream(statePath()) << text;
  }

  // A missing file gives an empty string, the same as an empty file. The polling in the daemon
  // test relies on this while its report does not exist yet.
  static std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Returns the lines oldest first, without their newlines; a journal that was never created gives
  // an empty vector.
  static std::vector<std::string> journal() {
    std::ifstream in(fs::path(root_) / "var/log/vuvivi.journal");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  static std::string lastJournalLine() {
    const auto lines = journal();
    return lines.empty() ? std::string() : lines.back();
  }

  // Uses EXPECT because ASSERT needs a function returning void. A wrong result code is therefore
  // reported but the record still comes back, which lets the malformed-value test inspect what was
  // filled in despite the -1.
  static std::array<unsigned char, VUVIVI_DIAG_RECORD_SIZE> diagnostic(int expectedResult = 0) {
    std::array<unsigned char, VUVIVI_DIAG_RECORD_SIZE> record{};
    EXPECT_EQ(eipGetDiagnostic(record.data()), expectedResult);
    return record;
  }

  static inline std::string root_;
};

std::vector<unsigned char> bytes(const unsigned char* data, std::size_t size) {
  return {data, data + size};
}

// Builds the expected content of a fixed-width text field: cut at size, otherwise padded with
// zeros. "v1A \x" in 24 bytes becomes 6 characters and 18 zeros; a value that fills the field has
// no terminator.
std::vector<unsigned char> text(const std::string& value, std::size_t size) {
  std::vector<unsigned char> out(size, 0);
  std::memcpy(out.data(), value.data(), std::min(size, value.size()));
  return out;
}

TEST_F(VuviviTest, DiagnosticRecordHoldsStateValuesAtTheirOffsets) {
  EXPECT_EQ(diagnostic(), (std::array<unsigned char, VUVIVI_DIAG_RECORD_SIZE>{}))
      << "no state file means zeros";

  // The length of expected sets how many bytes are compared, so it also states the field's width.
  struct Case {
    std::string line;
    std::size_t offset;
    std::vector<unsigned char> expected;
  };
  // Integers are stored low byte first, so 0x01020304 becomes 4, 3, 2, 1, and -70 becomes 256 - 70
  // = 0xBA. The MAC address is reversed too, while the IP address keeps its written order. The
  // phone number is cut to 18 bytes, because the IMEI field starts right after it at 110 + 18 =
  // 128.
  const std::vector<Case> cases = {
      {"diag.RSSI=-70", 0, {0xBA}},
      {"diag.Max_RSSI=200", 2, {200}},  // unsigned spelling of the same byte
      {"diag.Cell_Net_State = 0x05 ", 3, {5}},
      {"diag.MAC_Address=00:11:22:33:44:55", 4, {0x55, 0x44, 0x33, 0x22, 0x11, 0x00}},
      {"diag.WAN_IP=10.1.2.3", 10, {10, 1, 2, 3}},
      {"diag.Cell_Net_Disconnects=0x01020304", 14, {4, 3, 2, 1}},
      {"diag.SMS_MSGs_Free=-1", 42, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"diag.Power_Year=0x0102", 46, {2, 1}},
      {"diag.Power_Sec=59", 56, {59, 0}},
      {"diag.Link_Hours=4294967295", 62, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"diag.Link_Sec=0x0A0B", 68, {0x0B, 0x0A}},
      {"diag.Data_Usage_Previous_Month=65536", 82, {0, 0, 1, 0}},
      {"diag.FW_Version=v1\\x41 \\\\x", 86, text("v1A \\x", 24)},
      {"diag.Phone_Number=+49 170 1234567890123", 110, text("+49 170 1234567890", 18)},
      {"diag.IMEI=356938035643809", 128, text("356938035643809", 20)},
      {"diag.Tunnel_Status=1", 148, {1}},
  };
  std::string state = "# operator notes\n\ndiag.Power_Sec=1\n";  // overridden by a later line
  for (const Case& c : cases) {
    state += c.line + "\n";
  }
  writeState(state);

  // One read covers all the cases together, so a value written too wide can show up as damage in a
  // neighbouring field.
  const auto record = diagnostic();
  for (const Case& c : cases) {
    EXPECT_EQ(bytes(record.data() + c.offset, c.expected.size()), c.expected) << c.line;
  }
  EXPECT_TRUE(journal().empty()) << "reads are not journaled";
}

TEST_F(VuviviTest, MalformedValueFailsTheReadButFillsTheRest) {
  // The bad values cover a number too large for one byte, a non-number, too few address parts and
  // an unknown escape. The valid line comes after the bad one, so finding 3 at offset 148 shows
  // that reading went on past the error.
  for (const char* bad : {"diag.RSSI=300", "diag.RSSI=abc", "diag.WAN_IP=10.1.2",
                          "diag.IMEI=bad\\q", "diag.MAC_Address=00:11"}) {
    writeState(std::string(bad) + "\ndiag.Tunnel_Status=3\n");
    const auto record = diagnostic(-1);
    EXPECT_EQ(record[148], 3) << bad;
  }
}

TEST_F(VuviviTest, ReceivedSmsIsReadInBothModesUntilCleared) {
  writeState(
      "sms.DateTime=24/05/01,12:00:00+08\n"
      "sms.Phone_Number=+4917012345\n"
      "sms.Text_Str=line one\\nline two\n");
  // Both modes must return the same message, and the second pass also shows that the first read
  // did not consume it. The fields lie at 0, 32 and 56, with widths of 32, 24 and 160 bytes.
  for (const int mode : {1, 0}) {
    std::array<unsigned char, VUVIVI_SMS_RECORD_SIZE> record{};
    ASSERT_EQ(eipReadSms(record.data(), mode), 0);
    EXPECT_EQ(bytes(record.data(), 32), text("24/05/01,12:00:00+08", 32));
    EXPECT_EQ(bytes(record.data() + 32, 24), text("+4917012345", 24));
    EXPECT_EQ(bytes(record.data() + 56, 160), text("line one\nline two", 160));
  }

  ASSERT_EQ(eipClearSms(), 0);
  std::array<unsigned char, VUVIVI_SMS_RECORD_SIZE> record{};
  // The non-zero fill proves that reading a cleared message writes zeros over the whole record
  // instead of leaving the buffer alone.
  record.fill(0xAA);
  ASSERT_EQ(eipReadSms(record.data(), 1), 0);
  EXPECT_EQ(record, (std::array<unsigned char, VUVIVI_SMS_RECORD_SIZE>{}));
  EXPECT_EQ(eipReadSms(record.data(), 2), -1);
  // Two reads came after eipClearSms, one of them rejected, yet its line is still the last: reads
  // leave no journal entry.
  EXPECT_THAT(lastJournalLine(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z "
                           "eipClearSms"));
}

TEST_F(VuviviTest, SendSmsJournalsTheDecodedRequest) {
  writeState("diag.SMS_MSGs_Sent=7\n");
  struct Case {
    std::string text;
    std::vector<std::string> numbers;
    std::string journal;
    int sentAfter;
  };
  // The sent counter carries over between cases: 7 + 2 recipients = 9, then 9 + 1 = 10, and no
  // recipients leaves it at 10. In the second case the size counts the 10 raw bytes, while the
  // journal shows the quotes, newline and control byte escaped.
  const std::vector<Case> cases = {
      {"hello",
       {"+4912345", "+4967890"},
       R"(size=5 count=2 text="hello" to="+4912345","+4967890")",
       9},
      {"say \"hi\"\n\x01", {"110"}, R"(size=10 count=1 text="say \"hi\"\n\x01" to="110")", 10},
      {"", {}, R"(size=0 count=0 text="" to=)", 10},
  };
  for (const Case& c : cases) {
    // Request layout: text length in byte 0, recipient count in byte 2, text from byte 4, then
    // numbers from byte 164 in 24-byte slots. The second number thus starts at 188. Zero-filling
    // leaves the shorter numbers padded with zeros.
    std::array<unsigned char, VUVIVI_SMS_REQUEST_SIZE> request{};
    request[0] = static_cast<unsigned char>(c.text.size());
    request[2] = static_cast<unsigned char>(c.numbers.size());
    std::memcpy(request.data() + 4, c.text.data(), c.text.size());
    for (std::size_t i = 0; i < c.numbers.size(); ++i) {
      std::memcpy(request.data() + 164 + 24 * i, c.numbers[i].data(), c.numbers[i].size());
    }
    ASSERT_EQ(eipSendSms(request.data()), 0);
    EXPECT_THAT(lastJournalLine(), EndsWith(" eipSendSms " + c.journal));
    const auto record = diagnostic();
    EXPECT_EQ(record[34], c.sentAfter) << "SMS_MSGs_Sent counts one per recipient";
  }
}

TEST_F(VuviviTest, ActionsChangeTheStateAndAreJournaled) {
  writeState(
      "diag.RSSI=-60\ndiag.Min_RSSI=-90\ndiag.Max_RSSI=-40\ndiag.LAN_KBytes_Sent=5\n"
      "diag.SMS_MSGs_Received=3\ndiag.Data_Usage_Current_Day=77\ndiag.Tunnel_Status=1\n");
  ASSERT_EQ(eipResetDiagnostic(), 0);
  auto record = diagnostic();
  // The reset pulls both extremes to the current reading: minimum -90 and maximum -40 both become
  // -60. The cast is needed because the record holds unsigned bytes, where -60 reads as 196.
  EXPECT_EQ(static_cast<int8_t>(record[1]), -60);
  EXPECT_EQ(static_cast<int8_t>(record[2]), -60);
  EXPECT_EQ(record[18], 0);
  EXPECT_EQ(record[38], 0);
  EXPECT_EQ(record[70], 77) << "usage figures survive a counter reset";
  EXPECT_EQ(record[148], 1);

  ASSERT_EQ(eipSetTunnelInhibit(), 0);
  EXPECT_EQ(diagnostic()[148], 2) << "an inhibited tunnel reports status 2";
  ASSERT_EQ(eipRebootModule(), 0);
  ASSERT_EQ(eipRebootModule(), 0);
  ASSERT_EQ(eipInitDiagnostic(), 0);

  std::vector<std::string> functions;
  for (const std::string& line : journal()) {
    // Drops the timestamp, which differs on each run, by keeping what follows the first space. The
    // diagnostic reads made in between must not appear in the list.
    functions.push_back(line.substr(line.find(' ') + 1));
  }
  EXPECT_THAT(functions, ElementsAre("eipResetDiagnostic", "eipSetTunnelInhibit", "eipRebootModule",
                                     "eipRebootModule", "eipInitDiagnostic"));
  const std::string state = readFile(statePath());
  EXPECT_THAT(state, ::testing::HasSubstr("module.reboots=2\n"));
  EXPECT_THAT(state, ::testing::HasSubstr("tunnel.inhibit=1\n"));
}

TEST_F(VuviviTest, NetworkChangesAreRecordedNotApplied) {
  const unsigned char ip[4] = {192, 168, 1, 10};
  const unsigned char mask[4] = {255, 255, 255, 0};
  const unsigned char gateway[4] = {192, 168, 1, 1};

  // The adapter removes default routes until none is left: one exists after start.
  EXPECT_EQ(removeDefaultGateway("eth0"), 0);
  // The first call used up the one initial route, so this one fails. It is still journaled, with
  // removed=0.
  EXPECT_NE(removeDefaultGateway("eth0"), 0);
  EXPECT_EQ(setIPAddress("eth0", ip), 0);
  EXPECT_EQ(setNetworkMask("eth0", mask), 0);
  EXPECT_EQ(addDefaultGateway("eth0", gateway), 0);
  EXPECT_EQ(addBroadcastRoute("eth0"), 0);
  EXPECT_EQ(setNameServers("8.8.8.8", "1.1.1.1"), 0);

  std::vector<std::string> calls;
  for (const std::string& line : journal()) {
    calls.push_back(line.substr(line.find(' ') + 1));
  }
  EXPECT_THAT(calls, ElementsAre(R"(removeDefaultGateway ifname="eth0" removed=1)",
                                 R"(removeDefaultGateway ifname="eth0" removed=0)",
                                 R"(setIPAddress ifname="eth0" addr=192.168.1.10)",
                                 R"(setNetworkMask ifname="eth0" mask=255.255.255.0)",
                                 R"(addDefaultGateway ifname="eth0" gateway=192.168.1.1)",
                                 R"(addBroadcastRoute ifname="eth0")",
                                 R"(setNameServers first="8.8.8.8" second="1.1.1.1")"));
  const std::string state = readFile(statePath());
  // The route count is 1 again because addDefaultGateway restored what the first removal took
  // away.
  for (const char* line : {"net.ip=192.168.1.10\n", "net.mask=255.255.255.0\n",
                           "net.gateway=192.168.1.1\n", "net.default_routes=1\n",
                           "net.broadcast_route=1\n", "dns.1=8.8.8.8\n", "dns.2=1.1.1.1\n"}) {
    EXPECT_THAT(state, ::testing::HasSubstr(line));
  }

  char first[VUVIVI_NAME_SERVER_SIZE] = {};
  char second[VUVIVI_NAME_SERVER_SIZE] = {};
  EXPECT_EQ(getNameServers(first, second), 2);
  EXPECT_STREQ(first, "8.8.8.8");
  EXPECT_STREQ(second, "1.1.1.1");
  // The first address is valid, so this checks that both are validated before either is stored.
  EXPECT_NE(setNameServers("9.9.9.9", "not an address"), 0);
  EXPECT_EQ(getNameServers(first, second), 2) << "a rejected call changes nothing";
  EXPECT_STREQ(first, "8.8.8.8");
  // An empty first server is skipped and the second moves into its slot, so the count is 1 and the
  // address comes back in first.
  EXPECT_EQ(setNameServers("", "9.9.9.9"), 0);
  EXPECT_EQ(getNameServers(first, second), 1);
  EXPECT_STREQ(first, "9.9.9.9");

  // An operator-set count is honoured, and a nonsense one still ends the loop.
  for (const auto& [count, removals] : {std::pair{"3", 3}, std::pair{"-2", 0}, {"x", 0}}) {
    writeState(std::string("net.default_routes=") + count + "\n");
    int removed = 0;
    // The limit of 10 stops the test from hanging if removals never ran out. A count of "3" gives
    // three successes and then a failure, while "-2" and "x" fail on the first call.
    while (removeDefaultGateway("eth0") == 0 && removed < 10) {
      ++removed;
    }
    EXPECT_EQ(removed, removals) << count;
  }
}

TEST_F(VuviviTest, OptInToApplyHoldsOnlyForTheNamespaceItNames) {
  // Values that do not name this process's namespace leave the change recorded only. The
  // interface does not exist: even a broken guard could change nothing, and the journal would
  // show the attempt.
  const unsigned char ip[4] = {10, 9, 9, 9};
  for (const char* value : {"1", "yes", "net:[1]", ""}) {
    setenv("VUVIVI_APPLY_NETWORK", value, 1);  // NOLINT(concurrency-mt-unsafe): single thread
    EXPECT_EQ(setIPAddress("zrmnone0", ip), 0) << value;
    EXPECT_EQ(addDefaultGateway("zrmnone0", ip), 0) << value;
    // State persists across the loop, and only one default route exists at the start. The
    // addDefaultGateway call in each pass is what keeps the removal below succeeding on later
    // passes.
    EXPECT_EQ(addBroadcastRoute("zrmnone0"), 0) << value;
    EXPECT_EQ(removeDefaultGateway("zrmnone0"), 0) << value;
  }
  // The environment is shared by the whole process, so a leftover value would reach the tests that
  // run later.
  unsetenv("VUVIVI_APPLY_NETWORK");  // NOLINT(concurrency-mt-unsafe)
  for (const std::string& line : journal()) {
    EXPECT_EQ(line.find("applied="), std::string::npos) << line;
  }
}

// Element 1 is switched on and off again while element 0 must stay at 1, so updating one element
// has to preserve the other. The values live in their own file: the state file stays byte for byte
// the same and the journal gets no line. Element 2 is out of range.
TEST_F(VuviviTest, IndicatorElementsAreRecordedAndKeepOtherValues) {
  writeState("diag.RSSI=-50\n");
  EXPECT_EQ(eipSetNSLed(0, 1), 0);
  EXPECT_EQ(eipSetNSLed(1, 1), 0);
  EXPECT_EQ(eipSetNSLed(1, 0), 0);
  EXPECT_NE(eipSetNSLed(2, 1), 0);
  EXPECT_EQ(readFile(ledPath()), "led.0=1\nled.1=0\n");
  EXPECT_EQ(readFile(statePath()), "diag.RSSI=-50\n");
  for (const std::string& line : journal()) {
    EXPECT_EQ(line.find(" eipSetNSLed "), std::string::npos) << line;
  }
}

// volatile sig_atomic_t is the type the language allows a signal handler to share with the code it
// interrupts.
volatile sig_atomic_t gBlinks = 0;
constexpr int kMaxBlinks = 40;

// Re-armed from the handler, and only a bounded number of times: a periodic timer outruns a
// slow (emulated) machine and starves the calls it is meant to interrupt.
void blink(int) {
  // Writes the parity before counting, so after n blinks the stored value is (n - 1) % 2. After
  // all 40 blinks that is 39 % 2 = 1, which the test recomputes at its end.
  eipSetNSLed(0, gBlinks % 2);
  gBlinks = gBlinks + 1;
  if (gBlinks < kMaxBlinks) {
    // The zero interval makes this a one-shot timer, firing once after 1000 microseconds; the next
    // blink needs a new call.
    itimerval next{{0, 0}, {0, 1000}};
    setitimer(ITIMER_REAL, &next, nullptr);
  }
}

TEST_F(VuviviTest, IndicatorDrivenFromSignalHandlerLosesNoUpdate) {
  // The adapter drives the indicator from signal handlers while its main loop may be in the
  // middle of another call that rewrites the same state.
  struct sigaction action {};
  // The flags stay zero, so SA_RESTART is not set and a blocking system call interrupted by a
  // blink can fail with EINTR. The sends below must cope with that.
  action.sa_handler = blink;
  // The handler has to be installed before the timer starts, because the default action of SIGALRM
  // ends the process.
  ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
  itimerval timer{{0, 0}, {0, 1000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
  std::array<unsigned char, VUVIVI_SMS_REQUEST_SIZE> request{};
  // One recipient with empty text, so each send adds exactly 1 to the counter. The total of 100
  // fits in the single byte checked at offset 34.
  request[2] = 1;
  constexpr int kSends = 100;
  for (int i = 0; i < kSends; ++i) {
    ASSERT_EQ(eipSendSms(request.data()), 0);
  }
  // A zero timer value disarms the timer. This comes before the default action is restored, since
  // an alarm arriving after that would kill the test process.
  timer = {};
  setitimer(ITIMER_REAL, &timer, nullptr);
  static_cast<void>(signal(SIGALRM, SIG_DFL));

  // Without at least one blink no call was interrupted and the checks below would prove nothing.
  EXPECT_GT(gBlinks, 0);
  EXPECT_EQ(diagnostic()[34], kSends);
  // Counts exact matches with the number of sends, so both a lost and a duplicated journal line
  // fail the test.
  int sendLines = 0;
  for (const std::string& line : journal()) {
    sendLines += line.find(" eipSendSms ") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(sendLines, kSends);
  // The last blink is what the state holds.
  const std::string led0 = std::string("led.0=") + ((gBlinks - 1) % 2 != 0 ? "1" : "0");
  EXPECT_NE(readFile(ledPath()).find(led0), std::string::npos);
}

TEST_F(VuviviTest, LoopbackIsReadFromTheSystem) {
  unsigned char address[4] = {};
  ASSERT_EQ(getIPAddress("lo", address), 0);
  EXPECT_THAT(address, ElementsAre(127, 0, 0, 1));
  ASSERT_EQ(getNetworkMask("lo", address), 0);
  EXPECT_THAT(address, ElementsAre(255, 0, 0, 0));
  // The preset nines show that a failed lookup leaves the caller's buffer untouched; loopback has
  // no default gateway.
  unsigned char gateway[4] = {9, 9, 9, 9};
  EXPECT_NE(getDefaultGateway("lo", gateway), 0);
  EXPECT_THAT(gateway, ElementsAre(9, 9, 9, 9));

  // Starting from 7 proves that the call writes zeros itself, since a value left alone would make
  // the sum non-zero.
  uint32_t speed = 7;
  uint32_t duplex = 7;
  uint32_t autoneg = 7;
  ASSERT_EQ(getifconfig("lo", &speed, &duplex, &autoneg), 0);
  EXPECT_EQ(speed + duplex + autoneg, 0u);

  const auto sysCounter = [](const char* name) {
    std::ifstream in(std::string("/sys/class/net/lo/statistics/") + name);
    uint64_t value = 0;
    in >> value;
    return value;
  };
  // Reads an 8-byte counter stored low byte first by starting at the highest byte. Bytes 2, 1
  // followed by six zeros give 0x0102 = 258.
  const auto recordCounter = [](const unsigned char* record, std::size_t offset) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
      value = (value << 8) | record[offset + i];
    }
    return value;
  };
  // Other traffic may move the counters while the test runs, so equality cannot be expected. The
  // value in the record must lie between a system reading taken before the call and one taken
  // after it.
  const uint64_t rxBefore = sysCounter("rx_bytes");
  const uint64_t txBefore = sysCounter("tx_bytes");
  std::array<unsigned char, VUVIVI_IFINFO_RECORD_SIZE> record{};
  ASSERT_EQ(getifinfo("lo", record.data()), 0);
  EXPECT_GE(recordCounter(record.data(), 32), rxBefore);
  EXPECT_LE(recordCounter(record.data(), 32), sysCounter("rx_bytes"));
  EXPECT_GE(recordCounter(record.data(), 64), txBefore);
  EXPECT_LE(recordCounter(record.data(), 64), sysCounter("tx_bytes"));

  unsigned char mac[6];
  EXPECT_NE(getIPAddress("nosuch0", address), 0);
  EXPECT_NE(getMACAddress("nosuch0", mac), 0);
  EXPECT_NE(getifconfig("nosuch0", &speed, &duplex, &autoneg), 0);
  EXPECT_NE(getifinfo("nosuch0", record.data()), 0);
  // This name exceeds the 16 bytes, terminator included, that Linux allows for an interface name,
  // so it must be refused and not shortened.
  EXPECT_NE(getIPAddress("a-name-longer-than-ifnamsiz", address), 0);
}

// Compares the result with the address the kernel publishes in sysfs, so no hardware address is
// fixed in the test. Loopback is left out, as are entries whose address does not parse into six
// octets, including those with no readable address file.
TEST_F(VuviviTest, MacAddressComesLastOctetFirst) {
  for (const auto& entry : fs::directory_iterator("/sys/class/net")) {
    unsigned int octets[6];
    const std::string address = readFile(entry.path() / "address");
    if (entry.path().filename() == "lo" ||
        sscanf(address.c_str(), "%x:%x:%x:%x:%x:%x", &octets[0], &octets[1], &octets[2], &octets[3],
               &octets[4], &octets[5]) != 6) {
      continue;
    }
    unsigned char mac[6];
    ASSERT_EQ(getMACAddress(entry.path().filename().c_str(), mac), 0);
    EXPECT_THAT(mac, ElementsAre(octets[5], octets[4], octets[3], octets[2], octets[1], octets[0]))
        << entry.path();
    // One suitable interface is enough; the skip below is reached only when the loop found none.
    return;
  }
  GTEST_SKIP() << "no interface with an Ethernet address";
}

TEST_F(VuviviTest, DaemonizeInForegroundOnlyWritesThePidFile) {
  setenv("VUVIVI_FOREGROUND", "1", 1);  // NOLINT(concurrency-mt-unsafe): single-threaded test
  ASSERT_EQ(utilsDaemonize("zrm20eip", "/var/run/zrm20eip.pid"), 0);
  unsetenv("VUVIVI_FOREGROUND");  // NOLINT(concurrency-mt-unsafe)
  // The absolute path passed in lands below DEVICE_ROOT, while the journal keeps it as the caller
  // wrote it. SetUp made no var/run, so the call has to create that directory. The PID is this
  // process's own, which shows that no fork took place.
  EXPECT_EQ(readFile(fs::path(root_) / "var/run/zrm20eip.pid"), std::to_string(getpid()) + "\n");
  EXPECT_THAT(lastJournalLine(),
              EndsWith(" utilsDaemonize name=\"zrm20eip\" pidFile=\"/var/run/zrm20eip.pid\" pid=" +
                       std::to_string(getpid()) + " foreground=1"));
}

TEST_F(VuviviTest, DaemonizeDetachesIntoANewSession) {
  const fs::path pidFile = fs::path(root_) / "var/run/d.pid";
  const fs::path report = fs::path(root_) / "report";
  // utilsDaemonize ends the process that calls it and goes on in a new one, so it runs in a forked
  // child; called directly, it would end the test runner.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    unsetenv("VUVIVI_FOREGROUND");  // NOLINT(concurrency-mt-unsafe)
    const int result = utilsDaemonize("d", "/var/run/d.pid");
    struct stat in {};
    struct stat null {};
    // A device file is identified by st_rdev, so equal values mean that descriptor 0 now refers to
    // /dev/null.
    const bool stdinIsNull =
        fstat(0, &in) == 0 && stat("/dev/null", &null) == 0 && in.st_rdev == null.st_rdev;
    // Runs in the detached process, which cannot report through test assertions, so its findings
    // go into a file for the test process to check.
    std::ofstream(report) << result << " " << (getsid(0) == getpid()) << " " << stdinIsNull << " "
                          << getpid() << "\n";
    // _exit skips exit handlers and static destructors, so this copy of the test program does not
    // run the runner's cleanup.
    _exit(0);
  }
  int status = 0;
  // Waits for the forked child only. The daemon is not a direct child of this process, so it
  // cannot be waited for and its report has to be polled.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the parent exits 0";

  std::string reported;
  // Polls for at most 200 x 25 ms = 5 seconds. The newline is written last, so seeing it means
  // that the report line is complete.
  for (int i = 0; i < 200 && reported.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    reported = readFile(report);
  }
  std::istringstream fields(reported);
  // The starting values fail the checks below if no report arrived, because reading from an empty
  // stream leaves them unchanged.
  int result = -1;
  int leader = 0;
  int stdinIsNull = 0;
  pid_t daemonPid = 0;
  fields >> result >> leader >> stdinIsNull >> daemonPid;
  EXPECT_EQ(result, 0);
  EXPECT_EQ(leader, 1);
  EXPECT_EQ(stdinIsNull, 1);
  EXPECT_NE(daemonPid, child);
  // The PID file must name the surviving daemon and not the child that made the call and exited.
  EXPECT_EQ(readFile(pidFile), std::to_string(daemonPid) + "\n");
}

}  // namespace
