#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cfg/config_file.hpp"
#include "cfg/handler.hpp"
#include "cfg/tunnel_handlers.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"
#include "inifile/parse_ini.hpp"
#include "msg/message.hpp"
#include "sys/firmware_upgrade.hpp"
#include "sys/system.hpp"

namespace cfg {

// The device programs the handler runs (device paths, resolved through common::DevicePath).
inline constexpr std::string_view kPasswordScript = "/velm/scripts/cryptoPassword.sh";
inline constexpr std::string_view kRuntimeConfigTool = "/velm/bin/cfgModify";

// The configuration request handler with what the entry and the statistics task need beside
// the requests.
class ConfigHandler : public Config {
public:
  // Loads the configuration and starts the file watch with the change reports. Run as a task
  // at start-up; on a read failure nothing starts and the error is given back.
  virtual common::Error Start() = 0;
  // Signalled (true) each time the service activates the device; room for one signal.
  virtual std::shared_ptr<common::Channel<bool>> GetActivationInfo() = 0;

  // Reports the sections that changed since the configuration was last loaded, saved or
  // reported, as "UpdateConfigurationNotify".
  virtual void sendConfigUpdate() = 0;
  // Applies one setting ("section/key") to the running device through the runtime tool.
  virtual common::Error updateRuntimeConfig(const std::string& key, const std::string& value) = 0;
  // Decodes `encPass` (Base64) and gives the password script's output for `action`.
  virtual common::Result<std::string> aesPassword(const std::string& action,
                                                  const std::string& encPass) = 0;

  // Starts the task that handles the queued tunnel requests.
  virtual void InitTunnelHandler() = 0;
  // Removes the tunnel `name`; the outcome as a reply text.
  virtual std::string DisconnectTunnel(const std::string& name) = 0;
};

// `send` puts a record on the connection's outgoing channel (and may wait for it). `ini` may
// be null: the settings it holds then take their defaults. `tunnels` opens and closes the
// remote-access tunnels.
std::shared_ptr<ConfigHandler> NewConfig(
    std::shared_ptr<ConfigFile> store, std::shared_ptr<sys::System> system,
    std::function<void(msg::Record)> send, std::shared_ptr<inifile::IniFile> ini,
    std::shared_ptr<TunnelLibrary> tunnels = NewBridgeTunnels());

// The payload of "GetConfiguration" and of the change reports: one object of texts per
// section, and "agentVersion".
msg::Payload convertConfig(const Configuration& config);

// Standard Base64 with padding; none for anything else.
std::optional<std::string> decodeBase64(std::string_view text);

// A setting in seconds, a positive integer; `fallback` (with a warning) for anything else, and
// when there is no INI file.
std::chrono::seconds secondsSetting(inifile::IniFile* ini, const std::string& section,
                                    const std::string& key, std::chrono::seconds fallback);

// The remote command time limit: "RemoteCommands"/"TimeLimit".
std::chrono::seconds remoteCommandLimit(inifile::IniFile* ini);

// The firmware download's limits: "Firmware"/"DownloadReadTimeout" and "DownloadTimeLimit".
fw::DownloadLimits firmwareDownloadLimits(inifile::IniFile* ini);

}  // namespace cfg
