#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace msg {

// A message payload: text keys to any JSON value, kept in ascending byte order of the keys,
// which is the order the wire form writes them in.
using Payload = nlohmann::json::object_t;

// A record whose JSON text is already in its wire form, fields in their declared order (a
// sorted map would reorder them). The writer copies the text unchanged; the caller vouches
// that it is one valid JSON value written with the wire's escaping.
nlohmann::json RawJson(std::string_view text);
// The text of a RawJson value; empty for any other value.
std::string_view RawJsonText(const nlohmann::json& v);

inline constexpr std::string_view kDeviceMessageClass = "com.velmora.device.messages.DeviceMessage";
inline constexpr std::string_view kClientConnectClass = "com.quorbel.ws.common.ClientConnect";

// What a message is. Any int may arrive or be set; only the values below have names, and 0
// stands for "unknown" after reading.
enum class MessageType : int {
  GetConfiguration = 2,
  GetConfigurationResponse = 3,
  SetConfiguration = 4,
  SetConfigurationResponse = 5,
  UpdateConfigurationNotify = 6,
  GetLogs = 7,
  GetLogsResponse = 8,
  GetStats = 9,
  InitStatsNotify = 10,
  StatsNotify = 11,
  Reboot = 12,
  RebootNotify = 13,
  RebootResponse = 14,
  OpenTunnel = 15,
  OpenTunnelResponse = 16,
  CloseTunnel = 17,
  CloseTunnelResponse = 18,
  SetActivation = 19,
  UpdateFirmware = 20,
  FirmwareUpdateProgress = 21,
  DeactivateAgent = 22,
  SetActivationResponse = 23,
  ExecuteRemoteCommand = 24,
  ExecuteRemoteCommandResponse = 25,
};

// Outcome of a reply.
enum class MessageState : int {
  None = 0,
  Completed = 1,
  Failed = 2,
  Pending = 3,
};

// The name of a value; empty for a value without a name.
std::string_view String(MessageType type);
std::string_view String(MessageState state);

// Exact, case-sensitive look-up of a name; 0 for a name not in the table.
MessageType MessageTypeFromName(std::string_view name);
MessageState MessageStateFromName(std::string_view name);

// One request, reply or notification, in both directions.
struct Message {
  std::string RequestId;
  std::string DeviceId;
  MessageType Type{};
  std::string Class;
  MessageState State = MessageState::None;
  bool Partial = false;
  Payload Data;

  bool operator==(const Message&) const = default;
};

// The registration record sent first on every new connection.
struct ClientConnect {
  std::string Class;
  std::string ClientId;
  Payload ClientAttributes;

  bool operator==(const ClientConnect&) const = default;
};

// Anything the agent puts on the connection's outgoing channel.
using Record = std::variant<Message, ClientConnect>;

// Replies copy the request's identifiers so the service can match them to the request.
Message NewResponse(const Message& request, MessageType type, Payload data);
Message NewError(const Message& request, MessageType type, Payload data);
// An interim reply; another reply to the same request follows.
Message NewPartial(const Message& request, MessageType type, Payload data);
Message NewNotify(MessageType type, std::string deviceId, Payload data);
ClientConnect NewConnect(std::string deviceId, Payload attributes);

// The text under `key` in request data; none when the key is absent or holds no text.
std::optional<std::string> TextOf(const Payload& data, const std::string& key);

}  // namespace msg
