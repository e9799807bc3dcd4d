#include "sys/ifconfig.hpp"

#include <charconv>

#include <re2/re2.h>
#include <sys/stat.h>

#include "common/device_path.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "logging/logger.hpp"

namespace sys {
namespace {

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of(kWhitespace) - first + 1);
}

const RE2& interfacePattern() {
  static const RE2 pattern(
      R"((?ims)^([A-z]*\d).* HWaddr\s+([A-z0-9:]*).*inet addr:([0-9.]+).* Mask:([0-9.]+).* RX packets:([0-9.]+).*errors:([0-9.]+).* TX packets:([0-9.]+).*errors:([0-9.]+).* RX bytes:([0-9.]+) .* TX bytes:([0-9.]+))");
  return pattern;
}

void appendField(std::string& out, std::string_view key, std::string_view value, bool quote) {
  if (out.back() != '{') {
    out += ',';
  }
  common::AppendJsonString(out, key);
  out += ':';
  if (quote) {
    common::AppendJsonString(out, value);
  } else {
    out += value;
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const InterfaceData& d) {
  return os << '{' << d.Name << ' ' << (d.Up ? "true" : "false") << ' ' << d.MacAddress << ' '
            << d.IpAddress << ' ' << d.Netmask << ' ' << d.RxPackets << ' ' << d.RxErrors << ' '
            << d.TxPackets << ' ' << d.TxErrors << ' ' << d.RxBytes << ' ' << d.TxBytes << '}';
}

void AppendJson(std::string& out, const InterfaceData& d) {
  out += '{';
  appendField(out, "name", d.Name, true);
  appendField(out, "up", d.Up ? "true" : "false", false);
  appendField(out, "macAddress", d.MacAddress, true);
  appendField(out, "ipAddress", d.IpAddress, true);
  appendField(out, "netmask", d.Netmask, true);
  appendField(out, "rxPackets", std::to_string(d.RxPackets), false);
  appendField(out, "rxErrors", std::to_string(d.RxErrors), false);
  appendField(out, "txPackets", std::to_string(d.TxPackets), false);
  appendField(out, "txErrors", std::to_string(d.TxErrors), false);
  appendField(out, "rxBytes", std::to_string(d.RxBytes), false);
  appendField(out, "txBytes", std::to_string(d.TxBytes), false);
  out += '}';
}

std::int64_t atoi64(std::string_view s) {
  if (s.size() > 1 && s.front() == '+') {
    s.remove_prefix(1);  // from_chars takes '-' but not '+'
    if (s.front() == '-') {
      return 0;
    }
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return 0;
  }
  return value;
}

common::Result<std::string> captureIfConfig() {
  std::string program = common::DevicePath("/sbin/ifconfig");
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) {
    program = "ifconfig";  // not on this device's usual place: whatever PATH offers
  }
  auto result = common::RunCommand({program}, {.env = {"LANG=C"}, .workingDir = ""});
  if (result.error) {
    return result.error;
  }
  return std::move(result.out);
}

std::map<std::string, InterfaceData> parseIfconfig(const std::string& text) {
  std::map<std::string, InterfaceData> interfaces;
  std::string_view rest = text;
  while (true) {
    const std::size_t cut = rest.find("\n\n");
    const std::string_view block = rest.substr(0, cut);
    if (trim(block).empty() || block.find("LOOPBACK") != std::string_view::npos) {
      logging::Debugf("Skipping interface %s", block);
    } else {
      re2::StringPiece m[11];
      if (!interfacePattern().Match(block, 0, block.size(), RE2::UNANCHORED, m, 11)) {
        const std::string_view trimmed = trim(block);
        logging::Warningf("Unable to parse Interface %s", trimmed.substr(0, trimmed.find(' ')));
      } else {
        auto group = [&m](int i) { return std::string_view(m[i].data(), m[i].size()); };
        InterfaceData d;
        d.Name = group(1);
        // RUNNING, on the flags line, lies inside the whole match.
        d.Up = group(0).find("RUNNING") != std::string_view::npos;
        d.MacAddress = group(2);
        d.IpAddress = group(3);
        d.Netmask = group(4);
        d.RxPackets = atoi64(group(5));
        d.RxErrors = atoi64(group(6));
        d.TxPackets = atoi64(group(7));
        d.TxErrors = atoi64(group(8));
        d.RxBytes = atoi64(group(9));
        d.TxBytes = atoi64(group(10));
        logging::Debugf("Parsed interface %v", d);
        interfaces[d.Name] = std::move(d);
      }
    }
    if (cut == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(cut + 2);
  }
  return interfaces;
}

std::map<std::string, InterfaceData> GetInterfaces() {
  auto text = captureIfConfig();
  if (!text) {
    logging::Errorf("Failed to parse ifconfig: %s", text.error());
    return {};
  }
  return parseIfconfig(*text);
}

}  // namespace sys
