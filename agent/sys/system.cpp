/*
 * Reports on the device and acts on it. NewSystem makes the implementation, whose GetSystemInfo
 * joins the identity and position given at construction with uptime and os-release fields read
 * anew on each call; GetSystemInfoAsMap repackages that result, and SystemInfo::Json writes it as
 * text. The os-release reader trims, matches and unquotes lines into a map that Get looks up.
 * Unreadable sources give zero or empty text plus a log line, not an error. InterfaceState hands
 * out a channel and keeps the monitor that feeds it.
 */
#include "sys/system.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/device_path.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "logging/logger.hpp"
#include "sys/interface_state.hpp"

namespace sys {

namespace {

constexpr std::string_view kOsRelease = "/etc/os-release";
constexpr std::string_view kRebootScript = "/velm/scripts/reboot.sh";

// Shell-style double-quoted text: a backslash takes the next character literally, except for
// the usual control-character escapes.
std::string unescapeDoubleQuoted(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A lone backslash at the end has nothing to take, so it is kept.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    switch (c) {
    case 'n': out += '\n'; break;
    case 't': out += '\t'; break;
    case 'r': out += '\r'; break;
    default: out += c; break;
    }
  }
  return out;
}

std::string unquote(std::string_view value) {
  // The size check keeps a lone quote character from serving as both ends. Single-quoted text,
  // below, is taken as it stands, backslashes included.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return unescapeDoubleQuoted(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  return std::string(value);
}

// No map when the file is missing or malformed: every key then reads as the empty text.
OsReleaseFile getOsReleaseDetails() {
  auto [file, err] = OsReleaseLoadFile(common::DevicePath(kOsRelease));
  if (err) {
    logging::Errorf("Unable to load version information");
    // Load keeps the entries it read before a bad line; returning an empty object drops them, so a
    // half-read version is not shown.
    return {};
  }
  return std::move(file);
}

std::uint64_t uptime() {
  auto text = common::ReadFile("/proc/uptime");
  if (!text) {
    logging::Errorf("Failed to read /proc/uptime");
    return 0;
  }
  return parseProcUptime(*text);
}

// Numbers as the wire form writes them: the shortest text that reads back the same value,
// in plain notation within [1e-6, 1e21) and in exponent notation outside it.
void appendJsonNumber(std::string& out, double v) {
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(v)) {
    out += '0';
    return;
  }
  std::array<char, 64> buf{};
  const double abs = std::fabs(v);
  // Zero is kept out of the exponent form, or it would be written 0e+00. Within the plain range
  // even the longest text stays well below 64 characters, so the buffer suffices.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), v,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf.data(), res.ptr);
  if (exponent) {
    // "1e-07" is written "1e-7".
    const auto e = text.find('e');
    if (e != std::string::npos && text.size() == e + 4 && text[e + 2] == '0') {
      text.erase(e + 2, 1);
    }
  }
  out += text;
}

void appendKey(std::string& out, std::string_view key) {
  // More than the opening brace means that a field came before. out must therefore hold this
  // object alone, from its brace on.
  if (out.size() > 1) {
    out += ',';
  }
  common::AppendJsonString(out, key);
  out += ':';
}

class system final : public System {  // NOLINT(readability-identifier-naming)
public:
  system(std::string serialNumber, std::string tenantId, double latitude, double longitude,
         std::string version)
      : serialNumber_(std::move(serialNumber)),
        latitude_(latitude),
        longitude_(longitude),
        tenantId_(std::move(tenantId)),
        version_(std::move(version)) {}

  std::string GetSerialNumber() const override { return serialNumber_; }

  SystemInfo GetSystemInfo() const override {
    const auto now = std::chrono::system_clock::now();
    const std::uint64_t up = uptime();
    const OsReleaseFile release = getOsReleaseDetails();

    SystemInfo info;
    info.SerialNumber = serialNumber_;
    info.UpTime = up;
    info.Time = FormatRfc1123(
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    info.Version = release.Get("VERSION");
    info.Major = release.Get("MAJOR_VER");
    info.Minor = release.Get("MINOR_VER");
    info.Build = release.Get("BUILD_VER");
    info.BuildType = release.Get("BUILD_TYPE");
    info.Version_Id = release.Get("VERSION_ID");
    info.Latitude = latitude_;
    info.Longitude = longitude_;
    return info;
  }

  SystemInfoMap GetSystemInfoAsMap() const override {
    SystemInfo info = GetSystemInfo();
    // The version id is keyed versionId here but Version_Id in Json, so the two forms cannot be
    // read with the same key.
    return SystemInfoMap{
        {"serialNumber", std::move(info.SerialNumber)},
        {"latitude", info.Latitude},
        {"longitude", info.Longitude},
        {"upTime", info.UpTime},
        {"time", std::move(info.Time)},
        {"version", std::move(info.Version)},
        {"major", std::move(info.Major)},
        {"minor", std::move(info.Minor)},
        {"build", std::move(info.Build)},
        {"buildType", std::move(info.BuildType)},
        {"versionId", std::move(info.Version_Id)},
    };
  }

  std::shared_ptr<common::Channel<bool>> InterfaceState() override {
    // One waiting change says enough; the monitor never waits for its reader.
    auto changes = std::make_shared<common::Channel<bool>>(1);
    auto monitor = InterfaceMonitor::Start(changes);
    if (!monitor) {
      logging::Error("Failed to get net link, err: ", monitor.error());
      return changes;  // never signalled
    }
    // Taken after Start, so opening the socket does not hold up other callers. Each successful
    // call adds a monitor with its own thread, kept as long as this object.
    const std::lock_guard lock(monitorsMu_);
    monitors_.push_back(std::move(*monitor));
    return changes;
  }

  common::Error Reboot() override { return executeReboot(); }

private:
  static common::Error executeReboot() {
    const std::string script = common::DevicePath(kRebootScript);
    struct stat st {};
    common::Error err;
    // stat follows links, so a link to an executable regular file passes. Checking first lets the
    // log tell a missing script from one that cannot be run.
    if (::stat(script.c_str(), &st) != 0) {
      err = common::PathError("stat", script, errno);
    } else if (!S_ISREG(st.st_mode) || ::access(script.c_str(), X_OK) != 0) {
      err = common::Error(script + " is not an executable file");
    }
    if (err) {
      logging::Errorf("Unable to find %s: %v", script, err);
      return err;
    }
    if (err = common::StartCommand({script}); err) {
      logging::Errorf("Unable to execute reboot: %v", err);
      return err;
    }
    logging::Notice("Rebooting ... ");
    return {};
  }

  // Guards monitors_ alone; the fields after that are const and need no lock.
  std::mutex monitorsMu_;
  std::vector<std::unique_ptr<InterfaceMonitor>> monitors_;  // stopped by destruction
  const std::string serialNumber_;
  const double latitude_;
  const double longitude_;
  const std::string tenantId_;
  const std::string version_;
};

}  // namespace

std::string SystemInfo::Json() const {
  std::string out = "{";
  auto text = [&out](std::string_view key, const std::string& value) {
    appendKey(out, key);
    common::AppendJsonString(out, value);
  };
  text("serialNumber", SerialNumber);
  appendKey(out, "upTime");
  out += std::to_string(UpTime);
  text("time", Time);
  text("version", Version);
  text("major", Major);
  text("minor", Minor);
  text("build", Build);
  text("buildType", BuildType);
  text("Version_Id", Version_Id);
  appendKey(out, "latitude");
  appendJsonNumber(out, Latitude);
  appendKey(out, "longitude");
  appendJsonNumber(out, Longitude);
  out += '}';
  return out;
}

std::shared_ptr<System> NewSystem(std::string id, std::string tenantId, double latitude,
                                  double longitude) {
  std::string version = getOsReleaseDetails().Get("VERSION");
  return std::make_shared<system>(std::move(id), std::move(tenantId), latitude, longitude,
                                  std::move(version));
}

common::Error OsReleaseFile::Load(std::istream& in) {
  // Never destroyed: a task may still parse while the process exits.
  static const RE2& kLine = *new RE2("^([^=]+)=(.*)$");
  std::string raw;
  int lineNo = 0;
  while (std::getline(in, raw)) {
    // Blank and comment lines count too, so the number in the error is the line's place in the
    // file.
    ++lineNo;
    const std::string_view line = common::TrimSpace(raw);
    if (line.empty() || line.front() == '#') {
      continue;
    }
    std::string key;
    std::string value;
    // The key stops at the first equals sign, so A=b=c gives A and b=c. A line without one, or
    // with nothing before it, ends the load; earlier entries stay in values_.
    if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), kLine, &key, &value)) {
      return common::Error(logging::Sprintf("Line %d: %s", lineNo, line));
    }
    std::string k(common::TrimSpace(key));
    std::string v = unquote(common::TrimSpace(value));
    logging::Debugf("Parsed line: %s = %s", k, v);
    // A repeated key keeps its last value.
    values_[std::move(k)] = std::move(v);
  }
  // getline also fails at the ordinary end of input, which does not set bad.
  if (in.bad()) {
    return common::Error("read error");
  }
  return {};
}

common::Error OsReleaseFile::LoadFile(const std::string& filename) {
  std::ifstream in(filename);
  if (!in.is_open()) {
    logging::Errorf("Unable to load file: %s", filename);
    return common::PathError("open", filename, errno);
  }
  return Load(in);
}

std::string OsReleaseFile::Get(const std::string& key) const {
  // Callers cannot tell a missing key from an empty value. Unlike operator[], find adds no entry.
  const auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

// On an error the returned file may still hold entries read before the failure, so check the error
// first.
std::pair<OsReleaseFile, common::Error> OsReleaseLoadFile(const std::string& filename) {
  OsReleaseFile file;
  common::Error err = file.LoadFile(filename);
  return {std::move(file), std::move(err)};
}

std::uint64_t parseProcUptime(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const auto space = text.find(' ', start);
    pieces.push_back(text.substr(start, space - start));
    if (space == std::string_view::npos) {
      break;
    }
    start = space + 1;
  }
  // The newline stays with the second piece, which is not parsed. Empty text makes one piece and
  // so returns 0.
  if (pieces.size() != 2) {
    logging::Errorf("Unexpected data in /proc/uptime: %s", text);
    return 0;
  }
  // Single precision on purpose: the cloud has always been sent the value rounded this way.
  float seconds = 0;
  const std::string_view first = pieces[0];
  const auto res = std::from_chars(first.data(), first.data() + first.size(), seconds);
  // from_chars stops at the first character it cannot use, so 12x would pass without the end
  // check.
  if (res.ec != std::errc() || res.ptr != first.data() + first.size()) {
    const char* why =
        res.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    logging::Errorf("Failed to convert %s to seconds: %s", first,
                    logging::Sprintf("parsing %q: %s", first, why));
    return 0;
  }
  // Widened before multiplying, so the product is not rounded to single precision again: 300000.47
  // is held as 300000.46875 and gives 300000468. The limit 1.8e19 below lies just under 2^64, past
  // which the cast would be undefined.
  const double ms = static_cast<double>(seconds) * 1000;
  // Negative or non-finite values cannot be converted; neither is a real uptime.
  const std::uint64_t out =
      (std::isfinite(ms) && ms > 0 && ms < 1.8e19) ? static_cast<std::uint64_t>(ms) : 0;
  logging::Debug("Sending seconds as ", out);
  return out;
}

std::string FormatRfc1123(std::int64_t unixSeconds) {
  // Fixed English names: the format must not follow the process locale.
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Civil date from days since 1970-01-01 (H. Hinnant's algorithm), so that a 32-bit time_t
  // does not limit the range.
  std::int64_t days = unixSeconds / 86400;
  std::int64_t secs = unixSeconds % 86400;
  // Division rounds toward zero, so times before 1970 leave a negative rest: -1 becomes day -1 and
  // 86399 seconds, 23:59:59 on 31 December 1969.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Counts days from a 1 March, so that a leap day falls at the end of its year. For 1970-01-01 z
  // is 719468, era 4 and doe 135080.
  const std::int64_t z = days + 719468;
  // Rounds down for negative z too: -1 belongs to era -1, which keeps doe within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365; the same date gives yoe 369 and doy 306.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and the first five span 153 days. doy 306 gives mp 10, day 1 and
  // month 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the year that began in March, so they belong to the next calendar
  // year: 369 + 1600 + 1 = 1970.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return logging::Sprintf("%s, %02d %s %04d %02d:%02d:%02d UTC", kDays[weekday], day,
                          kMonths[month - 1], year, secs / 3600, secs / 60 % 60, secs % 60);
}

}  // namespace sys
