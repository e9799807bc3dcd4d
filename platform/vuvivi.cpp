// Our replacement of the gateway platform library. The network interface is read from the
// running system and changed only with an explicit opt-in inside a network namespace of its
// own (apply.hpp); the cellular module, the SMS store, the status indicator
// and requested network changes live in a state file under DEVICE_ROOT, and every action is
// appended to a journal (see README.md for both formats).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include "apply.hpp"
#include "device_files.hpp"
#include "interface.hpp"
#include "journal.hpp"
#include "state.hpp"

// Only the library's functions are exported; everything else stays hidden.
#pragma GCC visibility push(default)
#include "vuvivi.h"
#pragma GCC visibility pop

namespace vuvivi {
namespace {

enum class Kind { kInt8, kInt16, kInt32, kMac, kIpv4, kText };

struct Field {
  std::string_view key;
  std::size_t offset;
  std::size_t size;
  Kind kind;
};

constexpr Field kDiagFields[] = {
    {"diag.RSSI", 0, 1, Kind::kInt8},
    {"diag.Min_RSSI", 1, 1, Kind::kInt8},
    {"diag.Max_RSSI", 2, 1, Kind::kInt8},
    {"diag.Cell_Net_State", 3, 1, Kind::kInt8},
    {"diag.MAC_Address", 4, 6, Kind::kMac},
    {"diag.WAN_IP", 10, 4, Kind::kIpv4},
    {"diag.Cell_Net_Disconnects", 14, 4, Kind::kInt32},
    {"diag.LAN_KBytes_Sent", 18, 4, Kind::kInt32},
    {"diag.LAN_KBytes_Received", 22, 4, Kind::kInt32},
    {"diag.WAN_KBytes_Sent", 26, 4, Kind::kInt32},
    {"diag.WAN_KBytes_Received", 30, 4, Kind::kInt32},
    {"diag.SMS_MSGs_Sent", 34, 4, Kind::kInt32},
    {"diag.SMS_MSGs_Received", 38, 4, Kind::kInt32},
    {"diag.SMS_MSGs_Free", 42, 4, Kind::kInt32},
    {"diag.Power_Year", 46, 2, Kind::kInt16},
    {"diag.Power_Month", 48, 2, Kind::kInt16},
    {"diag.Power_Day", 50, 2, Kind::kInt16},
    {"diag.Power_Hour", 52, 2, Kind::kInt16},
    {"diag.Power_Min", 54, 2, Kind::kInt16},
    {"diag.Power_Sec", 56, 2, Kind::kInt16},
    {"diag.Link_Days", 58, 4, Kind::kInt32},
    {"diag.Link_Hours", 62, 4, Kind::kInt32},
    {"diag.Link_Min", 66, 2, Kind::kInt16},
    {"diag.Link_Sec", 68, 2, Kind::kInt16},
    {"diag.Data_Usage_Current_Day", 70, 4, Kind::kInt32},
    {"diag.Data_Usage_Current_Month", 74, 4, Kind::kInt32},
    {"diag.Data_Usage_Previous_Day", 78, 4, Kind::kInt32},
    {"diag.Data_Usage_Previous_Month", 82, 4, Kind::kInt32},
    {"diag.FW_Version", 86, 24, Kind::kText},
    {"diag.Phone_Number", 110, 18, Kind::kText},
    {"diag.IMEI", 128, 20, Kind::kText},
    {"diag.Tunnel_Status", 148, 1, Kind::kInt8},
};

constexpr Field kSmsFields[] = {
    {"sms.DateTime", 0, 32, Kind::kText},
    {"sms.Phone_Number", 32, 24, Kind::kText},
    {"sms.Text_Str", 56, 160, Kind::kText},
};

// Counters cleared by a diagnostic reset. Usage figures are billing data and stay.
constexpr std::string_view kResetCounters[] = {
    "diag.Cell_Net_Disconnects", "diag.LAN_KBytes_Sent",     "diag.LAN_KBytes_Received",
    "diag.WAN_KBytes_Sent",      "diag.WAN_KBytes_Received", "diag.SMS_MSGs_Sent",
    "diag.SMS_MSGs_Received",
};

constexpr int64_t kTunnelInhibited = 2;

// One buffer for every call: calls never nest, because each blocks signals while it runs.
StateText gState;

bool loadState() {
  const PathBuf path = devicePath(kStatePath);
  return path.ok && gState.load(path.text);
}

bool saveState() {
  const PathBuf path = devicePath(kStatePath);
  return path.ok && gState.save(path.text);
}

void putLittleEndian(unsigned char* out, std::size_t size, int64_t value) {
  const auto bits = static_cast<uint64_t>(value);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<unsigned char>(bits >> (8 * i));
  }
}

bool parseMac(std::string_view text, unsigned char out[6]) {
  unsigned int octets[6];
  char copy[32] = {};
  if (text.size() >= sizeof copy) {
    return false;
  }
  std::memcpy(copy, text.data(), text.size());
  char tail = 0;
  if (std::sscanf(copy, " %2x:%2x:%2x:%2x:%2x:%2x %c", &octets[0], &octets[1], &octets[2],
                  &octets[3], &octets[4], &octets[5], &tail) != 6) {
    return false;
  }
  for (int i = 0; i < 6; ++i) {
    out[i] = static_cast<unsigned char>(octets[i]);
  }
  return true;
}

bool parseIpv4(std::string_view text, unsigned char out[4]) {
  char copy[INET_ADDRSTRLEN] = {};
  while (!text.empty() && (text.front() == ' ' || text.back() == ' ')) {
    text.remove_prefix(text.front() == ' ' ? 1 : 0);
    text.remove_suffix(!text.empty() && text.back() == ' ' ? 1 : 0);
  }
  if (text.size() >= sizeof copy) {
    return false;
  }
  std::memcpy(copy, text.data(), text.size());
  return ::inet_pton(AF_INET, copy, out) == 1;
}

// Fills the record from the state; false when a value was malformed or out of range (that
// field is left zero, the others are filled).
bool fillRecord(const Field* fields, std::size_t count, unsigned char* record) {
  bool ok = true;
  for (std::size_t i = 0; i < count; ++i) {
    const Field& field = fields[i];
    unsigned char* out = record + field.offset;
    switch (field.kind) {
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32: {
      // Signed or unsigned spellings of the field's width are both accepted.
      const int64_t high = (int64_t{1} << (8 * field.size)) - 1;
      const int64_t low = -(int64_t{1} << (8 * field.size - 1));
      const auto value = gState.getInt(field.key, 0);
      if (value && *value >= low && *value <= high) {
        putLittleEndian(out, field.size, *value);
      } else {
        ok = false;
      }
      break;
    }
    case Kind::kMac: {
      const auto text = gState.get(field.key);
      unsigned char mac[6];
      if (text && !text->empty()) {
        if (parseMac(*text, mac)) {
          for (int b = 0; b < 6; ++b) {
            out[b] = mac[5 - b];
          }
        } else {
          ok = false;
        }
      }
      break;
    }
    case Kind::kIpv4: {
      const auto text = gState.get(field.key);
      if (text && !text->empty() && !parseIpv4(*text, out)) {
        ok = false;
      }
      break;
    }
    case Kind::kText: {
      const auto text = gState.get(field.key);
      if (text && !unescapeInto(*text, out, field.size)) {
        ok = false;
      }
      break;
    }
    }
  }
  return ok;
}

// Reads, changes and writes the state under the signal block, then journals the call.
template <typename Change>
int recordAction(const JournalLine& line, Change change) {
  const SignalBlock block;
  bool ok = loadState();
  if (ok) {
    ok = change() && saveState();
  }
  ok = line.write() && ok;
  return ok ? 0 : -1;
}

int journalOnly(const JournalLine& line) {
  const SignalBlock block;
  return line.write() ? 0 : -1;
}

std::string_view fieldText(const unsigned char* bytes, std::size_t size) {
  const void* nul = std::memchr(bytes, 0, size);
  const std::size_t length =
      nul != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - bytes)
                     : size;
  return {reinterpret_cast<const char*>(bytes), length};
}

void dotted(const unsigned char octets[4], char out[INET_ADDRSTRLEN]) {
  if (::inet_ntop(AF_INET, octets, out, INET_ADDRSTRLEN) == nullptr) {
    out[0] = '\0';
  }
}

// With the opt-in, the change is made on the real interface first; the journal line then says
// whether it was ("applied=1|0"), and a refusal by the kernel is the call's failure.
bool applyIfEnabled(JournalLine& line, const std::function<bool()>& apply) {
  if (!applyNetworkEnabled()) {
    return true;
  }
  const bool applied = apply();
  line.number("applied", applied ? 1 : 0);
  return applied;
}

int recordAddress(const char* function, std::string_view argument, std::string_view key,
                  const char* ifname, const unsigned char* octets,
                  bool (*apply)(const char*, const unsigned char*)) {
  if (ifname == nullptr || octets == nullptr) {
    return -1;
  }
  char text[INET_ADDRSTRLEN];
  dotted(octets, text);
  JournalLine line(function);
  line.text("ifname", ifname).address(argument, octets);
  const bool applied = applyIfEnabled(line, [&] { return apply(ifname, octets); });
  const int recorded = recordAction(line, [&] {
    return gState.set(key, text) &&
           (key != "net.gateway" || gState.setInt("net.default_routes", 1));
  });
  return recorded == 0 && applied ? 0 : -1;
}

bool envIsOne(const char* name) {
  // The adapter never changes its environment after start-up.
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  return value != nullptr && std::strcmp(value, "1") == 0;
}

bool writePidFile(const char* path) {
  char text[24];
  const auto pid = static_cast<int64_t>(::getpid());
  const int n = std::snprintf(text, sizeof text, "%lld\n", static_cast<long long>(pid));
  return n > 0 && makeParents(path) &&
         writeFileAtomically(path, std::string_view(text, static_cast<std::size_t>(n)));
}

}  // namespace
}  // namespace vuvivi

using namespace vuvivi;  // NOLINT(google-build-using-namespace): the C entry points below

extern "C" {

int utilsDaemonize(const char* name, const char* pidFile) {
  if (name == nullptr || pidFile == nullptr) {
    return -1;
  }
  const PathBuf path = devicePath(pidFile);
  if (!path.ok) {
    return -1;
  }
  const bool foreground = envIsOne("VUVIVI_FOREGROUND");
  if (!foreground) {
    // Whatever the caller buffered must be written once, not once by each process.
    static_cast<void>(std::fflush(nullptr));
    const pid_t child = ::fork();
    if (child < 0) {
      return -1;
    }
    if (child > 0) {
      ::_exit(0);
    }
    ::setsid();
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull >= 0) {
      ::dup2(devNull, STDIN_FILENO);
      ::close(devNull);
    }
    // Standard output and error stay as they are: the adapter's trace lines go there and
    // whoever started it decides where they end up.
  }
  const bool written = writePidFile(path.text);
  JournalLine line("utilsDaemonize");
  line.text("name", name)
      .text("pidFile", pidFile)
      .number("pid", ::getpid())
      .number("foreground", foreground ? 1 : 0);
  const int journaled = journalOnly(line);
  return written && journaled == 0 ? 0 : -1;
}

int eipSetNSLed(int element, int on) {
  if (element != 0 && element != 1) {
    return -1;
  }
  // Not journaled, and kept in a file of its own written in place with one call: the indicator
  // blinks twice a second for the life of the adapter.
  const SignalBlock block;
  const PathBuf path = devicePath(kLedPath);
  const int fd = path.ok ? openCreating(path.text, O_RDWR) : -1;
  if (fd < 0) {
    return -1;
  }
  // The other element keeps what the file holds.
  char text[] = "led.0=0\nled.1=0\n";
  constexpr auto kSize = static_cast<ssize_t>(sizeof text - 1);
  char current[sizeof text - 1];
  if (::pread(fd, current, sizeof current, 0) == kSize && std::memcmp(current, "led.0=", 6) == 0 &&
      std::memcmp(current + 8, "led.1=", 6) == 0) {
    text[6] = current[6] == '1' ? '1' : '0';
    text[14] = current[14] == '1' ? '1' : '0';
  }
  text[element == 0 ? 6 : 14] = on != 0 ? '1' : '0';
  const bool written = ::pwrite(fd, text, sizeof text - 1, 0) == kSize;
  return ::close(fd) == 0 && written ? 0 : -1;
}

int eipInitDiagnostic(void) {
  return journalOnly(JournalLine("eipInitDiagnostic"));
}

int getMACAddress(const char* ifname, unsigned char mac[6]) {
  unsigned char wire[6];
  if (mac == nullptr || !readMac(ifname, wire)) {
    return -1;
  }
  for (int i = 0; i < 6; ++i) {
    mac[i] = wire[5 - i];
  }
  return 0;
}

int getIPAddress(const char* ifname, unsigned char addr[4]) {
  return addr != nullptr && readIpv4(ifname, AddressKind::kAddress, addr) ? 0 : -1;
}

int eipGetDiagnostic(unsigned char* record) {
  if (record == nullptr) {
    return -1;
  }
  std::memset(record, 0, VUVIVI_DIAG_RECORD_SIZE);
  const SignalBlock block;
  if (!loadState()) {
    return -1;
  }
  bool ok = fillRecord(kDiagFields, std::size(kDiagFields), record);
  const auto inhibit = gState.getInt("tunnel.inhibit", 0);
  ok = ok && inhibit.has_value();
  if (inhibit.value_or(0) != 0) {
    record[148] = kTunnelInhibited;
  }
  return ok ? 0 : -1;
}

int eipReadSms(unsigned char* record, int mode) {
  // Both modes read the same message; it stays until eipClearSms.
  if (record == nullptr || (mode != 0 && mode != 1)) {
    return -1;
  }
  std::memset(record, 0, VUVIVI_SMS_RECORD_SIZE);
  const SignalBlock block;
  return loadState() && fillRecord(kSmsFields, std::size(kSmsFields), record) ? 0 : -1;
}

int eipSendSms(const unsigned char* request) {
  if (request == nullptr) {
    return -1;
  }
  // The adapter validated the request; these limits only keep a bad one inside the record.
  const auto size = static_cast<int16_t>(request[0] | (request[1] << 8));
  const auto count = static_cast<int16_t>(request[2] | (request[3] << 8));
  const std::size_t textLength = size < 0 ? 0 : (size > 160 ? 160 : size);
  const std::size_t recipients = count < 0 ? 0 : (count > 5 ? 5 : count);
  std::string_view numbers[5];
  for (std::size_t i = 0; i < recipients; ++i) {
    numbers[i] = fieldText(request + 164 + 24 * i, 24);
  }
  JournalLine line("eipSendSms");
  line.number("size", size)
      .number("count", count)
      .text("text", std::string_view(reinterpret_cast<const char*>(request + 4), textLength))
      .texts("to", numbers, recipients);
  return recordAction(line, [&] {
    const auto sent = gState.getInt("diag.SMS_MSGs_Sent", 0);
    return !sent || gState.setInt("diag.SMS_MSGs_Sent", *sent + static_cast<int64_t>(recipients));
  });
}

int eipResetDiagnostic(void) {
  return recordAction(JournalLine("eipResetDiagnostic"), [] {
    bool ok = true;
    for (const std::string_view key : kResetCounters) {
      ok = gState.setInt(key, 0) && ok;
    }
    // The signal extremes start again from the current value.
    const auto rssi = gState.getInt("diag.RSSI", 0);
    return ok && rssi && gState.setInt("diag.Min_RSSI", *rssi) &&
           gState.setInt("diag.Max_RSSI", *rssi);
  });
}

int eipClearSms(void) {
  return recordAction(JournalLine("eipClearSms"), [] {
    for (const Field& field : kSmsFields) {
      gState.remove(field.key);
    }
    return true;
  });
}

int eipRebootModule(void) {
  return recordAction(JournalLine("eipRebootModule"), [] {
    const auto reboots = gState.getInt("module.reboots", 0);
    return reboots && gState.setInt("module.reboots", *reboots + 1);
  });
}

int eipSetTunnelInhibit(void) {
  return recordAction(JournalLine("eipSetTunnelInhibit"),
                      [] { return gState.setInt("tunnel.inhibit", 1); });
}

int getNetworkMask(const char* ifname, unsigned char mask[4]) {
  return mask != nullptr && readIpv4(ifname, AddressKind::kNetmask, mask) ? 0 : -1;
}

int getDefaultGateway(const char* ifname, unsigned char gateway[4]) {
  return gateway != nullptr && readDefaultGateway(ifname, gateway) ? 0 : -1;
}

int getNameServers(char* first, char* second) {
  if (first == nullptr || second == nullptr) {
    return 0;
  }
  const SignalBlock block;
  if (!loadState()) {
    return 0;
  }
  char* outputs[2] = {first, second};
  int filled = 0;
  for (const std::string_view key : {"dns.1", "dns.2"}) {
    const auto text = gState.get(key);
    unsigned char octets[4];
    if (text && parseIpv4(*text, octets)) {
      dotted(octets, outputs[filled]);
      ++filled;
    }
  }
  return filled;
}

int setNameServers(const char* first, const char* second) {
  const char* texts[2] = {first != nullptr ? first : "", second != nullptr ? second : ""};
  JournalLine line("setNameServers");
  line.text("first", texts[0]).text("second", texts[1]);
  // Both or neither: a half-applied pair would leave a resolver set nobody asked for.
  char dottedTexts[2][INET_ADDRSTRLEN] = {};
  for (int i = 0; i < 2; ++i) {
    unsigned char octets[4];
    if (texts[i][0] != '\0') {
      if (!parseIpv4(texts[i], octets)) {
        journalOnly(line);
        return -1;
      }
      dotted(octets, dottedTexts[i]);
    }
  }
  return recordAction(line, [&] {
    bool ok = true;
    const std::string_view keys[2] = {"dns.1", "dns.2"};
    for (int i = 0; i < 2; ++i) {
      if (dottedTexts[i][0] == '\0') {
        gState.remove(keys[i]);
      } else {
        ok = gState.set(keys[i], dottedTexts[i]) && ok;
      }
    }
    return ok;
  });
}

int getifconfig(const char* ifname, uint32_t* speed, uint32_t* fullDuplex, uint32_t* autoNegDone) {
  LinkInfo info;
  const bool found = readLink(ifname, info);
  if (speed != nullptr) {
    *speed = info.speedMbps;
  }
  if (fullDuplex != nullptr) {
    *fullDuplex = info.fullDuplex ? 1 : 0;
  }
  if (autoNegDone != nullptr) {
    *autoNegDone = info.autoNegDone ? 1 : 0;
  }
  return found ? 0 : -1;
}

int getifinfo(const char* ifname, unsigned char* record) {
  if (record == nullptr) {
    return -1;
  }
  Counters c;
  const bool found = readCounters(ifname, c);
  const uint64_t rxUnicast = c.rxPackets >= c.multicast ? c.rxPackets - c.multicast : 0;
  const uint64_t values[12] = {c.multicast, c.collisions, c.rxCrcErrors, c.rxFrameErrors,
                               c.rxBytes,   rxUnicast,    c.rxDropped,   c.rxErrors,
                               c.txBytes,   c.txPackets,  c.txDropped,   c.txErrors};
  for (std::size_t i = 0; i < 12; ++i) {
    putLittleEndian(record + 8 * i, 8, static_cast<int64_t>(values[i]));
  }
  return found ? 0 : -1;
}

int setIPAddress(const char* ifname, const unsigned char addr[4]) {
  return recordAddress("setIPAddress", "addr", "net.ip", ifname, addr, applyAddress);
}

int setNetworkMask(const char* ifname, const unsigned char mask[4]) {
  return recordAddress("setNetworkMask", "mask", "net.mask", ifname, mask, applyNetmask);
}

int addDefaultGateway(const char* ifname, const unsigned char gateway[4]) {
  return recordAddress("addDefaultGateway", "gateway", "net.gateway", ifname, gateway,
                       applyDefaultGateway);
}

int removeDefaultGateway(const char* ifname) {
  if (ifname == nullptr) {
    return -1;
  }
  if (applyNetworkEnabled()) {
    // The real routes: "none left" also when one cannot be deleted, so the caller's loop ends.
    const bool removed = removeOneDefaultRoute(ifname);
    JournalLine line("removeDefaultGateway");
    line.text("ifname", ifname).number("removed", removed ? 1 : 0).number("applied", 1);
    const SignalBlock block;
    line.write();
    return removed ? 0 : 1;
  }
  const SignalBlock block;
  if (!loadState()) {
    return -1;
  }
  const auto routes = gState.getInt("net.default_routes", 1);
  const int64_t left = routes.value_or(0);
  // Anything but a positive count means none is left, so the caller's loop always ends.
  const bool removed = left > 0 && gState.setInt("net.default_routes", left - 1) && saveState();
  JournalLine line("removeDefaultGateway");
  line.text("ifname", ifname).number("removed", removed ? 1 : 0);
  line.write();
  return removed ? 0 : 1;
}

int vuviviLabSetHostName(const char* name, unsigned long length) {
  if (name == nullptr || length > 255) {
    return -1;
  }
  JournalLine line("setHostName");
  line.text("name", std::string_view(name, length));
  int result = 0;
  if (applyHostNameEnabled()) {
    result = ::sethostname(name, length);
    line.number("applied", result == 0 ? 1 : 0);
  }
  return journalOnly(line) == 0 ? result : -1;
}

int addBroadcastRoute(const char* ifname) {
  if (ifname == nullptr) {
    return -1;
  }
  JournalLine line("addBroadcastRoute");
  line.text("ifname", ifname);
  const bool applied = applyIfEnabled(line, [&] { return applyBroadcastRoute(ifname); });
  const int recorded = recordAction(line, [] { return gState.setInt("net.broadcast_route", 1); });
  return recorded == 0 && applied ? 0 : -1;
}

}  // extern "C"
