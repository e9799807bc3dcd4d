#pragma once

#include <map>
#include <ostream>
#include <string>

#include "common/result.hpp"
#include "sys/ifconfig_parse.hpp"

namespace sys {

// The record's fields in order, braced and space-separated, as log lines show it.
std::ostream& operator<<(std::ostream& os, const InterfaceData& d);

// Appends the record as a JSON object with its wire keys ("name", "up", "macAddress", ...).
void AppendJson(std::string& out, const InterfaceData& d);

// Interfaces by name, captured anew on every call; empty when ifconfig cannot be run.
std::map<std::string, InterfaceData> GetInterfaces();

// The standard output of the device's ifconfig, run in the C locale.
common::Result<std::string> captureIfConfig();

// parseIfconfig with each skipped, unreadable and parsed block logged.
std::map<std::string, InterfaceData> parseIfconfig(const std::string& text);

}  // namespace sys
