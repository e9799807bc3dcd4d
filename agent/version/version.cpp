/*
 * Builds the version record from the stamped constants and renders it as plain text or JSON.
 * GetVersion leaves ProtocolVersion empty, so Json drops that key from its records, and String
 * does not print it at all.
 */
#include "version/version.hpp"

#include <utility>

#include "common/json_text.hpp"
#include "version/version_stamp.hpp"

namespace version {

std::string VersionInfo::String() const {
  return "Version: " + Version + "\nBuildId: " + BuildId + "\nVcsId: " + VcsId +
         "\nBuildTime: " + BuildTime + "\n";
}

std::string VersionInfo::Json() const {
  const std::pair<const char*, const std::string*> fields[] = {
      {"Version", &Version},     {"ProtocolVersion", &ProtocolVersion},
      {"BuildId", &BuildId},     {"VcsId", &VcsId},
      {"BuildTime", &BuildTime},
  };
  std::string out = "{";
  for (const auto& [name, value] : fields) {
    if (value->empty()) {
      continue;
    }
    // A length above 1 means a field already follows the brace, so skipped fields leave no stray
    // comma.
    if (out.size() > 1) {
      out += ',';
    }
    common::AppendJsonString(out, name);
    out += ':';
    common::AppendJsonString(out, *value);
  }
  out += '}';
  return out;
}

VersionInfo GetVersion() {
  VersionInfo v;
  v.Version = kVersion;
  v.BuildId = kBuildId;
  v.VcsId = kVcsId;
  v.BuildTime = kBuildTime;
  return v;
}

}  // namespace version
