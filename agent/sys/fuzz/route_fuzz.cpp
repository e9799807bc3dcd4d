// Feeds arbitrary text to the route table parser. Every row it keeps must be a well-formed
// route stored under its destination; the title and header lines must not matter, nor a
// trailing empty line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sys/fuzz/require.hpp"
#include "sys/route_parse.hpp"

namespace {

// An empty string fails, so a field checked with this must be present.
bool only(const std::string& s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // One more than the line feeds: empty text is one line, and text ending in a line feed has an
  // empty last line.
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;

  std::size_t rows = 0;
  std::size_t parsed = 0;
  const auto routes = sys::parseRouteTable(text, [&](const sys::RouteRow& row) {
    ++rows;
    require(row.text.find('\n') == std::string_view::npos, "a row is one line");
    require((row.outcome == sys::RouteRow::Outcome::Empty) == row.text.empty(),
            "exactly the empty rows are skipped as empty");
    require((row.outcome == sys::RouteRow::Outcome::Parsed) == (row.data != nullptr),
            "only a parsed row carries a route");
    parsed += row.data != nullptr ? 1 : 0;
  });
  // "a\nb" has two lines and no row; "a\nb\n" has three lines and one row, an empty one. Testing
  // for more than two keeps the unsigned subtraction from wrapping.
  require(rows == (lines > 2 ? lines - 2 : 0), "every line after the first two is a row");
  // Can be fewer, since rows that repeat a destination share one entry.
  require(routes.size() <= parsed, "each route comes from a parsed row");

  constexpr std::string_view kNumber = "0123456789.";
  for (const auto& [destination, r] : routes) {
    require(destination == r.Destination, "a route is stored under its destination");
    require(only(r.Destination, kNumber) && only(r.Gateway, kNumber) && only(r.Genmask, kNumber),
            "addresses are dotted digits");
    require(only(r.Metric, kNumber) && only(r.References, kNumber) && only(r.Use, kNumber),
            "metric, references and use are digits");
    require(only(r.Flags, "UHGRDMAC!uhgrdmac"), "flags are route flag letters");
    require(!r.Interface.empty() && r.Interface.back() >= '0' && r.Interface.back() <= '9',
            "an interface name ends in its unit digit");
  }

  require(sys::parseRouteTable(text + "\n", {}) == routes, "a trailing empty line changes nothing");
  // The two ignored lines end at the second line feed. Text with fewer than two has no rows, so
  // the check is skipped.
  const std::size_t first = text.find('\n');
  const std::size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
  if (second != std::string::npos) {
    // The rows are kept byte for byte and only the lines above them change. When the second line
    // feed is the last byte, substr gets the text's full size, which is allowed and gives an empty
    // string.
    const std::string retitled =
        "Kernel IP routing table\nDestination Gateway\n" + text.substr(second + 1);
    require(sys::parseRouteTable(retitled, {}) == routes, "title and header lines are ignored");
  }
  return 0;
}
