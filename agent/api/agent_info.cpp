#include "api/agent_info.hpp"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "common/atomic_file.hpp"
#include "common/device_path.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "logging/logger.hpp"

namespace api {
namespace {

using Member = std::optional<TextMap> AgentFileInfo::*;

// File order.
constexpr std::array<std::pair<std::string_view, Member>, 4> kMembers{{
    {"Connection", &AgentFileInfo::Connection},
    {"Activation", &AgentFileInfo::Activation},
    {"RemoteCommands", &AgentFileInfo::RemoteCommands},
    {"TunnelState", &AgentFileInfo::TunnelState},
}};

// Serialises every read-merge-write cycle of the file in this process: each cycle reads the
// whole file, so two interleaved cycles would drop the keys of the one that wrote first.
std::mutex fileMutex;

TextMap defaultRemoteCommands() {
  return {{"roCommandsEnabled", "false"}, {"rwCommandsEnabled", "false"}};
}

TextMap defaultTunnelState() {
  return {{"tunnelAdminState", "enabled"}, {"tunnelOpState", "down"}, {"connectionName", ""}};
}

AgentFileInfo defaultAgentInfo() {
  AgentFileInfo info;
  info.Connection = TextMap{{"state", "disabled"}};
  info.Activation = TextMap{{"key", ""}, {"status", "NOT_ACTIVATED"}};
  info.RemoteCommands = defaultRemoteCommands();
  info.TunnelState = defaultTunnelState();
  return info;
}

void appendMap(std::string& out, const std::optional<TextMap>& map, bool indented) {
  if (!map) {
    out += "null";
    return;
  }
  if (map->empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, value] : *map) {
    if (!first) {
      out += ',';
    }
    first = false;
    if (indented) {
      out += "\n    ";
    }
    common::AppendJsonString(out, key);
    out += indented ? ": " : ":";
    common::AppendJsonString(out, value);
  }
  out += indented ? "\n  }" : "}";
}

std::string encode(const AgentFileInfo& info, bool indented) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, member] : kMembers) {
    if (!first) {
      out += ',';
    }
    first = false;
    if (indented) {
      out += "\n  ";
    }
    common::AppendJsonString(out, name);
    out += indented ? ": " : ":";
    appendMap(out, info.*member, indented);
  }
  out += indented ? "\n}" : "}";
  return out;
}

// A hand-edited file may hold bytes that are not UTF-8 (Latin-1 names, say); each such byte
// reads as U+FFFD instead of making the whole file unreadable.
std::string withValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t len = common::Utf8SequenceLength(text);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, len));
      text.remove_prefix(len);
    }
  }
  return out;
}

// Member names compare without regard to letter case, including the two non-ASCII letters
// that fold to ASCII ones (long s and the Kelvin sign).
std::string foldName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      ++i;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    }
  }
  return out;
}

Member memberNamed(std::string_view name) {
  const std::string folded = foldName(name);
  for (const auto& [memberName, member] : kMembers) {
    if (foldName(memberName) == folded) {
      return member;
    }
  }
  return nullptr;
}

std::string_view memberName(Member member) {
  for (const auto& [name, m] : kMembers) {
    if (m == member) {
      return name;
    }
  }
  return {};
}

// Streams the parser's events into the record. Only three levels mean anything: the record,
// its maps and their texts; anything deeper or of another type is skipped whole, and the first
// such mismatch is kept to be reported once the whole text has been read.
class RecordReader {
public:
  using json = nlohmann::json;

  explicit RecordReader(AgentFileInfo& info) : info_(info) {}

  const common::Error& typeError() const { return typeError_; }
  const common::Error& syntaxError() const { return syntaxError_; }

  bool null() { return scalar("null", nullptr); }
  bool boolean(bool) { return scalar("bool", nullptr); }
  bool number_integer(json::number_integer_t) { return scalar("number", nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return scalar("number", nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) {
    return scalar("number", nullptr);
  }
  bool string(json::string_t& s) { return scalar("string", &s); }
  bool binary(json::binary_t&) { return scalar("binary", nullptr); }

  bool start_object(std::size_t) {
    if (skipDepth_ > 0) {
      ++skipDepth_;
    } else if (level_ == Level::Top) {
      level_ = Level::Record;
    } else if (level_ == Level::Record && member_ != nullptr) {
      auto& map = info_.*member_;
      if (!map) {
        map.emplace();
      }
      level_ = Level::Map;
    } else {
      skipValue("object");
    }
    return true;
  }

  bool start_array(std::size_t) {
    if (skipDepth_ > 0) {
      ++skipDepth_;
    } else {
      skipValue("array");
    }
    return true;
  }

  bool key(json::string_t& k) {
    if (skipDepth_ > 0) {
      return true;
    }
    if (level_ == Level::Record) {
      member_ = memberNamed(k);
    } else {
      key_ = k;
    }
    return true;
  }

  bool end_object() {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else if (level_ == Level::Map) {
      level_ = Level::Record;
    } else {
      level_ = Level::Top;
    }
    return true;
  }

  bool end_array() {
    --skipDepth_;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view text = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (const auto end = text.find("] "); !text.empty() && text[0] == '[' && end != text.npos) {
      text.remove_prefix(end + 2);
    }
    syntaxError_ = common::Error(std::string(text));
    return false;
  }

private:
  enum class Level { Top, Record, Map };

  bool scalar(std::string_view kind, const std::string* text) {
    if (skipDepth_ > 0) {
      return true;
    }
    if (level_ == Level::Map) {
      // Like any mismatched entry, a null one stays in the map with an empty text.
      (*(info_.*member_))[key_] = text != nullptr ? *text : std::string();
      if (text == nullptr && kind != "null") {
        mismatch(kind);
      }
    } else if (level_ == Level::Record) {
      if (member_ != nullptr && kind == "null") {
        (info_.*member_).reset();
      } else if (member_ != nullptr) {
        mismatch(kind);
      }
    } else if (kind != "null") {
      mismatch(kind);
    }
    return true;
  }

  // Skips an object or array; only the value of an unknown member is skipped silently.
  void skipValue(std::string_view kind) {
    if (level_ != Level::Record || member_ != nullptr) {
      mismatch(kind);
    }
    skipDepth_ = 1;
  }

  void mismatch(std::string_view kind) {
    if (level_ == Level::Map) {
      (*(info_.*member_))[key_] = std::string();
    }
    if (typeError_) {
      return;
    }
    std::string target = "the agent information";
    if (level_ == Level::Record) {
      target = std::string(memberName(member_)) + " (a map of texts)";
    } else if (level_ == Level::Map) {
      target = std::string(memberName(member_)) + "." + key_ + " (a text)";
    }
    typeError_ = common::Error("cannot decode " + std::string(kind) + " into " + target);
  }

  AgentFileInfo& info_;
  Level level_ = Level::Top;
  Member member_ = nullptr;  // the record's member being read; null for unknown names
  std::string key_;          // the map key being read
  int skipDepth_ = 0;        // nesting depth inside a value being skipped
  common::Error typeError_;
  common::Error syntaxError_;
};

// "map[a:1 b:2]", the form the tunnel handler's log readers know.
std::string mapText(const TextMap& values) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : values) {
    if (!first) {
      out += ' ';
    }
    first = false;
    out += key;
    out += ':';
    out += value;
  }
  return out + "]";
}

common::Error storeRecord(const AgentFileInfo& info) {
  const std::string text = EncodeIndented(info);
  logging::Debug("Saving activation info to yaml file ", text);
  common::AtomicFile file;
  if (auto err = file.Create(AgentInfoPath())) {
    logging::Error("Failed to create the file:", err);
    return err;
  }
  if (auto err = file.Commit(text)) {
    logging::Error("Failed to write to file:", err);
    return err;
  }
  logging::Debug("Saved activation info into the file");
  return {};
}

common::Error mergeInto(Member member, const TextMap& values) {
  const std::lock_guard lock(fileMutex);
  AgentFileInfo info;
  // A failed read is logged; the update goes on with what was read.
  info.GetActivationStatus();
  auto& map = info.*member;
  if (!map) {
    map.emplace();
  }
  for (const auto& [key, value] : values) {
    map->insert_or_assign(key, value);
  }
  return storeRecord(info);
}

}  // namespace

std::string AgentInfoPath() {
  return common::DevicePath("/velm/bin/agentInfo.json");
}

std::string EncodeIndented(const AgentFileInfo& info) {
  return encode(info, true);
}

std::string EncodeCompact(const AgentFileInfo& info) {
  return encode(info, false);
}

common::Error DecodeAgentInfo(std::string_view text, AgentFileInfo& info) {
  // Decoded into a copy so that text which is not JSON at all changes nothing.
  AgentFileInfo decoded = info;
  RecordReader reader(decoded);
  try {
    if (!nlohmann::json::sax_parse(withValidUtf8(text), &reader)) {
      return reader.syntaxError();
    }
  } catch (const std::exception& e) {
    return common::Error(e.what());
  }
  info = std::move(decoded);
  return reader.typeError();
}

common::Error AgentFileInfo::GetActivationStatus() {
  auto text = common::ReadFile(AgentInfoPath());
  if (!text) {
    logging::Error("Failed to read config file", text.error());
    return text.error();
  }
  if (auto err = DecodeAgentInfo(*text, *this)) {
    logging::Error("Failed to unmarshal from file ", err);
    return err;
  }
  return {};
}

common::Error AgentFileInfo::storeOnDevice() const {
  const std::lock_guard lock(fileMutex);
  return storeRecord(*this);
}

common::Error ApiInit() {
  const std::lock_guard lock(fileMutex);
  const std::string path = AgentInfoPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    logging::Infof("File:%v doesn't exist creating file by adding default values", path);
    return storeRecord(defaultAgentInfo());
  }
  AgentFileInfo info;
  // A failed read is logged; start-up repairs what was read.
  info.GetActivationStatus();
  if (!info.RemoteCommands || info.RemoteCommands->empty()) {
    info.RemoteCommands = defaultRemoteCommands();
  }
  // No tunnel survives a restart of the agent.
  if (info.TunnelState && !info.TunnelState->empty()) {
    (*info.TunnelState)["tunnelOpState"] = "down";
    (*info.TunnelState)["connectionName"] = "";
  } else {
    info.TunnelState = defaultTunnelState();
  }
  return storeRecord(info);
}

common::Error UpdateConnectionInfo(const TextMap& values) {
  return mergeInto(&AgentFileInfo::Connection, values);
}

common::Error UpdateActivationInfo(const TextMap& values) {
  return mergeInto(&AgentFileInfo::Activation, values);
}

common::Error UpdateTunnelInfo(const TextMap& values) {
  logging::Debugf("Updating Tunnel Info %v", mapText(values));
  return mergeInto(&AgentFileInfo::TunnelState, values);
}

}  // namespace api
