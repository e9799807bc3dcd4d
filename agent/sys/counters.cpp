#include "sys/counters.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <limits>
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

// Reads the block field by field at fixed offsets, little-endian whatever the host.
class blockReader {  // NOLINT(readability-identifier-naming)
public:
  explicit blockReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::int32_t i32(std::size_t offset) const {
    const std::uint32_t v = std::uint32_t{data_[offset]} | std::uint32_t{data_[offset + 1]} << 8 |
                            std::uint32_t{data_[offset + 2]} << 16 |
                            std::uint32_t{data_[offset + 3]} << 24;
    return static_cast<std::int32_t>(v);
  }
  std::uint8_t u8(std::size_t offset) const { return data_[offset]; }
  template <std::size_t N>
  void bytes(std::size_t offset, std::array<std::uint8_t, N>& out) const {
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
  }

private:
  std::span<const std::uint8_t> data_;
};

// A decimal integer with an optional sign; out-of-range values give the nearest limit with
// the error.
common::Result<std::int64_t> parseInt64(std::string_view s, std::int64_t* clamped = nullptr) {
  std::string_view digits = s;
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') {
    digits.remove_prefix(1);
  }
  std::int64_t v = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (res.ec == std::errc::result_out_of_range && res.ptr == digits.data() + digits.size()) {
    if (clamped != nullptr) {
      *clamped = digits.front() == '-' ? std::numeric_limits<std::int64_t>::min()
                                       : std::numeric_limits<std::int64_t>::max();
    }
    return common::Error(logging::Sprintf("parsing %q: value out of range", s));
  }
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size() || digits.empty()) {
    return common::Error(logging::Sprintf("parsing %q: invalid syntax", s));
  }
  return v;
}

// A usage line: 0 when it is not a number, the nearest limit when it is too large.
std::int64_t usageValue(std::string_view line) {
  std::int64_t clamped = 0;
  auto v = parseInt64(line, &clamped);
  return v ? *v : clamped;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

template <std::size_t N>
std::string fieldText(const std::array<std::uint8_t, N>& field) {
  return std::string(field.begin(), field.end());
}

std::int64_t valueOr0(const std::map<std::string, std::int64_t>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

void appendField(std::string& out, std::string_view key) {
  if (out.size() > 1) {
    out += ',';
  }
  common::AppendJsonString(out, key);
  out += ':';
}

}  // namespace

common::Result<ZrmSharedStat> parseShmData(std::span<const std::uint8_t> data) {
  if (data.size() < kSharedStatSize) {
    return common::Error(
        logging::Sprintf("unexpected EOF: %d of %d bytes", data.size(), kSharedStatSize));
  }
  const blockReader r(data);
  ZrmSharedStat s;
  s.EncapStats.DroppedSerialMsgs = r.i32(0);
  s.EncapStats.DroppedSerialBytes = r.i32(4);
  s.EncapStats.IPmessagesTx = r.i32(8);
  s.EncapStats.IPBytesTx = r.i32(12);
  s.EncapStats.SPBytesRx = r.i32(16);
  s.EncapStats.ModbusCRCerr = r.i32(20);
  s.EncapStats.SPBytesTx = r.i32(24);
  s.EncapStats.IPMsgsRx = r.i32(28);
  s.EncapStats.DroppedIPMsgs = r.i32(32);
  s.NetworkStats.WanStatus = r.i32(36);
  s.NetworkStats.VpnStatus = r.i32(40);
  r.bytes(44, s.DeviceStats.RadioFwVer);
  r.bytes(68, s.DeviceStats.PhoneNo);
  r.bytes(86, s.DeviceStats.ImeiNo);
  r.bytes(106, s.DeviceStats.CarrierName);
  // 126..127: padding the writer's compiler puts before the next 32-bit field.
  s.FirmwareStats.Major = r.i32(128);
  s.FirmwareStats.Minor = r.i32(132);
  s.FirmwareStats.Build = r.i32(136);
  s.FirmwareStats.Type = r.i32(140);
  s.CellularStats.SignalLevel = r.i32(144);
  r.bytes(148, s.CellularStats.ConnType);
  r.bytes(164, s.CellularStats.NetworkName);
  s.SystemStats.ServSts = r.u8(196);
  s.SystemStats.DomainServ = r.u8(197);
  s.SystemStats.RoamSts = r.u8(198);
  s.SystemStats.ServMode = r.u8(199);
  s.SystemStats.SimSts = r.u8(200);
  return s;
}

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
    const std::vector<std::uint8_t> snapshot(bytes, bytes + size);
    auto decoded = parseShmData(snapshot);
    if (decoded) {
      out = *decoded;
    } else {
      logging::Errorf("Could not parse data: %v", decoded.error());
    }
  }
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
  while (in >> word) {
    auto v = parseInt64(word);
    if (!v) {
      logging::Debugf("Malformed stats file: %v", v.error());
      return 0;
    }
    value = *v;
    ++words;
  }
  if (words > 1) {
    logging::Debug("Malformed stats file");
    return 0;
  }
  return value;
}

DebugInfo GetDebugInfo() {
  return DebugInfo{getRadioCrashCount(common::DevicePath(kRadioCrashFile))};
}

std::map<std::string, std::int64_t> parseLinkDetails(const std::string& output,
                                                     const WanTraffic& wwan, std::int64_t now) {
  static const std::array<const char*, 9> kKeys = {
      "lastUpdate", "previousUsage",  "currentUsage", "sinceConnectedRX", "sinceConnectedTX",
      "todayUsage", "yesterdayUsage", "linkTime",     "disconnectCount"};
  std::map<std::string, std::int64_t> out;
  std::string_view rest = output;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const auto lf = rest.find('\n');
    // The text after the last line feed is a line only when it is not empty.
    if (lf == std::string_view::npos && rest.empty()) {
      break;
    }
    const std::string_view line = rest.substr(0, lf);
    std::int64_t v = usageValue(line);
    if (i == 2) {
      v = saturatingAdd(saturatingAdd(v, wwan.RxBytes), wwan.TxBytes);
    } else if (i == 7) {
      // The tool prints when the link came up; the cloud wants how long it has been up.
      v = saturatingSub(now, v);
    }
    out[kKeys[i]] = v;
    if (lf == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(lf + 1);
  }
  return out;
}

std::optional<std::map<std::string, std::int64_t>> getLinkDetails(
    const WanTrafficSource& wwanTraffic, std::int64_t now) {
  logging::Debug("came in getlink ");
  auto output = ExecuteCmd(common::DevicePath(kUsageTool), {"read"});
  if (!output) {
    logging::Error("Unable to get the Link details");
    return std::nullopt;
  }
  const WanTraffic wwan = wwanTraffic ? wwanTraffic() : WanTraffic{};
  return parseLinkDetails(*output, wwan, now);
}

CellData GetCellData(const WanTrafficSource& wwanTraffic) {
  const ZrmSharedStat block = GetDeviceStats();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const auto link =
      getLinkDetails(wwanTraffic, now).value_or(std::map<std::string, std::int64_t>{});

  CellData cell;
  cell.SignalLevel = block.CellularStats.SignalLevel;
  cell.NetworkName = fieldText(block.CellularStats.NetworkName);
  cell.NetworkType = fieldText(block.CellularStats.ConnType);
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
