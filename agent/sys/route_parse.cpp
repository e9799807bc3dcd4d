/*
 * Turns the text of a route listing into records keyed by destination, without logging: what
 * became of each row goes to the caller's callback. Lines are views into text, while the captured
 * fields are copied into the records.
 */
#include "sys/route_parse.hpp"

#include <vector>

#include <re2/re2.h>

namespace sys {
namespace {

// Never destroyed: a task still parsing while the process exits must not find it gone.
const RE2& routePattern() {
  static const RE2& pattern = *new RE2(
      R"((?is)^([0-9.]+).* ([0-9.]+).* ([0-9.]+).* ([UHGRDMAC!]+).* ([0-9.]+).* ([0-9.]+).* ([0-9.]+).* ([A-z]*\d).*)");
  return pattern;
}

}  // namespace

std::map<std::string, RouteEntryData> parseRouteTable(const std::string& text,
                                                      const RouteNote& note) {
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (std::size_t cut; (cut = rest.find('\n')) != std::string_view::npos;) {
    lines.push_back(rest.substr(0, cut));
    rest.remove_prefix(cut + 1);
  }
  // What follows the last newline counts as a line even when empty, so rows ending in a newline
  // are followed by one Empty row.
  lines.push_back(rest);

  std::map<std::string, RouteEntryData> routes;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    RouteRow row;
    row.text = lines[i];
    RouteEntryData r;
    if (row.text.empty()) {
      row.outcome = RouteRow::Outcome::Empty;
    } else if (!RE2::PartialMatch(row.text, routePattern(), &r.Destination, &r.Gateway, &r.Genmask,
                                  &r.Flags, &r.Metric, &r.References, &r.Use, &r.Interface)) {
      row.outcome = RouteRow::Outcome::Unreadable;
    } else {
      // The key is copied into the map before r is moved from. Map entries stay put as others are
      // added, so the pointer below holds during the callback.
      RouteEntryData& stored = routes[r.Destination];
      stored = std::move(r);
      row.outcome = RouteRow::Outcome::Parsed;
      row.data = &stored;
    }
    if (note) {
      note(row);
    }
  }
  return routes;
}

}  // namespace sys
