#include "objects/eds_text.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/connmgr.hpp"
#include "runtime/io.hpp"

namespace {

// The RPI every connection entry names through Param1: what a configuration tool starts from.
constexpr std::uint32_t kRpiDefaultUs = 10000;
static_assert(kRpiDefaultUs >= kRpiMinUs && kRpiDefaultUs <= kRpiMaxUs);
// Groups the adapter allocates for first multicast producers (io.cpp).
constexpr unsigned kMulticastGroups = 32;
constexpr unsigned kSessionClass3Slots = 2;

// Trigger and transport (first field of a connection entry): class 1, cyclic trigger (the
// adapter produces at the RPI, whatever the inputs do), and the application type.
constexpr std::uint32_t kTransportClass1 = 0x00000002;
constexpr std::uint32_t kTriggerCyclic = 0x00010000;
constexpr std::uint32_t kListenOnly = 0x01000000;
constexpr std::uint32_t kInputOnly = 0x02000000;
constexpr std::uint32_t kExclusiveOwner = 0x04000000;

// Connection parameters (second field): fixed sizes both ways, the real-time formats, the
// connection types and the scheduled priority both ways.
constexpr std::uint32_t kFixedSizes = 0x00000005;
constexpr std::uint32_t kO2tRunIdle = 4u << 8;
constexpr std::uint32_t kO2tHeartbeat = 3u << 8;
constexpr std::uint32_t kT2oModeless = 0u << 12;
constexpr std::uint32_t kO2tPointToPoint = 0x00040000;
constexpr std::uint32_t kT2oMulticast = 0x00200000;
constexpr std::uint32_t kT2oPointToPoint = 0x00400000;
constexpr std::uint32_t kScheduled = 0x44000000;

class Text {
public:
  Text(char* out, std::size_t capacity) : out_(out), capacity_(capacity) {}

  void raw(const std::uint8_t* bytes, std::size_t n) {
    if (n == 0 || !fits(n)) {
      return;
    }
    std::memcpy(out_ + length_, bytes, n);
    length_ += n;
  }

  // One line of text, ended with CR LF.
  [[gnu::format(printf, 2, 3)]] void line(const char* format, ...) {
    if (failed_) {
      return;
    }
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out_ + length_, capacity_ - length_, format, args);
    va_end(args);
    if (n < 0 || !fits(static_cast<std::size_t>(n) + 3)) {
      return;
    }
    length_ += static_cast<std::size_t>(n);
    out_[length_++] = '\r';
    out_[length_++] = '\n';
  }

  std::size_t result() const { return failed_ ? 0 : length_; }

private:
  // Room for n more bytes; `line` also needs one for vsnprintf's terminator.
  bool fits(std::size_t n) {
    if (failed_ || n > capacity_ - length_) {
      failed_ = true;
    }
    return !failed_;
  }

  char* out_;
  std::size_t capacity_;
  std::size_t length_ = 0;
  bool failed_ = false;
};

// "4 words", "1 word"
struct Words {
  char text[24];  // ten digits and " words"
  explicit Words(std::uint32_t n) {
    (void)std::snprintf(text, sizeof text, "%u word%s", static_cast<unsigned>(n),
                        n == 1 ? "" : "s");
  }
};

unsigned inputInstance(int i) {
  return static_cast<unsigned>(1 + 4 * i);
}
unsigned outputInstance(int i) {
  return static_cast<unsigned>(2 + 4 * i);
}

int connectionCount(const AdapterConfigBlock& config) {
  return config.connectionCount < static_cast<std::uint32_t>(kIoConnections)
             ? static_cast<int>(config.connectionCount)
             : kIoConnections;
}

void params(Text& t) {
  t.line("%s", "");
  t.line("[Params]");
  t.line("        $ The requested packet interval of every connection, in microseconds: the");
  t.line("        $ minimum, maximum and default the adapter admits (others are refused).");
  t.line("        Param1 =");
  t.line("                0, , ,                  $ reserved, link path size, link path");
  t.line("                0x0000, 0xC8, 4,        $ descriptor, data type UDINT, data size");
  t.line("                \"RPI\", \"microsecond\", \"Requested packet interval\",");
  char range[40];
  (void)std::snprintf(range, sizeof range, "%u, %u, %u,", static_cast<unsigned>(kRpiMinUs),
                      static_cast<unsigned>(kRpiMaxUs), static_cast<unsigned>(kRpiDefaultUs));
  t.line("                %-24s$ minimum, maximum, default", range);
  t.line("                1, 1, 1, 0,             $ scaling multiplier, divisor, base, offset");
  t.line("                , , , ,                 $ links");
  t.line("                0;                      $ decimal places");
  t.line("%s", "");
}

void assemblies(Text& t, const AdapterConfigBlock& config) {
  t.line("[Assembly]");
  t.line("        Object_Name = \"Assembly Object\";");
  t.line("        Object_Class_Code = 0x04;");
  t.line("        $ name, path, size in bytes, descriptor, reserved, reserved");
  for (int i = 0; i < connectionCount(config); ++i) {
    const AdapterConfigConnection& c = config.connections[i];
    t.line("        Assem%u = \"Input %d: %s, gateway to PLC\", \"20 04 24 %02X\", %u, 0x0000, , ;",
           inputInstance(i), i + 1, Words(c.inputSize).text, inputInstance(i),
           static_cast<unsigned>(2 * c.inputSize));
    t.line(
        "        Assem%u = \"Output %d: %s, PLC to gateway\", \"20 04 24 %02X\", %u, 0x0000, , ;",
        outputInstance(i), i + 1, Words(c.outputSize).text, outputInstance(i),
        static_cast<unsigned>(2 * c.outputSize));
  }
  t.line("        Assem%u = \"Configuration (takes no data)\", \"20 04 24 %02X\", 0, 0x0000, , ;",
         static_cast<unsigned>(kConfigInstance), static_cast<unsigned>(kConfigInstance));
  t.line(
      "        Assem%u = \"Heartbeat of input-only connections\", \"20 04 24 %02X\", 0, 0x0000, , "
      ";",
      static_cast<unsigned>(kHeartbeatInputOnly), static_cast<unsigned>(kHeartbeatInputOnly));
  t.line(
      "        Assem%u = \"Heartbeat of listen-only connections\", \"20 04 24 %02X\", 0, 0x0000, , "
      ";",
      static_cast<unsigned>(kHeartbeatListenOnly), static_cast<unsigned>(kHeartbeatListenOnly));
  t.line("%s", "");
}

struct Entry {
  std::uint32_t kind;
  std::uint32_t parameters;
  unsigned consumed;
  std::uint32_t consumedBytes;
  const char* name;
  const char* help;
};

void entry(Text& t, unsigned number, const Entry& e, unsigned produced,
           std::uint32_t producedBytes) {
  t.line("        Connection%u =", number);
  t.line("                0x%08X, 0x%08X,",
         static_cast<unsigned>(kTriggerCyclic | kTransportClass1 | e.kind),
         static_cast<unsigned>(e.parameters));
  t.line("                Param1, %u, Assem%u,", static_cast<unsigned>(e.consumedBytes),
         e.consumed);
  t.line("                Param1, %u, Assem%u,", static_cast<unsigned>(producedBytes), produced);
  t.line("                , , 0, Assem%u,", static_cast<unsigned>(kConfigInstance));
  t.line("                \"%s\",", e.name);
  t.line("                \"%s\",", e.help);
  t.line("                \"20 04 24 %02X 2C %02X 2C %02X\";",
         static_cast<unsigned>(kConfigInstance), e.consumed, produced);
}

void connections(Text& t, const AdapterConfigBlock& config) {
  t.line("[Connection Manager]");
  t.line("        Object_Name = \"Connection Manager Object\";");
  t.line("        Object_Class_Code = 0x06;");
  t.line("        $ Each entry: trigger and transport, connection parameters, O->T RPI, size and");
  t.line("        $ format, T->O RPI, size and format, proxy and target configuration size and");
  t.line("        $ format, name, help, path. Sizes are data bytes: class 1 adds its 2-byte");
  t.line("        $ sequence count both ways and the run/idle header adds 4 bytes O->T.");
  unsigned number = 0;
  for (int i = 0; i < connectionCount(config); ++i) {
    const AdapterConfigConnection& c = config.connections[i];
    const unsigned in = inputInstance(i);
    const unsigned out = outputInstance(i);
    if (c.inputSize == 0) {
      // The adapter produces nothing for an empty input assembly, so a scanner's T->O
      // watchdog would end any connection to it.
      t.line("        $ Connection %d produces no data (input=0): none is offered.", i + 1);
      continue;
    }
    const Words inWords(c.inputSize);
    const Words outWords(c.outputSize);
    char name[80];
    char help[120];
    if (c.outputSize != 0) {
      (void)std::snprintf(name, sizeof name, "Connection %d - %s in, %s out", i + 1, inWords.text,
                          outWords.text);
      (void)std::snprintf(help, sizeof help,
                          "Exclusive owner: the PLC writes assembly %u and reads assembly %u", out,
                          in);
    } else {
      (void)std::snprintf(name, sizeof name, "Connection %d - %s in, no output", i + 1,
                          inWords.text);
      (void)std::snprintf(help, sizeof help,
                          "Exclusive owner: the PLC reads assembly %u and sends heartbeats", in);
    }
    const std::uint32_t owner = kFixedSizes | kT2oModeless | kO2tPointToPoint | kT2oMulticast |
                                kT2oPointToPoint | kScheduled |
                                (c.outputSize != 0 ? kO2tRunIdle : kO2tHeartbeat);
    const std::uint32_t inputOnly = kFixedSizes | kT2oModeless | kO2tHeartbeat | kO2tPointToPoint |
                                    kT2oMulticast | kT2oPointToPoint | kScheduled;
    const std::uint32_t listenOnly =
        kFixedSizes | kT2oModeless | kO2tHeartbeat | kO2tPointToPoint | kT2oMulticast | kScheduled;
    const std::uint32_t inBytes = 2 * c.inputSize;
    t.line("        $ Connection %d: output assembly %u, input assembly %u.", i + 1, out, in);
    entry(t, ++number, Entry{kExclusiveOwner, owner, out, 2 * c.outputSize, name, help}, in,
          inBytes);

    char ioName[80];
    char ioHelp[120];
    (void)std::snprintf(ioName, sizeof ioName, "Connection %d input only - %s in", i + 1,
                        inWords.text);
    (void)std::snprintf(ioHelp, sizeof ioHelp,
                        "Input only: reads assembly %u beside its owner or alone, sends heartbeats",
                        in);
    entry(
        t, ++number,
        Entry{kInputOnly, inputOnly, static_cast<unsigned>(kHeartbeatInputOnly), 0, ioName, ioHelp},
        in, inBytes);

    char loName[80];
    char loHelp[120];
    (void)std::snprintf(loName, sizeof loName, "Connection %d listen only - %s in", i + 1,
                        inWords.text);
    (void)std::snprintf(
        loHelp, sizeof loHelp,
        "Listen only: joins the multicast data of an open connection to assembly %u at "
        "its RPI",
        in);
    entry(t, ++number,
          Entry{kListenOnly, listenOnly, static_cast<unsigned>(kHeartbeatListenOnly), 0, loName,
                loHelp},
          in, inBytes);
  }
  t.line("%s", "");
}

void portSection(Text& t) {
  t.line("[Port]");
  t.line("        $ type, name, path of the TCP/IP Interface object, port number");
  t.line("        Port1 = TCP, \"EtherNet/IP Port\", \"20 F5 24 01\", 2;");
  t.line("%s", "");
}

void capacitySection(Text& t) {
  t.line("[Capacity]");
  t.line("        $ Class 3 connections, at most %u per session.", kSessionClass3Slots);
  t.line("        MaxMsgConnections = %d;", kClass3Connections);
  t.line("        $ Class 0/1 connections that take a record; listen-only connections take none:");
  t.line("        $ at most %d per multicast group, and there are %u groups.", kListenersPerGroup,
         kMulticastGroups);
  t.line("        MaxIOConnections = %d;", kIoConnections);
  t.line("        $ RPI %u us to %u us: at the shortest, %u packets a second each way",
         static_cast<unsigned>(kRpiMinUs), static_cast<unsigned>(kRpiMaxUs),
         static_cast<unsigned>(1000000 / kRpiMinUs));
  t.line("        $ for one connection of up to %u data bytes.",
         static_cast<unsigned>(kAssemblyDataBytes));
  t.line("        TSpec1 = TxRx, %u, %u;", static_cast<unsigned>(kAssemblyDataBytes),
         static_cast<unsigned>(1000000 / kRpiMinUs));
  t.line("%s", "");
}

}  // namespace

std::size_t eips_eds_write(const AdapterConfigBlock& config, const std::uint8_t* head,
                           std::size_t headLength, const std::uint8_t* tail, std::size_t tailLength,
                           char* out, std::size_t capacity) {
  Text t(out, capacity);
  t.raw(head, headLength);
  params(t);
  assemblies(t, config);
  connections(t, config);
  portSection(t);
  capacitySection(t);
  t.raw(tail, tailLength);
  return t.result();
}

std::uint32_t eips_eds_crc32(const std::uint8_t* data, std::size_t length) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

std::size_t eips_eds_storedMember(const char* name, std::uint32_t mtime, const std::uint8_t* data,
                                  std::size_t length, std::uint8_t* out, std::size_t capacity) {
  const std::size_t nameLength = std::strlen(name);
  const std::size_t size = eips_eds_storedMemberSize(nameLength, length);
  if (size > capacity) {
    return 0;
  }
  constexpr std::uint8_t kFlagName = 0x08;
  constexpr std::uint8_t kOsUnknown = 255;
  const std::uint8_t header[10] = {0x1F,
                                   0x8B,
                                   8,  // deflate
                                   kFlagName,
                                   static_cast<std::uint8_t>(mtime),
                                   static_cast<std::uint8_t>(mtime >> 8),
                                   static_cast<std::uint8_t>(mtime >> 16),
                                   static_cast<std::uint8_t>(mtime >> 24),
                                   0,
                                   kOsUnknown};
  std::size_t at = 0;
  std::memcpy(out, header, sizeof header);
  at += sizeof header;
  std::memcpy(out + at, name, nameLength + 1);
  at += nameLength + 1;
  std::size_t done = 0;
  do {
    const std::size_t n = length - done > 65535 ? 65535 : length - done;
    const bool last = done + n == length;
    out[at++] = last ? 1 : 0;  // BFINAL, block type 00: stored
    out[at++] = static_cast<std::uint8_t>(n);
    out[at++] = static_cast<std::uint8_t>(n >> 8);
    out[at++] = static_cast<std::uint8_t>(~n);
    out[at++] = static_cast<std::uint8_t>(~n >> 8);
    if (n != 0) {
      std::memcpy(out + at, data + done, n);
    }
    at += n;
    done += n;
  } while (done < length);
  const std::uint32_t crc = eips_eds_crc32(data, length);
  const auto size32 = static_cast<std::uint32_t>(length);
  for (int i = 0; i < 4; ++i) {
    out[at++] = static_cast<std::uint8_t>(crc >> (8 * i));
  }
  for (int i = 0; i < 4; ++i) {
    out[at++] = static_cast<std::uint8_t>(size32 >> (8 * i));
  }
  return at;
}
