// Feeds arbitrary text to the ifconfig listing parser. Every record it keeps must be a
// well-formed interface stored under its own name, every block must be accounted for, and a
// blank block at the end must change nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sys/fuzz/require.hpp"
#include "sys/ifconfig_parse.hpp"

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Looks at the characters alone: "1..2" passes, an empty string does not.
bool dottedDigits(const std::string& s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return isDigit(c) || c == '.'; });
}

// Counts pairs that do not overlap: the search resumes two bytes on, so three line feeds in a row
// count once and four count twice. The block total checked below relies on the parser splitting
// the same way.
std::size_t blankLines(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find("\n\n", at)) != std::string_view::npos; at += 2) {
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* const begin = text.data();
  const char* const end = begin + text.size();

  std::size_t blocks = 0;
  std::size_t parsed = 0;
  const auto interfaces = sys::parseIfconfig(text, [&](const sys::IfconfigBlock& b) {
    ++blocks;
    // Compares addresses, so the view must point into text itself and not into a copy. An empty
    // block after a final blank line may start right at end, hence <=.
    require(b.text.data() >= begin && b.text.data() + b.text.size() <= end,
            "a block lies inside the listing");
    require(b.text.find("\n\n") == std::string_view::npos, "a block holds no blank line");
    const bool parsedBlock = b.outcome == sys::IfconfigBlock::Outcome::Parsed;
    require(parsedBlock == (b.data != nullptr), "only a parsed block carries a record");
    if (parsedBlock) {
      ++parsed;
      require(b.text.find("LOOPBACK") == std::string_view::npos, "loopback blocks are skipped");
      // Holds one way only: a block may contain RUNNING while Up is false.
      require(!b.data->Up || b.text.find("RUNNING") != std::string_view::npos,
              "up means RUNNING is in the block");
    }
  });
  require(blocks == blankLines(text) + 1, "every piece between blank lines is a block");
  // Not equality, since blocks that repeat a name can share one entry.
  require(interfaces.size() <= parsed, "each interface comes from a parsed block");

  for (const auto& [name, d] : interfaces) {
    require(name == d.Name, "an interface is stored under its name");
    // The emptiness test comes first because back() on an empty string is undefined.
    require(!name.empty() && isDigit(name.back()), "a name ends in its unit digit");
    require(dottedDigits(d.IpAddress) && dottedDigits(d.Netmask), "addresses are dotted digits");
    require(d.RxPackets >= 0 && d.RxErrors >= 0 && d.TxPackets >= 0 && d.TxErrors >= 0 &&
                d.RxBytes >= 0 && d.TxBytes >= 0,
            "counters read from digits are not negative");
  }

  // For "a\n" the added last block is a lone line feed, for "a" it is empty; neither may add or
  // replace a record.
  require(sys::parseIfconfig(text + "\n\n", {}) == interfaces,
          "a trailing blank block changes nothing");
  return 0;
}
