/*
 * Runs the device's ifconfig and turns its listing into interface records, which can be written as
 * log text or JSON. GetInterfaces passes the output of captureIfConfig to the one-argument
 * parseIfconfig, which supplies the silent parser with a callback that logs each block. No state
 * is kept between calls. A failed run is logged and gives an empty map, which a caller cannot tell
 * from a listing without usable interfaces.
 */
#include "sys/ifconfig.hpp"

#include <string_view>

#include <sys/stat.h>

#include "common/device_path.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "logging/logger.hpp"

namespace sys {
namespace {

// The comma is decided by the last character of `out`, so `out` must not be empty and the first
// field must directly follow its "{". With `quote` false the value is copied as it stands and must
// already be valid JSON, such as a number or true.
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

common::Result<std::string> captureIfConfig() {
  std::string program = common::DevicePath("/sbin/ifconfig");
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) {
    program = "ifconfig";  // not on this device's usual place: whatever PATH offers
  }
  // The parser looks for English words such as "RX packets" and "inet addr", so translated output
  // would match nothing.
  auto result = common::RunCommand({program}, {.env = {"LANG=C"}, .workingDir = ""});
  // Output printed before a failure is dropped, so a partial listing is never parsed.
  if (result.error) {
    return result.error;
  }
  // `out` is a member, which a plain return would copy.
  return std::move(result.out);
}

std::map<std::string, InterfaceData> parseIfconfig(const std::string& text) {
  // `data` is set for parsed blocks only, so it may be dereferenced in that case alone.
  return parseIfconfig(text, [](const IfconfigBlock& b) {
    switch (b.outcome) {
    case IfconfigBlock::Outcome::Skipped: logging::Debugf("Skipping interface %s", b.text); break;
    case IfconfigBlock::Outcome::Unreadable:
      logging::Warningf("Unable to parse Interface %s", b.firstWord);
      break;
    case IfconfigBlock::Outcome::Parsed: logging::Debugf("Parsed interface %v", *b.data); break;
    }
  });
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
