/*
 * Answers the service's requests through the `send` callback and reports changes that other
 * programs make to the configuration files. Start loads the files into memory, registers a file
 * callback and starts the watch. Set reads the files anew, lays the request over them, writes them
 * with the watch stopped and reboots the device. A change seen by the watch goes to a reporting
 * thread, which compares the files with the copy in memory and sends the sections that differ. One
 * mutex guards that copy and the work on the files, another the state of the reporting thread.
 */
#include "cfg/config_handler.hpp"

#include <array>
#include <charconv>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/agent_info.hpp"
#include "cfg/remote_commands.hpp"
#include "cfg/verify_cloud_connect.hpp"
#include "common/device_path.hpp"
#include "common/thread.hpp"
#include "logging/logger.hpp"
#include "msg/wire.hpp"
#include "sys/exec_cmd.hpp"
#include "sys/firmware_upgrade.hpp"
#include "version/version.hpp"

namespace cfg {
namespace {

using msg::MessageType;
using nlohmann::json;

// CR counts as well as LF: a CR before the line feed is dropped on reading, so a value ending in
// one would come back shorter.
constexpr std::string_view kLineEnds = "\r\n";

bool hasLineEnd(std::string_view text) {
  return text.find_first_of(kLineEnds) != std::string_view::npos;
}

// A name as the service can read it back in a reply, control characters escaped.
std::string quoted(const std::string& name) {
  // The replace handler puts a substitute character for invalid UTF-8, where the default would
  // throw. The result includes the surrounding quotes.
  return json(name).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Why a setting must not be stored: it would not read back from the files as the same one
// setting (and could smuggle in others). Empty when it is fine.
std::string settingProblem(const std::string& section, const std::string& key,
                           const std::string& value) {
  if (hasLineEnd(key)) {
    return "Invalid data: key " + quoted(section + "/" + key) + " contains a line break";
  }
  // A setting is stored as section/key=value. Key "a=b" with value "c" in section s would give
  // s/a=b=c, the same line as key "a" with value "b=c". A "=" in the value is therefore allowed.
  if (key.find('=') != std::string::npos) {
    return "Invalid data: key " + quoted(section + "/" + key) + " contains \"=\"";
  }
  if (hasLineEnd(value)) {
    // The value itself stays out of the reply: it may be a secret.
    return "Invalid data: value of " + quoted(section + "/" + key) + " contains a line break";
  }
  return {};
}

std::string sectionProblem(const std::string& section) {
  if (hasLineEnd(section)) {
    return "Invalid data: section " + quoted(section) + " contains a line break";
  }
  // Section "a/b" with key "c" would give the same line as section "a" with key "b/c", so "/" is
  // refused here but not in keys.
  if (section.find('/') != std::string::npos) {
    return "Invalid data: section " + quoted(section) + " contains \"/\"";
  }
  return {};
}

// The request's data for the log, private values left out.
json loggableUpdate(const msg::Payload& data) {
  json copy(data);
  for (auto& [section, keys] : copy.items()) {
    if (!keys.is_object()) {
      continue;
    }
    for (auto& [key, value] : keys.items()) {
      if (isPrivate(section, key)) {
        value = "***";
      }
    }
  }
  return copy;
}

std::string requestText(const msg::Message& request) {
  auto text = msg::WriteFrame(request);
  if (!text) {
    return "(unprintable)";
  }
  std::string out = std::move(*text);
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

msg::Message failed(const msg::Message& request, std::string message) {
  return msg::NewError(request, MessageType::SetConfigurationResponse,
                       msg::Payload{{"message", std::move(message)}});
}

// The sections of `now` that are new or differ in any key from `before`.
Configuration changedSections(const Configuration& before, const Configuration& now) {
  Configuration changed;
  for (const auto& [name, section] : now) {
    const auto old = before.find(name);
    if (old == before.end() || old->second != section) {
      changed.emplace(name, section);
    }
  }
  return changed;
}

class configHandler final : public ConfigHandler,
                            public std::enable_shared_from_this<configHandler> {
public:
  // `tunnels_` is built from the member `send_`, since the parameter has been moved from by then.
  // This needs `send_` to stay declared before `tunnels_`.
  configHandler(std::shared_ptr<ConfigFile> store, std::shared_ptr<sys::System> system,
                std::function<void(msg::Record)> send, std::shared_ptr<inifile::IniFile> ini,
                std::shared_ptr<TunnelLibrary> tunnels)
      : config_(std::move(store)),
        system_(std::move(system)),
        send_(std::move(send)),
        ini_(std::move(ini)),
        tunnels_(std::move(tunnels), send_),
        activationInfo_(std::make_shared<common::Channel<bool>>(1)) {}

  // Joins the change report, after the report it is sending (if any).
  ~configHandler() override {
    // The thread is taken out under the lock but joined without it: reportWhileDue needs the same
    // lock to see `closing_` and leave, so joining with it held would never end.
    std::thread reporter;
    {
      const std::lock_guard lock(reportMu_);
      closing_ = true;
      reporter = std::move(reporter_);
    }
    if (reporter.joinable()) {
      reporter.join();
    }
  }
  configHandler(const configHandler&) = delete;
  configHandler& operator=(const configHandler&) = delete;

  common::Error Start() override {
    {
      const std::unique_lock lock(rwMutex_);
      auto loaded = config_->Read();
      if (!loaded) {
        return common::Error(logging::Sprintf("Failed to read config %v", loaded.error()));
      }
      configData_ = std::move(*loaded);
    }
    // Weak: the store outlives nothing here, and a strong reference would make a cycle.
    config_->AddEventHandler([weak = weak_from_this()](FileEventType type) {
      auto self = weak.lock();
      if (!self || type != FileEventType::Modified || !self->config_->IsCloudConnectEnabled()) {
        return;
      }
      // Only asks for a report. Sending one here would need rwMutex_, which Set and deactivate
      // hold while StopWatch waits for this thread, and both sides would wait for ever.
      self->reportChanges();
    });
    config_->StartWatch();
    return {};
  }

  std::shared_ptr<common::Channel<bool>> GetActivationInfo() override { return activationInfo_; }

  void Get(const msg::Message& request) override {
    // Replies from the copy in memory, not from the files. The shared lock lets several of these
    // run together but keeps them apart from Set and sendConfigUpdate, which replace the copy.
    const std::shared_lock lock(rwMutex_);
    logging::Infof("GetConfiguration %v", json(request.Data));
    send_(msg::NewResponse(request, MessageType::GetConfigurationResponse,
                           convertConfig(configData_)));
  }

  void Set(const msg::Message& request) override {
    logging::Infof("SetConfiguration received update %v", loggableUpdate(request.Data));
    const std::unique_lock lock(rwMutex_);
    // Starts from the files and not from `configData_`, so edits made by other programs since the
    // last read are not overwritten with older values.
    auto loaded = config_->Read();
    if (!loaded) {
      send_(failed(request, logging::Sprintf("Failed to load config %v", loaded.error())));
      return;
    }
    // An empty request (no "data" at all, or data that was not an object) changes nothing
    // and must not restart the device.
    if (request.Data.empty()) {
      send_(failed(request, "Invalid data: no configuration given"));
      return;
    }
    Configuration updated = std::move(*loaded);
    if (auto problem = merge(request.Data, updated); !problem.empty()) {
      send_(failed(request, std::move(problem)));
      return;
    }

    // The watch is off during the write so that it is not reported as a change by another program.
    // It is started again before the result is looked at, so a failed write does not leave the
    // files unwatched.
    config_->StopWatch();
    const common::Error written = config_->Write(updated);
    config_->StartWatch();
    if (written) {
      logging::Errorf("Failed to save data for SetConfiguration request %s: %v", request.RequestId,
                      written);
      send_(failed(request, written.text()));
      return;
    }
    configData_ = std::move(updated);
    logging::Infof("Saved data for SetConfiguration request %s", request.RequestId);
    // Sent before the reboot is asked for, so the service learns that the settings are stored even
    // if the restart then fails. In that case an error reply follows and the new files stay.
    send_(msg::NewPartial(request, MessageType::SetConfigurationResponse,
                          msg::Payload{{"message", "Configuration saved"}}));

    if (auto err = system_->Reboot()) {
      send_(failed(request, err.text()));
      return;
    }
    logging::Infof("Reboot issued for SetConfiguration request %s", request.RequestId);
    send_(msg::NewNotify(MessageType::RebootNotify, request.DeviceId, {}));
    send_(msg::NewResponse(request, MessageType::SetConfigurationResponse, {}));
  }

  void HandleGetLogs(const msg::Message& request) override { send_(getLogsReply(request)); }

  void HandleTunnelOperation(const msg::Message& request, msg::MessageType type) override {
    tunnels_.HandleTunnelOperation(request, type);
  }

  void InitTunnelHandler() override { tunnels_.InitTunnelHandler(); }

  std::string DisconnectTunnel(const std::string& name) override {
    return tunnels_.DisconnectTunnel(name);
  }

  void HandleFirmwareUpgradeRequest(const msg::Message& request) override {
    fw::HandleFirmwareUpgradeRequest(send_, system_, request, firmwareDownloadLimits(ini_.get()));
  }

  void HandleExecuteCommand(const msg::Message& request) override {
    send_(remoteCommandReply(request, remoteCommandLimit(ini_.get())));
  }

  void HandleKeyMessage(const msg::Message& request) override {
    logging::Debug("Request received is: ", requestText(request));
    const auto key = msg::TextOf(request.Data, "activationKey");
    const auto state = msg::TextOf(request.Data, "activationState");
    if (!key || !state) {
      logging::Error("Failed to retreive key and activation status");
    } else {
      const api::TextMap record{{"key", *key}, {"status", *state}};
      // Stays true unless a deactivation fails. The activation info is then left as it was, though
      // the request still gets its response.
      bool recorded = true;
      // Only "NOT_ACTIVATED" with an empty key switches the connection off. With a key present, or
      // with a state other than these two, the pair is just recorded.
      if (record.at("status") == "NOT_ACTIVATED" && record.at("key").empty()) {
        recorded = deactivate();
      } else if (record.at("status") == "ACTIVATED") {
        logging::Notice("Agent is activated triggering stats message");
        activationInfo_->send(true);
      }
      if (recorded) {
        logging::Debug("Adding Activation Info as: ", json(record).dump());
        (void)api::UpdateActivationInfo(record);
      }
    }
    send_(msg::NewResponse(request, MessageType::SetActivationResponse, {}));
  }

  void sendConfigUpdate() override {
    const std::unique_lock lock(rwMutex_);
    auto loaded = config_->Read();
    if (!loaded) {
      logging::Errorf("Failed to read config %v", loaded.error());
      // The copy in memory is left alone, so a later report still finds the difference.
      return;
    }
    const Configuration changed = changedSections(configData_, *loaded);
    if (changed.empty()) {
      logging::Info("No changes detected in the configuration");
      return;
    }
    logging::Infof("%d configuration changes detected", changed.size());
    // `changed` holds copies, so the new state can be moved in before sending. The next comparison
    // starts from here, and the same change is not sent twice.
    configData_ = std::move(*loaded);
    send_(msg::NewNotify(MessageType::UpdateConfigurationNotify, system_->GetSerialNumber(),
                         convertConfig(changed)));
  }

  common::Error updateRuntimeConfig(const std::string& key, const std::string& value) override {
    auto out = sys::ExecuteCmd(common::DevicePath(kRuntimeConfigTool), {"set", key, value});
    if (!out) {
      logging::Error("Failed to update cloud managed state err: ", out.error());
      return out.error();
    }
    // The tool has to print exactly "1"; other output counts as a failure even when the command
    // itself ran.
    if (*out != "1") {
      common::Error err("Failed to update Cloud mamanaged output: " + *out);
      logging::Error(err);
      return err;
    }
    return {};
  }

  common::Result<std::string> aesPassword(const std::string& action,
                                          const std::string& encPass) override {
    // The password arrives in base64 and is handed to the script in plain form as an argument,
    // which is why the call asks for quiet logging.
    auto plain = decodeBase64(encPass);
    if (!plain) {
      return common::Error("illegal base64 data in the password");
    }
    return sys::ExecuteCmd(common::DevicePath(kPasswordScript), {action, *plain},
                           sys::CmdLogging::kQuiet);
  }

private:
  // Asks for a change report. While the connection is away a report waits on it: edits made
  // meanwhile only mark another one due, which is computed from the files once the waiting
  // one has gone. So there is one reporting task at most, and never a task per edit.
  void reportChanges() {
    const std::lock_guard lock(reportMu_);
    reportDue_ = true;
    if (reporting_ || closing_) {
      return;
    }
    reporting_ = true;
    if (reporter_.joinable()) {
      reporter_.join();  // it has left reportWhileDue: reporting_ was cleared under this lock
    }
    // Started with reportMu_ held: the new thread waits at its first lock until `reporter_` is
    // set, so the destructor cannot miss it.
    auto started = common::StartThread("change-report", [this] { reportWhileDue(); });
    if (!started) {
      logging::Errorf("Failed to start the configuration change report: %v", started.error());
      // `reportDue_` stays set, and with this flag cleared the next file change tries to start the
      // thread again.
      reporting_ = false;
      return;
    }
    reporter_ = std::move(*started);
  }

  void reportWhileDue() {
    for (;;) {
      {
        const std::lock_guard lock(reportMu_);
        // Looking at `reportDue_` and clearing `reporting_` happen under one lock. Otherwise a
        // change could be marked due in between, with the thread already leaving and nobody to
        // send it.
        if (!reportDue_ || closing_) {
          reporting_ = false;
          return;
        }
        // Cleared before the files are read, so a change during the report sets it again and
        // brings another round. Three edits during one report lead to one more report, not three.
        reportDue_ = false;
      }
      sendConfigUpdate();
    }
  }

  // Lays the request's sections over `config`; gives the reply text of the first problem.
  std::string merge(const msg::Payload& data, Configuration& config) {
    // `config` is changed as the loop goes, so after a problem it may hold part of the request.
    // Set then drops it without writing.
    for (const auto& [section, keys] : data) {
      if (!keys.is_object()) {
        return logging::Sprintf("Invalid data: %s is not an object", section);
      }
      if (auto problem = sectionProblem(section); !problem.empty()) {
        return problem;
      }
      for (const auto& [key, value] : keys.items()) {
        if (!value.is_string()) {
          return logging::Sprintf("Invalid data: %s is not a string", key);
        }
        std::string text = value.get<std::string>();
        // Encrypted before the check below, so that the text checked is the text that will be
        // stored.
        if (section == "web" && key == "pass") {
          auto encrypted = aesPassword("enc", text);
          if (!encrypted) {
            logging::Errorf("Failed to encrypt the web password: %v", encrypted.error());
            return "Encryption error: failed to encrypt pasword";
          }
          text = std::move(*encrypted);
        }
        if (auto problem = settingProblem(section, key, text); !problem.empty()) {
          return problem;
        }
        // Settings that the request does not name keep their values: with port=80 and uname=admin
        // in "web", a request for port "81" leaves uname as it is.
        config[section].insert_or_assign(key, std::move(text));
      }
    }
    return {};
  }

  // Switches the cloud connection off in the configuration files; false when that failed.
  bool deactivate() {
    logging::Notice("Received deactivation from Cloud update the info into the config file");
    const std::unique_lock lock(rwMutex_);
    auto loaded = config_->Read();
    if (!loaded) {
      logging::Error("Failed to read config file");
      return false;
    }
    Configuration updated = std::move(*loaded);
    updated["agent"].insert_or_assign("cloudmanaged", "false");
    config_->StopWatch();
    // The watch is started again whatever happens: without it the cloud-connect switch would
    // no longer follow the files.
    if (config_->Write(updated)) {
      logging::Error("Failed to write to the config file");
      config_->StartWatch();
      return false;
    }
    // The files already say "false" here. If this step fails they keep it, but the false result
    // stops HandleKeyMessage from recording the new state.
    if (updateRuntimeConfig("agent/cloudmanaged", "false")) {
      logging::Error("Failed to update runtime config");
      config_->StartWatch();
      return false;
    }
    config_->StartWatch();
    (void)VerifyCloudConnect::Run();
    return true;
  }

  std::shared_ptr<ConfigFile> config_;
  std::shared_ptr<sys::System> system_;
  // Held exclusively from reading the files to writing them, so that two updates cannot overwrite
  // each other. It is not recursive: deactivate takes it itself and must be called without it.
  std::shared_mutex rwMutex_;
  std::function<void(msg::Record)> send_;
  std::shared_ptr<inifile::IniFile> ini_;
  TunnelHandlers tunnels_;
  Configuration configData_;  // guarded by rwMutex_
  std::shared_ptr<common::Channel<bool>> activationInfo_;
  std::mutex reportMu_;
  bool reportDue_ = false;  // guarded by reportMu_: the files changed since the last report began
  bool reporting_ = false;  // guarded by reportMu_: the reporting task runs
  bool closing_ = false;    // guarded by reportMu_: the handler is going away
  std::thread reporter_;    // guarded by reportMu_
};

}  // namespace

msg::Payload convertConfig(const Configuration& config) {
  msg::Payload payload;
  for (const auto& [name, section] : config) {
    payload[name] = json(section);
  }
  const version::VersionInfo v = version::GetVersion();
  // Added last, so it replaces a configuration section of the same name. Change notices carry it
  // too, as they are built here as well.
  payload["agentVersion"] = json{{"Version", v.Version},
                                 {"BuildId", v.BuildId},
                                 {"VcsId", v.VcsId},
                                 {"BuildTime", v.BuildTime}};
  return payload;
}

// Accepts padded base64 in the standard alphabet only, without spaces or line breaks. Empty input
// gives an empty string, not a failure.
std::optional<std::string> decodeBase64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  // Takes off at most two "=". A third one, or one in the middle, is then not found in the
  // alphabet and refuses the text.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const auto pos = kAlphabet.find(text[i]);
    if (pos == std::string_view::npos) {
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(pos);
    if (++count == 4) {
      out.push_back(static_cast<char>((bits >> 16) & 0xff));
      out.push_back(static_cast<char>((bits >> 8) & 0xff));
      out.push_back(static_cast<char>(bits & 0xff));
      bits = 0;
      count = 0;
    }
  }
  // The last group may be short. "TQ==" leaves 12 bits, 1232, and 1232 >> 4 is 77, "M"; the low 4
  // bits are dropped. "TWE=" leaves 18 bits, 79236, which give 77 and 97, "Ma", with 2 bits
  // dropped.
  if (count == 2) {
    out.push_back(static_cast<char>((bits >> 4) & 0xff));
  } else if (count == 3) {
    out.push_back(static_cast<char>((bits >> 10) & 0xff));
    out.push_back(static_cast<char>((bits >> 2) & 0xff));
  } else if (count != 0) {
    return std::nullopt;
  }
  // A program argument ends at the first NUL: such a password could not be passed on whole.
  if (out.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return out;
}

std::chrono::seconds secondsSetting(inifile::IniFile* ini, const std::string& section,
                                    const std::string& key, std::chrono::seconds fallback) {
  if (ini == nullptr) {
    return fallback;
  }
  // The fallback goes in as the default text, so a missing key takes the same path as a stored
  // value.
  const std::string text = ini->ReadKey(section, key, std::to_string(fallback.count()));
  long long seconds = 0;
  // The whole text must be a positive number: "45" gives 45 seconds, while "30s" stops at the "s"
  // and gives the fallback, as do "0", "-5", empty text and a number too large for the type.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds <= 0) {
    logging::Warningf("Invalid %s %s %q, using %d seconds", section, key, text, fallback.count());
    return fallback;
  }
  return std::chrono::seconds(seconds);
}

std::chrono::seconds remoteCommandLimit(inifile::IniFile* ini) {
  return secondsSetting(ini, "RemoteCommands", "TimeLimit", kDefaultRemoteCommandLimit);
}

fw::DownloadLimits firmwareDownloadLimits(inifile::IniFile* ini) {
  const fw::DownloadLimits defaults;
  // Each limit falls back on its own, so one bad value does not discard the other.
  return {secondsSetting(ini, "Firmware", "DownloadReadTimeout", defaults.readTimeout),
          secondsSetting(ini, "Firmware", "DownloadTimeLimit", defaults.timeLimit)};
}

std::shared_ptr<ConfigHandler> NewConfig(std::shared_ptr<ConfigFile> store,
                                         std::shared_ptr<sys::System> system,
                                         std::function<void(msg::Record)> send,
                                         std::shared_ptr<inifile::IniFile> ini,
                                         std::shared_ptr<TunnelLibrary> tunnels) {
  // The handler has to be owned by a shared_ptr, because Start takes a weak reference to it for
  // the file callback. Nothing is read or watched until Start is called.
  return std::make_shared<configHandler>(std::move(store), std::move(system), std::move(send),
                                         std::move(ini), std::move(tunnels));
}

}  // namespace cfg
