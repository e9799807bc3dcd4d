#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace api {

using TextMap = std::map<std::string, std::string>;

// The agent information file: connection state, activation, remote command switches and tunnel
// state, read by the device's own pages and tools. An absent map is written as null.
struct AgentFileInfo {
  std::optional<TextMap> Connection;
  std::optional<TextMap> Activation;
  std::optional<TextMap> RemoteCommands;
  std::optional<TextMap> TunnelState;

  // Fills the record from the file (member names in any letter case, unknown members ignored).
  // A file that is not JSON leaves the record as it was; a member of the wrong type is skipped
  // and the others are still read. Keys already present stay unless the file holds them too.
  // Failures are logged and given back.
  common::Error GetActivationStatus();

  // Replaces the file with this record. Failures are logged and given back.
  common::Error storeOnDevice() const;

  friend bool operator==(const AgentFileInfo&, const AgentFileInfo&) = default;
};

// Where the file lives on the device.
std::string AgentInfoPath();

// The file form: two blanks of indentation per level, no final line feed.
std::string EncodeIndented(const AgentFileInfo& info);
// The form the status API answers with.
std::string EncodeCompact(const AgentFileInfo& info);
// Decodes `text` into `info` as GetActivationStatus does with the file's content.
common::Error DecodeAgentInfo(std::string_view text, AgentFileInfo& info);

// Prepares the file at start-up: written with the defaults when missing, otherwise repaired
// (missing remote command switches restored, the tunnel reported down) and written back.
common::Error ApiInit();

// Each merges the given keys into its map of the file (other keys stay) and writes the file.
// Concurrent calls from any threads are serialised, so no update loses another's keys.
common::Error UpdateConnectionInfo(const TextMap& values);
common::Error UpdateActivationInfo(const TextMap& values);
common::Error UpdateTunnelInfo(const TextMap& values);

}  // namespace api
