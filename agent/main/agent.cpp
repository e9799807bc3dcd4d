// Entry of the Tarnwick device agent: reads the options, then builds and starts the agent's
// pieces in a fixed order. The only exits are the start-up checks below.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/agent_info.hpp"
#include "api/api_service.hpp"
#include "cfg/config_file.hpp"
#include "cfg/config_handler.hpp"
#include "cfg/verify_cloud_connect.hpp"
#include "common/channel.hpp"
#include "common/device_path.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "common/thread.hpp"
#include "conn/connection.hpp"
#include "inifile/parse_ini.hpp"
#include "logging/logger.hpp"
#include "main/cloud_switch.hpp"
#include "main/msg_handler.hpp"
#include "main/options.hpp"
#include "main/state_recorder.hpp"
#include "main/thread_stack.hpp"
#include "main/tls_config.hpp"
#include "stats/stats.hpp"
#include "sys/interface.hpp"
#include "sys/system.hpp"
#include "tunnel/tunnel.hpp"
#include "version/version.hpp"

namespace agent {
namespace {

constexpr char kModuleName[] = "Tarnwick";
constexpr char kDefaultIniContent[] = "[Stats]\nStatsFrequency = 300";

void printOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string getPrimaryMacAddress() {
  auto iface = sys::GetNetworkInterfaceByName("eth0");
  if (!iface) {
    logging::Warningf("Unable to get interface eth0: %s", iface.error());
    return "";
  }
  return iface->MacAddress;
}

void addDefaultIniFile(const std::string& path) {
  logging::Info("Creating the default Ini File");
  // The settings choose what the agent connects to and runs, so only the owner (root on the
  // device) may write them. A file that exists but did not load is rewritten and keeps the
  // mode its owner gave it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  const bool created = fd >= 0;
  if (!created && errno == EEXIST) {
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  }
  if (fd < 0) {
    logging::Error("FAILED to create file: ", common::PathError("open", path, errno));
    return;
  }
  if (created) {
    ::fchmod(fd, 0644);  // whatever the umask
  }
  const std::size_t size = sizeof kDefaultIniContent - 1;
  const ssize_t n = ::write(fd, kDefaultIniContent, size);
  if (n != static_cast<ssize_t>(size)) {
    logging::Error("FAILED to write string: ",
                   n < 0 ? common::PathError("write", path, errno)
                         : common::Error("write " + path + ": short write"));
  } else {
    logging::Debug("Number of bytes written to file: ", n);
  }
  ::close(fd);
}

// The soft limit on open files is often 1024 while the hard one is far higher; the agent's
// sockets, pipes to commands and watches all count against it, so it takes what it may.
// Failing only leaves the limit where it was.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    logging::Warningf("Open-file limit unchanged: %s", common::ErrnoText(errno));
    return;
  }
  if (limit.rlim_cur >= limit.rlim_max) {
    return;
  }
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    logging::Warningf("Open-file limit unchanged at %d: %s", soft, common::ErrnoText(errno));
    return;
  }
  logging::Infof("Open-file limit raised from %d to %d", soft, limit.rlim_max);
  common::SetChildOpenFileLimit(soft);
}

common::Result<std::shared_ptr<inifile::IniFile>> readIniFile(const std::string& path) {
  auto ini = inifile::NewIniFile(path);
  if (ini) {
    return ini;
  }
  logging::Warningf("INI file not found - adding default file: %v", ini.error());
  addDefaultIniFile(path);
  ini = inifile::NewIniFile(path);
  if (!ini) {
    logging::Error("FAILED to add and read INI file err: ", ini.error());
    return common::Error("FAILED to add and read INI file err: " + ini.error().text());
  }
  return ini;
}

int run(Options opts, const common::Error& stackErr) {
  std::shared_ptr<logging::LineLogger> lineLogger;
  if (opts.logstdout) {
    lineLogger = std::make_shared<logging::LineLogger>(STDOUT_FILENO, kModuleName,
                                                       logging::LineLogger::kShortFile);
  }
  logging::InitLogger(kModuleName, lineLogger, false);
  if (stackErr) {
    logging::Warningf("Threads keep the default stack size: %v", stackErr);
  }

  const version::VersionInfo versionInfo = version::GetVersion();
  if (opts.version) {
    printOut(versionInfo.String() + "\n");
    return 0;
  }
  // Before anything of the agent opens a descriptor.
  raiseDescriptorLimit();

  api::ApiInit();

  const std::string iniPath = opts.iniIsDefault ? common::DevicePath(opts.ini) : opts.ini;
  auto ini = readIniFile(iniPath);
  if (!ini) {
    printOut("Failed to read ini file, err: " + ini.error().text());
    return 0;
  }

  if (opts.db.empty() || opts.url.empty() || opts.cert.empty()) {
    // The service takes its settings from the environment: name both, so that whoever set
    // up the unit knows what to put where.
    printOut(
        "Missing required parameters [--cert, --db, --url]\n"
        "Give them on the command line or as AGENT_TLS_CERT, AGENT_DB and AGENT_SERVER_URL "
        "in the environment (for the service: /etc/default/tarnwick)\n" +
        Usage());
    return 0;
  }

  if (opts.sn.empty()) {
    opts.sn = getPrimaryMacAddress();
  }
  if (opts.sn.empty()) {
    printOut("A serial number is required\n" + Usage());
    return 0;
  }

  logging::Noticef("SERIAL_NUMBER = %s", opts.sn);
  logging::Noticef("AGENT_DB = %s", opts.db);
  logging::Noticef("AGENT_SERVER_URL = %s", opts.url);
  logging::Noticef("LATITUDE = %f", opts.latitude);
  logging::Noticef("LONGITUDE = %f", opts.longitude);
  logging::Noticef("Version = %s", versionInfo.String());

  // The text is used unchanged either way; connection attempts report what is wrong with it.
  if (auto parsed = boost::urls::parse_uri_reference(opts.url); !parsed) {
    logging::Errorf("Invalid URL %s: %v", opts.url, parsed.error().message());
  }

  auto tls = getTlsConfig(opts.cert, opts.insecure);
  if (!tls) {
    logging::Errorf("Invalid TLS configuration: %s", tls.error());
    return 0;
  }

  auto configFile = cfg::NewConfigFile(opts.db);
  if (!configFile) {
    logging::Errorf("Failed to open config file %s: %v", opts.db, configFile.error());
    return 0;
  }

  const std::string apiAddr =
      opts.apiIsDefault ? "unix://" + common::DevicePath("/var/run/agent.sock") : opts.api;
  // Start-up goes on without the API; its error is logged so that an operator sees why
  // the socket is missing.
  auto apiService = api::StartApiService(apiAddr);
  if (!apiService) {
    logging::Errorf("Local status API not started: %v", apiService.error());
  }

  conn::Options connOptions;
  connOptions.clock.ntpServer =
      conn::ntpServerSetting((*ini)->ReadKey("Connection", "NtpServer", conn::kDefaultNtpServer));
  // Whole seconds: the limit of each step of a dial.
  connOptions.handshakeTimeout = cfg::secondsSetting(
      (*ini).get(), "Connection", "HandshakeTimeout",
      std::chrono::duration_cast<std::chrono::seconds>(conn::Options{}.handshakeTimeout));
  // A percentage of the retry pause; 0 makes every pause the same (the fleet bench compares).
  connOptions.retryJitter = conn::retrySpreadSetting(
      (*ini)->ReadKey("Connection", "RetrySpread",
                      std::to_string(static_cast<int>(conn::kDefaultRetryJitter * 100))));
  connOptions.stateObserver = [recorder = std::make_shared<StateRecorder>()](
                                  const std::vector<std::string>& states) { (*recorder)(states); };
  auto connection = conn::NewConnection(opts.url, tls->get(), connOptions);
  const SendFn send = [connection](msg::Record r) { return connection->Send(std::move(r)); };

  auto system = sys::NewSystem(opts.sn, opts.tenant, opts.latitude, opts.longitude);

  auto config = cfg::NewConfig(
      *configFile, system, [send](msg::Record r) { (void)send(std::move(r)); }, *ini);
  // Loads the configuration and starts the watch; a failure leaves the handler without one.
  auto cfgLoad = common::StartThread("cfg-load", [config] { (void)config->Start(); });
  if (!cfgLoad) {
    logging::Errorf("Configuration not loaded: %v", cfgLoad.error());
  }

  tunnel::InitCommandDelay();
  // The bridge set-up retries until the bridge starts; tunnel requests wait in their queue
  // meanwhile and are refused until it has finished.
  std::stop_source bridgeStop;
  auto bridgeSetUp = common::StartThread(
      "bridge-setup",
      [adapter = opts.tunnelInterfacePort, port = static_cast<int>(opts.bridgeConfigPort),
       stop = bridgeStop.get_token()] { tunnel::SetUpBridge(adapter, port, stop); });
  if (!bridgeSetUp) {
    logging::Errorf("VPN bridge not set up: %v", bridgeSetUp.error());
  }
  config->InitTunnelHandler();

  auto statistics = stats::NewStats(
      system, [send](msg::Message m) { (void)send(std::move(m)); }, *ini,
      config->GetActivationInfo());
  (void)statistics->Start();  // logged; the agent goes on without periodic statistics

  auto handler = newMessageHandler(config, system, statistics, send, opts.tenant);

  CloudSwitch cloudSwitch{*configFile, system, connection, statistics};
  cloudSwitch.closeOpenTunnel = [config] { CloseOpenTunnel(*config); };
  cfg::VerifyCloudConnect::Set(handleCloudConnectChange(cloudSwitch));

  // The connection runs on this thread; it returns only at shutdown.
  connection->Start([handler] { return handler->Register(); },
                    [handler](msg::Message m) { handler->Submit(std::move(m)); });

  handler->Stop();
  statistics->Stop();
  bridgeStop.request_stop();
  for (auto* started : {&cfgLoad, &bridgeSetUp}) {
    if (started->ok()) {
      (*started)->join();
    }
  }
  return 0;
}

}  // namespace
}  // namespace agent

int main(int argc, char** argv) {
  // Before anything starts a thread. Failing leaves the default stacks: bigger, never smaller.
  const common::Error stackErr = agent::SetThreadStackSize();
  auto parsed = agent::ParseOptions(std::vector<std::string>(argv + 1, argv + argc),
                                    agent::ProcessEnvironment());
  if (parsed.exitStatus) {
    // Asked-for help is output; the usage after an error goes with the error.
    std::fputs(parsed.message.c_str(), *parsed.exitStatus == 0 ? stdout : stderr);
    return *parsed.exitStatus;
  }
  return agent::run(std::move(parsed.options), stackErr);
}
