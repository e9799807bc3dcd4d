// The bridge's start-up set-up, its start and stop around each tunnel, and the probes they use.

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/device_path.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "logging/logger.hpp"
#include "logging/rate_limit.hpp"
#include "tunnel/internal.hpp"
#include "tunnel/tunnel.hpp"

namespace tunnel {
namespace {

// Set once the start-up set-up has finished, successfully or not; never cleared.
std::atomic<bool> bridgeSetup{false};
// Holds the answer of the latest bridge list that could be read: checkBridgeUp overwrites it on
// each attempt and leaves it alone when the command run fails. Atomic because the set-up writes it
// from a thread of its own.
std::atomic<bool> canSetupTunnel{false};

std::string vpnBridge() {
  return common::DevicePath("/sbin/vpnbridge");
}

// An empty error means the bridge counts as started, and waitedForPort then has no meaning.
struct StartOutcome {
  common::Error error;
  // Whether the attempt already waited for the administration port; a start that could not run
  // at all fails at once and the set-up pauses before the next attempt.
  bool waitedForPort = false;
};

// One attempt, with no retry. A process that already runs skips the start command but must still
// answer on its port, because a process can exist before it listens.
StartOutcome tryStartVPNbridge() {
  if (!isProcessRunning("vpnbridge", probes().procRoot)) {
    common::CommandResult run = common::RunCommand({vpnBridge(), "start"});
    if (run.error) {
      // The set-up retries every few seconds for as long as the program is missing.
      logging::limitPeriodicLog(logging::LogType::PlainError,
                                "Failed to start the VPN bridge err: ", run.error);
      return {run.error, false};
    }
    // Unexpected output is not a failure by itself. "Already started" ends the attempt as a
    // success without a port probe; with other text the port decides below.
    if (verifyCommand("vpnBridgeStart", run.out)) {
      logging::Error("Failed to Start VPN bridge: ", run.out);
      if (isErrAlreadyStarted(run.out)) {
        logging::Notice("Ignoring error ... VPN Bridge was already running");
        return {};
      }
    }
  }
  if (bridgeReady()) {
    logging::Notice("Started VPN Bridge successfully ");
    return {};
  }
  logging::Error("VPN Bridge is not yet ready");
  return {common::Error("Failed to start the VPN Bridge"), true};
}

}  // namespace

// One instance for the whole process, built on first use. Callers get a mutable reference and the
// fields have no lock, so change them before the set-up thread starts.
Timing& timing() {
  static Timing t;
  return t;
}

Probes& probes() {
  static Probes p;
  return p;
}

void SetUpBridge(std::string adapter, int port, std::stop_token stop) {
  // Must come before the first start, since bridgeReady polls configPort().
  setConfigPort(port);
  logging::Debug("Starting VPN Bridge");
  std::mutex mu;
  std::condition_variable_any stopped;
  while (true) {
    // Looked at once per attempt, so a stop request during the port polling takes effect when that
    // polling ends. This return leaves bridgeSetup false.
    if (stop.stop_requested()) {
      logging::Notice("VPN Bridge set-up abandoned");
      return;
    }
    const StartOutcome outcome = tryStartVPNbridge();
    if (!outcome.error) {
      break;
    }
    if (!outcome.waitedForPort) {
      // Nothing notifies this condition variable and the predicate stays false, so the wait ends
      // by timeout or by the stop request, which wakes it at once. A plain sleep would hold up
      // shutdown.
      std::unique_lock lock(mu);
      (void)stopped.wait_for(lock, stop, timing().startRetry, [] { return false; });
    }
  }
  logging::Debug("VPN Bridge started");

  // From here on a failing step is logged and the next one still runs, so the bridge is stopped at
  // the end in each case.
  if (common::Error err = blockVPNListeningPorts(port)) {
    logging::Notice("Ignoring last execution Error as some ports might have been shut already: ",
                    err);
  }
  logging::Notice("Blocked VPN ports which are not needed");
  if (connectBridge(std::move(adapter))) {
    logging::Error("Bridge Setup Failed, Tunnel cannot be created");
  }
  stopVPNbridge();
  // Set last, so whoever sees it true also sees the canSetupTunnel value this set-up left.
  bridgeSetup = true;
}

bool BridgeSetupDone() {
  return bridgeSetup;
}
bool CanSetupTunnel() {
  return canSetupTunnel;
}

common::Error startVPNbridge() {
  return tryStartVPNbridge().error;
}

// Cascade connections go first because deleting them takes a bridge that still answers commands.
// Failures there are logged and do not prevent the stop.
common::Error stopVPNbridge() {
  cleanStaleCascadeConnections();
  common::CommandResult run = common::RunCommand({vpnBridge(), "stop"});
  if (run.error) {
    logging::Error("Failed to stop the VPN bridge err: ", run.error);
    return run.error;
  }
  // A clean run is not enough: the expected sentence must be in the output, so a stop that prints
  // nothing counts as failed.
  if (common::Error err = verifyCommand("vpnBridgeStop", run.out)) {
    logging::Error("Failed to stop VPN bridge: ", run.out);
    return err;
  }
  logging::Notice("Stopped VPN Bridge successfully ");
  return {};
}

// Sleeps after each failed probe, the last included: the default 10 attempts at 1000 ms take at
// least 10 seconds before it gives up.
bool bridgeReady() {
  for (int attempt = 0; attempt < timing().readyAttempts; ++attempt) {
    if (isPortOpen(configPort())) {
      logging::Info("Bridge ready to be configured");
      return true;
    }
    std::this_thread::sleep_for(timing().readyPoll);
  }
  logging::Error("Bridge not listening yet");
  return false;
}

bool isPortOpen(int port) {
  // Without this range check the 16-bit cast would wrap: 65979 would probe port 443.
  if (port <= 0 || port > 65535) {
    return false;
  }
  // Non-blocking, so that portProbe and not the system's connect timeout limits the wait;
  // close-on-exec keeps the descriptor out of programs started meanwhile.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    const int timeoutMs = static_cast<int>(timing().portProbe.count());
    int soError = 0;
    socklen_t len = sizeof soError;
    // A refused connection also makes the socket writable, so SO_ERROR has to tell success from
    // failure. A timeout (0) or an interrupted poll (-1) counts as closed.
    open = ::poll(&p, 1, timeoutMs) == 1 &&
           ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0;
  }
  ::close(fd);
  return open;
}

bool isErrAlreadyStarted(const std::string& output) {
  if (common::Error err = verifyCommand("bridgeAlreadyStarted", output)) {
    logging::Error("Error: ", err);
    return false;
  }
  return true;
}

// The new listener is created and enabled before the others are deleted. With port 8443 and just
// 5555 open, the list is listenercreate 8443, listenerenable 8443, listenerdelete 5555.
common::Error blockVPNListeningPorts(int port) {
  configCommands commands{"listenercreate " + std::to_string(port),
                          "listenerenable " + std::to_string(port)};
  for (int blocked : probes().blockPorts) {
    if (isPortOpen(blocked)) {
      commands.push_back("listenerdelete " + std::to_string(blocked));
      logging::Debug("Trying to block open tunnel config port - ", blocked);
    }
  }
  logging::Debugf("Updating tunnel config port to be %d", port);
  return runCommands(commands, defaultCommandFile()).error();
}

// No error means the bridge command ran, not that the interface operates; that result goes to
// canSetupTunnel through checkBridgeUp.
common::Error connectBridge(std::string adapter) {
  adapter = std::string(common::TrimSpace(adapter));
  // The name goes into a command line of its own: a blank or a line break would add
  // parameters or commands.
  if (!detail::isOneWord(adapter)) {
    return common::Error(logging::Sprintf("Invalid tunnel interface name %q", adapter));
  }
  if (common::Error err =
          runCommands({"bridgecreate bridge /device:" + adapter}, defaultCommandFile()).error()) {
    return err;
  }
  checkBridgeUp(adapter);
  return {};
}

void checkBridgeUp(const std::string& adapter) {
  // The name is matched literally; an interface name may hold regular-expression characters.
  const std::string pattern = RE2::QuoteMeta(adapter) + R"(\s+\|Operating)";
  const RE2 re(pattern);
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    common::Result<std::string> out = runCommands({"bridgelist"}, defaultCommandFile());
    if (!out) {
      logging::Error("FATAL error FAILED to run commands");
      return;
    }
    // Matches a row such as "eth0   |Operating" anywhere in the joined list; at least one blank
    // must stand before the bar.
    const bool up = RE2::PartialMatch(detail::joinLines(*out), re);
    canSetupTunnel = up;
    if (up) {
      return;
    }
    std::this_thread::sleep_for(timing().bridgeListPoll);
  }
  logging::Warningf("Bridge is not up. No match for %s", pattern);
}

// The "status" after the name ties the match to a Setting Name row followed by its Status row:
// "Setting Name  |Office-1", "Status" gives "office-1".
std::vector<std::string> cascadeNames(const std::string& output) {
  const std::string text = common::AsciiLower(detail::joinLines(output));
  static const RE2 re(R"(name\s*\|(\S+)\s*status)");
  std::vector<std::string> names;
  // A view into text that each match moves forward, so text must outlive the loop.
  re2::StringPiece rest(text);
  std::string name;
  while (RE2::FindAndConsume(&rest, re, &name)) {
    names.push_back(name);
  }
  return names;
}

void cleanStaleCascadeConnections() {
  common::Result<std::string> out =
      runCommands({"hub bridge", "cascadelist"}, defaultCommandFile());
  if (!out) {
    logging::Error("Error is: ", out.error());
  }
  // Each listed connection is deleted, whatever its state. A failed listing gives no names and so
  // deletes nothing, and one failed deletion does not stop the rest.
  for (const std::string& name : cascadeNames(out ? *out : std::string())) {
    logging::Info("removing cascade connection name: ", name);
    if (common::Error err = deleteCascadeConnection(name)) {
      logging::Error("Failed to remove cascade connection err: ", err);
    }
  }
}

}  // namespace tunnel
