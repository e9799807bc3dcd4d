#include "runtime/entry.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <net/if.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "gateway/vuvivi.h"
#include "runtime/command_line.hpp"
#include "runtime/connmgr.hpp"
#include "runtime/cpf.hpp"
#include "runtime/device_path.hpp"
#include "runtime/encap.hpp"
#include "runtime/hooks.hpp"
#include "runtime/io_config.hpp"
#include "runtime/log.hpp"
#include "runtime/sockets.hpp"
#include "runtime/streams.hpp"
#include "runtime/timers.hpp"
#include "vcs_stamp.hpp"

AdapterIdentity g_IDObj;
std::uint16_t g_ProductNameLen;
std::uint8_t resetState;
std::uint32_t resetModuleFlag;
volatile std::sig_atomic_t stopRequested;
std::uint8_t connectionTimedOut;

namespace {

constexpr const char* kPidFile = "/var/run/zrm20eip.pid";

std::uint8_t ledState;
bool ledFirstCall = true;
std::uint16_t ledBlinkPhase = 1;
std::uint16_t ledTimer = kNoTimer;

// What SIGUSR1 (latch) or SIGUSR2 (release) asked of the indicator; the loop applies it, so that
// the indicator is changed by one thread only. The signal also ends the loop's idle wait.
constexpr std::sig_atomic_t kIndicatorNone = 0;
constexpr std::sig_atomic_t kIndicatorLatch = 1;
constexpr std::sig_atomic_t kIndicatorRelease = 2;
volatile std::sig_atomic_t indicatorRequest = kIndicatorNone;

std::uint64_t lastPassUs;
std::uint16_t activeIoConnections;  // counted in the previous pass

void terminationHandler(int sig) {
  if (sig == SIGTERM) {
    // Logged by the loop when it ends: syslog is not safe inside a handler.
    stopRequested = 1;
  }
}

void indicatorHandler(int sig) {
  indicatorRequest = sig == SIGUSR1 ? kIndicatorLatch : kIndicatorRelease;
}

void applyIndicatorRequest() {
  const std::sig_atomic_t request = indicatorRequest;
  if (request == kIndicatorNone) {
    return;
  }
  indicatorRequest = kIndicatorNone;
  eips_setNetworkLed(0);
  if (request == kIndicatorLatch) {
    eips_setNetworkLed(4);
  }
}

// Without SA_RESTART, so that the signal ends the loop's select at once.
bool catchSignal(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  return sigaction(sig, &sa, nullptr) == 0;
}

// Sockets opened later must never take 0..2: descriptor 0 from accept counts as a failure.
void keepStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) {
      (void)open("/dev/null", O_RDWR);
    }
  }
}

std::uint64_t monotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// In the foreground the platform library is not asked to detach, so the pid file, which other
// programs use to signal the adapter, is written here. A failure is reported and not fatal,
// as with the library.
void writePidFile(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "zrm20eip: cannot write %s: %s\n", path, std::strerror(errno));
    return;
  }
  char text[24];
  const int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  if (write(fd, text, static_cast<std::size_t>(n)) != n) {
    std::fprintf(stderr, "zrm20eip: cannot write %s: %s\n", path, std::strerror(errno));
  }
  (void)close(fd);
}

// One line with what an integrator checks first: which build serves which interface, at what
// address and serial, with which I/O connections.
void logStart(const AdapterIdentity& identity) {
  unsigned char ip[4] = {};
  char address[16] = "none";
  if (getIPAddress(g_ENET_Name, ip) == 0) {
    std::snprintf(address, sizeof address, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  }
  char io[160] = "none";
  std::size_t at = 0;
  const std::uint32_t count = AdapterConfig.connectionCount;
  for (std::uint32_t i = 0; i < count && i < static_cast<std::uint32_t>(kIoConnections); ++i) {
    const AdapterConfigConnection& c = AdapterConfig.connections[i];
    const int n =
        std::snprintf(io + at, sizeof io - at, "%s%u in/%u out", i == 0 ? "" : ", ",
                      static_cast<unsigned>(c.inputSize), static_cast<unsigned>(c.outputSize));
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof io - at) {
      break;
    }
    at += static_cast<std::size_t>(n);
  }
  eips_logAlways(LOG_INFO,
                 "Started version %s (%s) on %s, address %s, serial %08X; I/O connections "
                 "(words): %s; RPI %u-%u us%s",
                 ZRM_BUILD_VERSION, ZRM_VCS_ID, g_ENET_Name, address, identity.serialNumber, io,
                 static_cast<unsigned>(kRpiMinUs), static_cast<unsigned>(kRpiMaxUs),
                 eips_logDebug() ? "; debug log on" : "");
}

}  // namespace

void eips_setIdentity(const AdapterIdentity* identity) {
  g_IDObj = *identity;
  g_ProductNameLen =
      static_cast<std::uint16_t>(strnlen(g_IDObj.productName, sizeof g_IDObj.productName));
}

void eips_init() {
  eips_timer_init();
  eips_data_init();
  local_initSockets();
  if (!catchSignal(SIGUSR1, indicatorHandler)) {
    eips_logAlways(LOG_WARNING, "can't catch SIGUSR1");
  }
  if (!catchSignal(SIGUSR2, indicatorHandler)) {
    eips_logAlways(LOG_WARNING, "can't catch SIGUSR2");
  }
  eips_setNetworkLed(1);
  (void)eipInitDiagnostic();
  eips_tags_init();
  eips_class3_init();
  eips_cpf_init();
  eips_objects_init();
  eips_session_init();
  eips_io_init();
  eips_streams_init();
  resetState = 2;
}

int eips_poll(std::uint32_t elapsedUs) {
  if (resetState < 2) {
    // An accepted Identity Reset: its reply went out in the previous pass.
    eips_closeAllStreams();
    resetState = 2;
  } else {
    applyIndicatorRequest();
    eips_updateStatus();
    activeIoConnections = eips_io_countActive();
  }
  eips_timer_tick(elapsedUs);
  const int handled = local_pollSockets();
  // After the pass, so that the reply to an address change left from the old address.
  eips_tcpip_applyPending();
  return handled;
}

void eips_updateStatus() {
  if ((eips_tcpip_status() & 1u) == 0) {
    eips_setNetworkLed(0);
    return;
  }
  if (connectionTimedOut != 0) {
    eips_setNetworkLed(2);
    return;
  }
  if (activeIoConnections > 0) {
    eips_identity_setStatus(0x0061);
    eips_setNetworkLed(3);
  } else if (eips_class3_anyInUse()) {
    eips_identity_setStatus(0x0031);
    eips_setNetworkLed(3);
  } else {
    eips_identity_setStatus(0x0030);
    eips_setNetworkLed(1);
  }
}

void eips_setNetworkLed(std::uint8_t state) {
  if (ledState == 4 && state != 0) {
    return;  // the latch is left only through "off"
  }
  if (ledFirstCall) {
    ledFirstCall = false;
    ledState = static_cast<std::uint8_t>(state + 1);  // so that the state below is applied
    ledTimer = eips_timer_create(kLedBlinkUs, eips_ledBlinkTick, 0);
    eips_timer_start(ledTimer, kLedBlinkUs);
  }
  if (state == ledState) {
    return;
  }
  ledState = state;
  switch (state) {
  case 0:
    (void)eipSetNSLed(0, 0);
    (void)eipSetNSLed(1, 0);
    break;
  case 1:
  case 3: (void)eipSetNSLed(0, 1); break;
  case 2:
  case 4: (void)eipSetNSLed(1, 1); break;
  default: break;
  }
}

std::uint8_t eips_networkLedState() {
  return ledState;
}

void eips_ledBlinkTick(std::uint16_t index, std::uint32_t, EipsTimer*) {
  if (ledState == 1 || ledState == 2) {
    ledBlinkPhase = static_cast<std::uint16_t>(1 - ledBlinkPhase);
    (void)eipSetNSLed(ledState == 1 ? 0 : 1, ledBlinkPhase);
  }
  eips_timer_restart(index);
}

std::uint32_t eips_elapsedSince(std::uint64_t* lastPassUs, std::uint64_t nowUs) {
  const std::uint32_t elapsed =
      *lastPassUs == 0 ? 0 : static_cast<std::uint32_t>(nowUs - *lastPassUs);
  *lastPassUs = nowUs;
  return elapsed;
}

std::uint32_t eips_idleWaitUs() {
  const std::uint32_t due = eips_timer_nextDue();
  return due < kIdleWaitUs ? due : kIdleWaitUs;
}

int eips_loopPass() {
  const int events = eips_poll(eips_elapsedSince(&lastPassUs, monotonicUs()));
  // Waits after every pass, not only after an idle one: the wait ends at once when more has
  // arrived, a signal comes or a timer is due, and it spares the passes that would only collect
  // the completions of the sends just made (two selects per request instead of four). An
  // accepted Reset closes the connections in the very next pass.
  if (stopRequested == 0 && resetState >= 2) {
    (void)local_waitReadable(eips_idleWaitUs());
  }
  return events;
}

int eips_main(int argc, char** argv) {
  const CommandLine cl = eips_parseCommandLine(argc, argv);
  switch (cl.action) {
  case CommandLine::Action::Help: eips_printUsage(stdout); return 0;
  case CommandLine::Action::Version: eips_printVersion(stdout); return 0;
  case CommandLine::Action::Error:
    std::fprintf(stderr, "zrm20eip: unknown option \"%s\"\n", cl.badOption);
    eips_printUsage(stderr);
    return 2;
  case CommandLine::Action::Run: break;
  }
  const char* debugSetting = std::getenv("ZRM20EIP_DEBUG");
  eips_logOpen(cl.debug || (debugSetting != nullptr && std::strcmp(debugSetting, "1") == 0));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  const char* ifname = cl.interfaceName;
  std::memset(g_ENET_Name, 0, sizeof g_ENET_Name);
  if (std::strlen(ifname) >= sizeof g_ENET_Name) {
    std::fprintf(stderr, "zrm20eip: interface name \"%s\" is longer than %zu characters\n", ifname,
                 sizeof g_ENET_Name - 1);
    return 1;
  }
  // Never serve unbound: sockets not bound to the interface would serve every interface (on the
  // gateway, the cellular side too). The unit's restart brings the adapter up once it exists.
  // One line on standard error, which the service manager keeps with the unit's failure.
  if (if_nametoindex(ifname) == 0) {
    std::fprintf(stderr,
                 "zrm20eip: interface \"%s\" does not exist; set the served interface with "
                 "ZRM20EIP_INTERFACE (/etc/default/zrm20eip) or on the command line\n",
                 ifname);
    return 1;
  }
  std::strcpy(g_ENET_Name, ifname);
  keepStandardDescriptors();
  // The loop's wait ends when the next timer is due; the default 50 us of slack would make
  // every I/O production that much late.
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  // The serial number always comes from eth0, whichever interface is served. The library
  // returns the octets last first, so the first four bytes read little-endian are the last
  // four octets of the address read big-endian.
  unsigned char mac[6] = {};
  (void)getMACAddress("eth0", mac);
  AdapterIdentity identity{};
  identity.vendorId = ZRM_VENDOR_ID;
  identity.deviceType = 12;
  identity.productCode = 1017;
  identity.majorRevision = kMajorRevision;
  identity.minorRevision = kMinorRevision;
  identity.serialNumber =
      static_cast<std::uint32_t>(mac[0]) | (static_cast<std::uint32_t>(mac[1]) << 8) |
      (static_cast<std::uint32_t>(mac[2]) << 16) | (static_cast<std::uint32_t>(mac[3]) << 24);
  std::strncpy(identity.productName, "Velmora ZRM58 Module", sizeof identity.productName - 1);
  eips_setIdentity(&identity);

  // Resolved before the daemon detaches, for removing the file at the end; the platform
  // library resolves the same path itself when it writes the file.
  char pidPath[512];
  const bool havePidPath = eips_devicePath(kPidFile, pidPath, sizeof pidPath);

  eips_init();

  if (!catchSignal(SIGTERM, terminationHandler)) {
    // The text of %m, spelled out: pedantic builds reject the glibc extension.
    eips_logAlways(LOG_ERR, "sigaction SIGTERM: %s", std::strerror(errno));
    return 1;
  }
  logStart(identity);

  if (cl.foreground) {
    if (havePidPath) {
      writePidFile(pidPath);
    }
  } else {
    (void)utilsDaemonize("zrm20eip", kPidFile);
  }

  while (stopRequested == 0) {
    eips_loopPass();
  }
  eips_logAlways(LOG_INFO, "Received SIGTERM");
  local_closeAllSockets();
  if (havePidPath) {
    (void)unlink(pidPath);
  }
  eips_logClose();
  return 0;
}
