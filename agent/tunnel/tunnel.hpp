#pragma once

// Remote-access tunnels: cascade connections of the local VPN bridge, configured only through
// its administration tool (`vpncmd`) and its service program (`/sbin/vpnbridge`).

#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "msg/message.hpp"

namespace tunnel {

// One administration command per entry, in order.
using configCommands = std::vector<std::string>;

// A command file and the lock every writer-and-runner of that file holds.
struct fileInfo {
  std::string filename;
  std::mutex lock;
};

// The command file every run uses, relative to the agent's working directory.
fileInfo& defaultCommandFile();

// ---- Command runner --------------------------------------------------------------------

// Reads DELAY_VPNCMD (whole seconds) into the pause after every vpncmd run; logs why when it
// is unset or not an integer and keeps no pause. Called once at start-up.
void InitCommandDelay();
// The administration port vpncmd connects to on 127.0.0.1 (443 until the bridge set-up).
int configPort();
void setConfigPort(int port);

// Writes the commands to the file and runs vpncmd on it; the output, or the error (with an
// empty output) when the file cannot be written or vpncmd fails. The file is removed after
// the run: it may hold a cascade password.
common::Result<std::string> runCommands(const configCommands& commands, fileInfo& file);
// One command per line, mode 0600.
common::Error writeToFile(const configCommands& commands, const std::string& filename);

// What one vpncmd run printed on standard output, and how it ended.
struct CommandOutput {
  std::string output;
  common::Error error;
};
CommandOutput executecommand(const std::string& filename);

// Whether `pattern` (a regular expression) occurs in the output once its lines are joined
// with spaces and it is lower-cased.
bool verifyOutput(const std::string& output, std::string_view pattern);
// Checks an output against the sentences expected for `verifyCase` ("cascadeconnect",
// "deletetunnel", "vpnBridgeStart", "vpnBridgeStop", "bridgeAlreadyStarted"); `name` fills
// the errors that name a connection. Unknown cases give no error.
common::Error verifyCommand(std::string_view verifyCase, const std::string& output,
                            const std::string& name = "");
// Whether the output says the administration port belongs to another service.
bool verifyPortError(const std::string& output);

// The command list as it may appear in a log line ("[cmd1 cmd2 ...]"): every /password: value
// masked.
std::string maskPasswords(const configCommands& commands);
// A text (a command, a tool's output) as it may appear in a log line: on every line, whatever
// follows "/password:" is masked.
std::string maskPasswordText(std::string_view text);

// ---- Bridge lifecycle ------------------------------------------------------------------

// Waits of the lifecycle; tests shorten them.
struct Timing {
  std::chrono::milliseconds readyPoll{1000};       // between administration-port probes
  int readyAttempts = 10;                          // probes before the bridge counts as not ready
  std::chrono::milliseconds portProbe{1000};       // connect timeout of one probe
  std::chrono::milliseconds bridgeListPoll{5000};  // between bridge-list checks
  std::chrono::milliseconds startRetry{3000};      // after a start that could not run at all
  // One vpncmd run is ended after this long: a tool waiting for input it will never get
  // would otherwise hold the command locks, and every later tunnel request, for ever.
  std::chrono::milliseconds commandTimeout{120000};
};
Timing& timing();

// What the lifecycle probes; tests point them at stand-ins.
struct Probes {
  std::vector<int> blockPorts{992, 1194, 5555};  // default listeners closed at set-up, in order
  std::string procRoot = "/proc";                // where startVPNbridge looks for the bridge
};
Probes& probes();

// The start-up set-up: start the bridge (retrying until it starts), move its administration
// listener to `configPort` and close the other default listeners, bridge the hub to
// `adapter`, check the bridge list, stop the bridge. Runs once, in a thread of its own; a stop
// request ends the retries (the set-up then stays undone).
void SetUpBridge(std::string adapter, int configPort, std::stop_token stop = {});
// Whether the start-up set-up has finished (successfully or not).
bool BridgeSetupDone();
// Whether the bridge list showed the tunnel interface operating ("allowTunnel").
bool CanSetupTunnel();

common::Error startVPNbridge();
common::Error stopVPNbridge();
bool bridgeReady();
bool isPortOpen(int port);
bool isErrAlreadyStarted(const std::string& output);
common::Error blockVPNListeningPorts(int configPort);
common::Error connectBridge(std::string adapter);
void checkBridgeUp(const std::string& adapter);
void cleanStaleCascadeConnections();
// The connection names of a cascade list output (lower-cased).
std::vector<std::string> cascadeNames(const std::string& output);
// Whether a live process of that name runs; a zombie does not count. `procRoot` is for tests.
bool isProcessRunning(const std::string& name, const std::string& procRoot = "/proc");

// ---- Cascade connections ---------------------------------------------------------------

// The parameters of one tunnel, from an "OpenTunnel" request.
class Bridge {
public:
  std::string DestinationServer;
  std::string DestinationPort;
  std::string ConnectionName;
  std::string TunnelName;
  std::string Username;
  std::string Password;
  configCommands BridgeCommand;

  // Fills the parameters from the request data; refuses values that are not texts and
  // values that could add or change administration commands.
  common::Error SetConfig(const msg::Payload& config);
  // Starts the bridge and creates the cascade connection; on failure removes it again and
  // stops the bridge.
  common::Error CreateTunnel();
  common::Error createCascadeConnection();
  void addcascadecommands();

  // The parameters for a log line, the password masked.
  std::string String() const;
};

// Removes the cascade connection and stops the bridge.
common::Error Delete(const std::string& connName);
common::Error deleteCascadeConnection(const std::string& connName);

}  // namespace tunnel
