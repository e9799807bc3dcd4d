/*
 * Gathers the cellular record and the radio crash count from a memory-mapped statistics file, a
 * small text file and the output of a command. GetCellData takes the block snapshot first, then
 * the clock, then the command's figures, and merges them; a source that fails leaves its own
 * fields at zero and the rest intact. The byte and number formats are handled by parseShmData,
 * parseLinkDetails and readDecimal64, so what remains here is file access, logging and fallbacks.
 * Nothing is kept between calls.
 */
#include "sys/counters.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/device_path.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "logging/logger.hpp"
#include "sys/exec_cmd.hpp"

namespace sys {

namespace {

constexpr std::string_view kSharedStatFile = "/tmp/SerEncapStat";
constexpr std::string_view kRadioCrashFile = "/velm/etc/RadioCrashCnt";
constexpr std::string_view kUsageTool = "/velm/bin/usageModify";
// The writer's file is 204 bytes; the last three are never read.
constexpr std::size_t kMappedSize = 204;

// A decimal integer with an optional sign, or why it is not one.
common::Result<std::int64_t> parseInt64(std::string_view s) {
  std::int64_t v = 0;
  // On OutOfRange v already holds the nearest limit, but it is dropped here for an error;
  // parseLinkDetails keeps that limit instead.
  switch (readDecimal64(s, v)) {
  case DecimalStatus::Ok: return v;
  case DecimalStatus::OutOfRange:
    return common::Error(logging::Sprintf("parsing %q: value out of range", s));
  case DecimalStatus::Invalid: break;
  }
  return common::Error(logging::Sprintf("parsing %q: invalid syntax", s));
}

// Copies all N bytes and does not stop at a NUL: "LTE" in a 16-byte field gives a 16-character
// string ending in 13 NULs.
template <std::size_t N>
std::string fieldText(const std::array<std::uint8_t, N>& field) {
  return std::string(field.begin(), field.end());
}

// A key is absent when the tool printed too few lines or failed, and then counts as 0.
std::int64_t valueOr0(const std::map<std::string, std::int64_t>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

void appendField(std::string& out, std::string_view key) {
  // A size of 1 means that only the opening brace is there, so the first field gets no comma. The
  // caller must start with that brace and append the value itself.
  if (out.size() > 1) {
    out += ',';
  }
  common::AppendJsonString(out, key);
  out += ':';
}

}  // namespace

ZrmSharedStat GetDeviceStats() {
  const std::string path = common::DevicePath(kSharedStatFile);
  // Created when missing so that the writer, started later, finds the same file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    logging::Errorf("Could not access file %v: %v", path, common::ErrnoText(errno));
    return {};
  }
  ZrmSharedStat out;
  struct stat st {};
  // Mapping works even when the file has just been created and is empty, since the file's length
  // matters only on access. That is why fstat can follow, as long as it comes before the first
  // read.
  void* map = ::mmap(nullptr, kMappedSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    logging::Errorf("Could not read file %v: %v", path, common::ErrnoText(errno));
  } else if (::fstat(fd, &st) != 0) {
    logging::Errorf("Could not read file %v: %v", path, common::ErrnoText(errno));
  } else {
    // Pages past the end of the file must not be touched (SIGBUS), so only the bytes the file
    // holds are copied; the writer may change them meanwhile, which a snapshot tolerates.
    const auto size = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(st.st_size), kSharedStatSize));
    const auto* bytes = static_cast<const std::uint8_t*>(map);
    // A 204-byte file gives a 201-byte snapshot. An empty one gives size 0, so no mapped byte is
    // read and parseShmData reports the short input.
    const std::vector<std::uint8_t> snapshot(bytes, bytes + size);
    auto decoded = parseShmData(snapshot);
    if (decoded) {
      out = *decoded;
    } else {
      logging::Errorf("Could not parse data: %v", decoded.error());
    }
  }
  // Tests the mapping itself, because it also exists when fstat or the decoding failed.
  if (map != MAP_FAILED && ::munmap(map, kMappedSize) != 0) {
    logging::Errorf("Could not unmap file %v: %v", path, common::ErrnoText(errno));
  }
  ::close(fd);
  return out;
}

std::int64_t getRadioCrashCount(const std::string& file) {
  std::ifstream in(file);
  if (!in.is_open()) {
    logging::Errorf("Unable to load file: %s", file);
    return 0;
  }
  std::string word;
  std::int64_t value = 0;
  int words = 0;
  // Extraction skips blanks and line feeds, so "  -2 " is one word. An empty file never enters the
  // loop and gives 0 without a log line.
  while (in >> word) {
    auto v = parseInt64(word);
    if (!v) {
      logging::Debugf("Malformed stats file: %v", v.error());
      return 0;
    }
    value = *v;
    ++words;
  }
  // "3 4" parses cleanly and leaves 4 in value, so only the word count can reject it.
  if (words > 1) {
    logging::Debug("Malformed stats file");
    return 0;
  }
  return value;
}

DebugInfo GetDebugInfo() {
  return DebugInfo{getRadioCrashCount(common::DevicePath(kRadioCrashFile))};
}

std::optional<std::map<std::string, std::int64_t>> getLinkDetails(
    const WanTrafficSource& wwanTraffic, std::int64_t now) {
  logging::Debug("came in getlink ");
  auto output = ExecuteCmd(common::DevicePath(kUsageTool), {"read"});
  if (!output) {
    logging::Error("Unable to get the Link details");
    return std::nullopt;
  }
  // Calling an empty std::function throws, hence the test. The source is asked only after the tool
  // has succeeded.
  const WanTraffic wwan = wwanTraffic ? wwanTraffic() : WanTraffic{};
  return parseLinkDetails(*output, wwan, now);
}

CellData GetCellData(const WanTrafficSource& wwanTraffic) {
  const ZrmSharedStat block = GetDeviceStats();
  // Wall-clock time, because the tool's link time is also counted from 1970. It is read before the
  // tool runs, so the tool's own running time is not part of LinkTime.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const auto link =
      getLinkDetails(wwanTraffic, now).value_or(std::map<std::string, std::int64_t>{});

  CellData cell;
  cell.SignalLevel = block.CellularStats.SignalLevel;
  cell.NetworkName = fieldText(block.CellularStats.NetworkName);
  cell.NetworkType = fieldText(block.CellularStats.ConnType);
  // These keys must match the table in parseLinkDetails letter for letter; a misspelt one would
  // quietly read as 0.
  cell.LinkTime = valueOr0(link, "linkTime");
  cell.CurrentUsage = valueOr0(link, "currentUsage");
  cell.PreviousUsage = valueOr0(link, "previousUsage");
  cell.DisconnectCount = valueOr0(link, "disconnectCount");
  cell.LastUpdate = valueOr0(link, "lastUpdate");
  cell.TodayUsage = valueOr0(link, "todayUsage");
  cell.YesterdayUsage = valueOr0(link, "yesterdayUsage");
  cell.SinceConnectedRX = valueOr0(link, "sinceConnectedRX");
  cell.SinceConnectedTX = valueOr0(link, "sinceConnectedTX");
  return cell;
}

std::string DebugInfo::Json() const {
  return "{\"radioCrashCount\":" + std::to_string(RadioCrashCount) + "}";
}

std::string CellData::Json() const {
  std::string out = "{";
  auto number = [&out](std::string_view key, std::int64_t v) {
    appendField(out, key);
    out += std::to_string(v);
  };
  number("signalLevel", SignalLevel);
  appendField(out, "networkName");
  common::AppendJsonString(out, NetworkName);
  appendField(out, "networkType");
  common::AppendJsonString(out, NetworkType);
  number("linkTime", LinkTime);
  number("currentUsage", CurrentUsage);
  number("previousUsage", PreviousUsage);
  number("disconnectCount", DisconnectCount);
  number("lastUpdate", LastUpdate);
  number("todayUsage", TodayUsage);
  number("yesterdayUsage", YesterdayUsage);
  number("sinceConnectedRX", SinceConnectedRX);
  number("sinceConnectedTX", SinceConnectedTX);
  out += '}';
  return out;
}

}  // namespace sys
