/*
 * Splits an ifconfig listing at blank lines and reads each block with a single regular expression
 * into a record keyed by interface name. A block lacking one of the expected fields is left out
 * whole, while a counter that is no valid 64-bit integer becomes 0 and the record stays. The
 * callback hears the outcome of each block as soon as it is settled.
 */
#include "sys/ifconfig_parse.hpp"

#include <charconv>

#include <re2/re2.h>

#include "common/text.hpp"

namespace sys {
namespace {

// Never destroyed: a task still parsing while the process exits must not find it gone.
const RE2& interfacePattern() {
  // The "s" flag lets ".*" run across line ends, so one match spans the whole block and the fields
  // must appear in this order. The "m" flag lets "^" match at the start of a line.
  static const RE2& pattern = *new RE2(
      R"((?ims)^([A-z]*\d).* HWaddr\s+([A-z0-9:]*).*inet addr:([0-9.]+).* Mask:([0-9.]+).* RX packets:([0-9.]+).*errors:([0-9.]+).* TX packets:([0-9.]+).*errors:([0-9.]+).* RX bytes:([0-9.]+) .* TX bytes:([0-9.]+))");
  return pattern;
}

}  // namespace

std::int64_t atoi64(std::string_view s) {
  if (s.size() > 1 && s.front() == '+') {
    s.remove_prefix(1);  // from_chars takes '-' but not '+'
    // Without this, "+-1" would be read as -1 once its plus sign is gone.
    if (s.front() == '-') {
      return 0;
    }
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  // The number must reach the end of the text: "1.5" stops at the point and gives 0, not 1.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return 0;
  }
  return value;
}

std::map<std::string, InterfaceData> parseIfconfig(const std::string& text,
                                                   const IfconfigNote& note) {
  std::map<std::string, InterfaceData> interfaces;
  std::string_view rest = text;
  while (true) {
    // For the last block `cut` is npos, so substr takes all that remains and the loop ends after
    // the note.
    const std::size_t cut = rest.find("\n\n");
    IfconfigBlock b;
    b.text = rest.substr(0, cut);
    const std::string_view trimmed = common::TrimSpace(b.text);
    b.firstWord = trimmed.substr(0, trimmed.find(' '));
    // The whole match plus the ten groups of the pattern.
    re2::StringPiece m[11];
    if (trimmed.empty() || b.text.find("LOOPBACK") != std::string_view::npos) {
      b.outcome = IfconfigBlock::Outcome::Skipped;
    } else if (!interfacePattern().Match(b.text, 0, b.text.size(), RE2::UNANCHORED, m, 11)) {
      b.outcome = IfconfigBlock::Outcome::Unreadable;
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
      // Done before `d` is moved from, since the name is the key. A later block with the same name
      // overwrites the earlier record.
      InterfaceData& stored = interfaces[d.Name];
      stored = std::move(d);
      b.outcome = IfconfigBlock::Outcome::Parsed;
      // Points into the map, whose entries do not move when others are added.
      b.data = &stored;
    }
    if (note) {
      note(b);
    }
    if (cut == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(cut + 2);
  }
  return interfaces;
}

}  // namespace sys
