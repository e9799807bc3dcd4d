#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace agent {

// The agent's settings from its command line and environment.
struct Options {
  std::string sn;
  std::string db;
  std::string url;
  std::string cert;
  double latitude = 0;
  double longitude = 0;
  std::string tenant;
  std::string api = "unix:///var/run/agent.sock";
  bool insecure = false;
  std::string ini = "/opt/velmora/agent/bin/agent_config_test.ini";
  bool version = false;
  std::string tunnelInterfacePort = "eth0";
  std::int64_t bridgeConfigPort = 443;
  bool logstdout = false;

  // Whether `api` and `ini` still hold their built-in defaults, which are device paths and
  // so are placed under the device root; a value the user gave is used as given.
  bool apiIsDefault = true;
  bool iniIsDefault = true;
};

// Looks up an environment variable; an empty value counts as unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup ProcessEnvironment();

struct ParsedOptions {
  Options options;
  // Set when the program must end now: the exit status and the text for standard error
  // (an option error and the usage, or the usage alone for --help).
  std::optional<int> exitStatus;
  std::string message;
};

// Built-in defaults, replaced by non-empty environment variables, overridden by the command
// line. Options are "--name value", "--name=value" or the same with one dash; a switch given
// without "=value" is true.
ParsedOptions ParseOptions(const std::vector<std::string>& args, const EnvLookup& env);

// Every option with its help text and default, one per line pair, sorted by name.
std::string Usage();

}  // namespace agent
