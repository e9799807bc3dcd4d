#include "sys/route.hpp"

#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <sys/stat.h>

#include "common/device_path.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "logging/logger.hpp"

namespace sys {
namespace {

const RE2& routePattern() {
  static const RE2 pattern(
      R"((?is)^([0-9.]+).* ([0-9.]+).* ([0-9.]+).* ([UHGRDMAC!]+).* ([0-9.]+).* ([0-9.]+).* ([0-9.]+).* ([A-z]*\d).*)");
  return pattern;
}

}  // namespace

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
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (std::size_t cut; (cut = rest.find('\n')) != std::string_view::npos;) {
    lines.push_back(rest.substr(0, cut));
    rest.remove_prefix(cut + 1);
  }
  lines.push_back(rest);

  std::map<std::string, RouteEntryData> routes;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty()) {
      logging::Debug("Skip route parse for empty route entry");
      continue;
    }
    RouteEntryData r;
    if (!RE2::PartialMatch(line, routePattern(), &r.Destination, &r.Gateway, &r.Genmask, &r.Flags,
                           &r.Metric, &r.References, &r.Use, &r.Interface)) {
      logging::Warningf("Unable to parse route entry %s", line);
      continue;
    }
    logging::Debugf("Parsed route entry %v", r);
    routes[r.Destination] = std::move(r);
  }
  return routes;
}

std::map<std::string, RouteEntryData> GetRoutes() {
  auto text = captureRouteTable();
  if (!text) {
    logging::Errorf("Failed to parse route: %s", text.error());
    return {};
  }
  return parseRouteTable(*text);
}

}  // namespace sys
