#include "msg/message.hpp"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace msg {
namespace {

// Indexed by value; empty entries have no name. Constant data, so it is complete before any
// code runs and safe to read from every thread.
constexpr std::array<std::string_view, 26> kTypeNames = {
    "",
    "",
    "GetConfiguration",
    "GetConfigurationResponse",
    "SetConfiguration",
    "SetConfigurationResponse",
    "UpdateConfigurationNotify",
    "GetLogs",
    "GetLogsResponse",
    "GetStats",
    "InitStatsNotify",
    "StatsNotify",
    "Reboot",
    "RebootNotify",
    "RebootResponse",
    "OpenTunnel",
    "OpenTunnelResponse",
    "CloseTunnel",
    "CloseTunnelResponse",
    "SetActivation",
    "UpdateFirmware",
    "FirmwareUpdateProgress",
    "DeactivateAgent",
    "SetActivationResponse",
    "ExecuteRemoteCommand",
    "ExecuteRemoteCommandResponse",
};

constexpr std::array<std::string_view, 4> kStateNames = {"None", "Completed", "Failed", "Pending"};

// Marks the binary values that carry JSON text; no other binary value is ever made.
constexpr std::uint8_t kRawJsonSubtype = 0x4A;

template <std::size_t N>
std::string_view nameOf(const std::array<std::string_view, N>& table, int value) {
  if (value < 0 || static_cast<std::size_t>(value) >= N) {
    return {};
  }
  return table[static_cast<std::size_t>(value)];
}

template <std::size_t N>
int valueOf(const std::array<std::string_view, N>& table, std::string_view name) {
  if (name.empty()) {
    return 0;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i] == name) {
      return static_cast<int>(i);
    }
  }
  return 0;
}

Message newReply(const Message& request, MessageType type, MessageState state, bool partial,
                 Payload data) {
  Message m;
  m.RequestId = request.RequestId;
  m.DeviceId = request.DeviceId;
  m.Type = type;
  m.Class = kDeviceMessageClass;
  m.State = state;
  m.Partial = partial;
  m.Data = std::move(data);
  return m;
}

}  // namespace

std::string_view String(MessageType type) {
  return nameOf(kTypeNames, static_cast<int>(type));
}

std::string_view String(MessageState state) {
  return nameOf(kStateNames, static_cast<int>(state));
}

MessageType MessageTypeFromName(std::string_view name) {
  return static_cast<MessageType>(valueOf(kTypeNames, name));
}

MessageState MessageStateFromName(std::string_view name) {
  return static_cast<MessageState>(valueOf(kStateNames, name));
}

Message NewResponse(const Message& request, MessageType type, Payload data) {
  return newReply(request, type, MessageState::Completed, false, std::move(data));
}

Message NewError(const Message& request, MessageType type, Payload data) {
  return newReply(request, type, MessageState::Failed, false, std::move(data));
}

Message NewPartial(const Message& request, MessageType type, Payload data) {
  return newReply(request, type, MessageState::Pending, true, std::move(data));
}

Message NewNotify(MessageType type, std::string deviceId, Payload data) {
  Message m;
  m.DeviceId = std::move(deviceId);
  m.Type = type;
  m.Class = kDeviceMessageClass;
  m.State = MessageState::Completed;
  m.Data = std::move(data);
  return m;
}

ClientConnect NewConnect(std::string deviceId, Payload attributes) {
  return ClientConnect{std::string(kClientConnectClass), std::move(deviceId),
                       std::move(attributes)};
}

nlohmann::json RawJson(std::string_view text) {
  return nlohmann::json::binary(std::vector<std::uint8_t>(text.begin(), text.end()),
                                kRawJsonSubtype);
}

std::string_view RawJsonText(const nlohmann::json& v) {
  if (!v.is_binary()) {
    return {};
  }
  const auto& bin = v.get_binary();
  if (!bin.has_subtype() || bin.subtype() != kRawJsonSubtype) {
    return {};
  }
  return {reinterpret_cast<const char*>(bin.data()), bin.size()};
}

std::optional<std::string> TextOf(const Payload& data, const std::string& key) {
  const auto it = data.find(key);
  if (it == data.end() || !it->second.is_string()) {
    return std::nullopt;
  }
  return it->second.get<std::string>();
}

}  // namespace msg
