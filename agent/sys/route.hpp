#pragma once

#include <map>
#include <ostream>
#include <string>

#include "common/result.hpp"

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

// The record's fields in order, braced and space-separated, as log lines show it.
std::ostream& operator<<(std::ostream& os, const RouteEntryData& r);

// Appends the record as a JSON object with its wire keys (the destination's key is "name").
void AppendJson(std::string& out, const RouteEntryData& r);

// Routes by destination, captured anew on every call; empty when route cannot be run.
std::map<std::string, RouteEntryData> GetRoutes();

// The standard output of the device's `route -n`, run in the C locale.
common::Result<std::string> captureRouteTable();

// The rows after the title and column header; a later row with the same destination replaces
// an earlier one.
std::map<std::string, RouteEntryData> parseRouteTable(const std::string& text);

}  // namespace sys
