#pragma once

#include <string>

namespace version {

// What this build of the agent is. The values are stamped when the program is built.
struct VersionInfo {
  std::string Version;
  std::string ProtocolVersion;
  std::string BuildId;
  std::string VcsId;
  std::string BuildTime;

  // Four lines, each ending in a line feed.
  std::string String() const;
  // JSON object with the field names as keys, empty fields left out.
  std::string Json() const;
};

// The stamped version record; ProtocolVersion is never filled.
VersionInfo GetVersion();

}  // namespace version
