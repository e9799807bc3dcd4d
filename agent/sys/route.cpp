/*
 * Runs the device's route program and turns its output into a table keyed by destination, logging
 * what became of each row after the headings. GetRoutes goes from captureRouteTable to the
 * one-argument parseRouteTable, which hands the text to the two-argument parser with a logging
 * callback. AppendJson and the stream operator write out single records, the latter for the debug
 * line.
 */
#include "sys/route.hpp"

#include <string_view>

#include <sys/stat.h>

#include "common/device_path.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "logging/logger.hpp"

namespace sys {

std::ostream& operator<<(std::ostream& os, const RouteEntryData& r) {
  return os << '{' << r.Destination << ' ' << r.Gateway << ' ' << r.Genmask << ' ' << r.Flags << ' '
            << r.Metric << ' ' << r.References << ' ' << r.Use << ' ' << r.Interface << '}';
}

void AppendJson(std::string& out, const RouteEntryData& r) {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"name", &r.Destination}, {"gateway", &r.Gateway},     {"genmask", &r.Genmask},
      {"flags", &r.Flags},      {"metric", &r.Metric},       {"references", &r.References},
      {"use", &r.Use},          {"interface", &r.Interface},
  };
  out += '{';
  for (const auto& [key, value] : fields) {
    // A brace at the end marks the first field, so this also works when out already holds other
    // JSON.
    if (out.back() != '{') {
      out += ',';
    }
    common::AppendJsonString(out, key);
    out += ':';
    common::AppendJsonString(out, *value);
  }
  out += '}';
}

common::Result<std::string> captureRouteTable() {
  std::string program = common::DevicePath("/sbin/route");
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) {
    program = "route";  // not on this device's usual place: whatever PATH offers
  }
  auto result = common::RunCommand({program, "-n"}, {.env = {"LANG=C"}, .workingDir = ""});
  if (result.error) {
    return result.error;
  }
  return std::move(result.out);
}

std::map<std::string, RouteEntryData> parseRouteTable(const std::string& text) {
  // The callback selects the overload that reports rows. row.data points into the map being built,
  // so it is read during the call and not kept.
  return parseRouteTable(text, [](const RouteRow& row) {
    switch (row.outcome) {
    case RouteRow::Outcome::Empty: logging::Debug("Skip route parse for empty route entry"); break;
    case RouteRow::Outcome::Unreadable:
      logging::Warningf("Unable to parse route entry %s", row.text);
      break;
    case RouteRow::Outcome::Parsed: logging::Debugf("Parsed route entry %v", *row.data); break;
    }
  });
}

std::map<std::string, RouteEntryData> GetRoutes() {
  auto text = captureRouteTable();
  if (!text) {
    logging::Errorf("Failed to parse route: %s", text.error());
    // Callers see a failed run as an empty table; the log is what tells the two apart.
    return {};
  }
  return parseRouteTable(*text);
}

}  // namespace sys
