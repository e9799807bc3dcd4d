#pragma once

#include <map>
#include <ostream>
#include <string>

#include "common/result.hpp"
#include "sys/route_parse.hpp"

namespace sys {

// The record's fields in order, braced and space-separated, as log lines show it.
std::ostream& operator<<(std::ostream& os, const RouteEntryData& r);

// Appends the record as a JSON object with its wire keys (the destination's key is "name").
void AppendJson(std::string& out, const RouteEntryData& r);

// Routes by destination, captured anew on every call; empty when route cannot be run.
std::map<std::string, RouteEntryData> GetRoutes();

// The standard output of the device's `route -n`, run in the C locale.
common::Result<std::string> captureRouteTable();

// parseRouteTable with each empty, unreadable and parsed row logged.
std::map<std::string, RouteEntryData> parseRouteTable(const std::string& text);

}  // namespace sys
