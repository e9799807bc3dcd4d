#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace sys {

// One row of the IPv4 route table, as route -n prints it.
struct RouteEntryData {
  std::string Destination;
  std::string Gateway;
  std::string Genmask;
  std::string Flags;
  std::string Metric;
  std::string References;
  std::string Use;
  std::string Interface;

  bool operator==(const RouteEntryData&) const = default;
};

// What became of one row after the title and column header. The parser stays silent so that
// it links without the logger; its caller reports.
struct RouteRow {
  enum class Outcome { Empty, Unreadable, Parsed };
  Outcome outcome = Outcome::Empty;
  std::string_view text;
  const RouteEntryData* data = nullptr;  // Parsed only
};
using RouteNote = std::function<void(const RouteRow&)>;

// The rows after the title and column header; a later row with the same destination replaces
// an earlier one. `note`, when set, hears of every such row in order.
std::map<std::string, RouteEntryData> parseRouteTable(const std::string& text,
                                                      const RouteNote& note);

}  // namespace sys
