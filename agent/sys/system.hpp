#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/channel.hpp"
#include "common/result.hpp"

namespace sys {

// A snapshot of the device's identity, software release, uptime and time.
struct SystemInfo {
  std::string SerialNumber;
  std::uint64_t UpTime = 0;  // milliseconds since boot
  std::string Time;          // UTC, RFC 1123
  std::string Version;
  std::string Major;
  std::string Minor;
  std::string Build;
  std::string BuildType;
  std::string Version_Id;  // NOLINT(readability-identifier-naming): the cloud's own key
  double Latitude = 0;
  double Longitude = 0;

  // The record as a JSON object in field order, as the statistics payloads carry it.
  std::string Json() const;
};

// One value of the registration attributes.
using AttributeValue = std::variant<std::string, double, std::uint64_t>;
// Sorted by key, which is the order the wire form writes map keys in.
using SystemInfoMap = std::map<std::string, AttributeValue>;

// The device as the rest of the agent sees it. Every operation may be called from any task.
class System {
public:
  virtual ~System() = default;

  virtual std::string GetSerialNumber() const = 0;
  virtual SystemInfo GetSystemInfo() const = 0;
  // The registration attributes ("clientAttributes"): the same snapshot, with the release
  // identifier under "versionId".
  virtual SystemInfoMap GetSystemInfoAsMap() const = 0;
  // A new unbuffered channel fed by a new interface-state monitor; the caller keeps it.
  virtual std::shared_ptr<common::Channel<bool>> InterfaceState() = 0;
  // Starts the device's reboot script and returns without waiting for it.
  virtual common::Error Reboot() = 0;
};

// Reads /etc/os-release once for the version kept by the object.
std::shared_ptr<System> NewSystem(std::string id, std::string tenantId, double latitude,
                                  double longitude);

// KEY=value pairs of an os-release style file.
class OsReleaseFile {
public:
  // Parses `in` into this map; on a malformed line the pairs before it stay and the error is
  // given.
  common::Error Load(std::istream& in);
  common::Error LoadFile(const std::string& filename);

  // The value, or the empty text when the key is absent.
  std::string Get(const std::string& key) const;
  const std::map<std::string, std::string>& Values() const { return values_; }

private:
  std::map<std::string, std::string> values_;
};

// A new map filled from `filename`, with whatever was parsed before an error.
std::pair<OsReleaseFile, common::Error> OsReleaseLoadFile(const std::string& filename);

// Milliseconds since boot from the text of /proc/uptime; 0 for anything unexpected.
std::uint64_t parseProcUptime(std::string_view text);

// The UTC time in RFC 1123 form, e.g. "Tue, 03 Dec 2024 14:05:09 UTC".
std::string FormatRfc1123(std::int64_t unixSeconds);

}  // namespace sys
