// Feeds arbitrary bytes to both device counter decoders: as the shared statistics block and
// as the output of the usage tool.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sys/counters_parse.hpp"
#include "sys/fuzz/require.hpp"

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::int64_t clamp(__int128 v) {
  return static_cast<std::int64_t>(std::clamp<__int128>(v, kMin, kMax));
}

// Only the block's first 201 bytes are read, the two padding bytes among them are not, and
// every other one of them is.
void checkBlock(std::span<const std::uint8_t> data) {
  const auto block = sys::parseShmData(data);
  require(block.ok() == (data.size() >= sys::kSharedStatSize), "the block needs 201 bytes");
  if (!block.ok()) {
    return;
  }
  const auto head = data.first(sys::kSharedStatSize);
  require(sys::parseShmData(head).value() == *block, "bytes past the block are not read");

  // One byte per run, chosen by the input, is flipped.
  std::vector<std::uint8_t> flipped(head.begin(), head.end());
  const std::size_t at = data[0] % sys::kSharedStatSize;
  flipped[at] ^= 0xFF;
  const bool padding = at == 126 || at == 127;
  require((sys::parseShmData(flipped).value() == *block) == padding,
          "every byte but the padding is decoded");
}

// wwan0's byte counters are never negative: they come from digits of the interface listing.
constexpr std::array<sys::WanTraffic, 3> kTraffic = {{{0, 0}, {kMax, 1}, {123456789, 987654321}}};
constexpr std::array<std::int64_t, 3> kNow = {0, kMax, kMin};

void checkUsage(const std::string& output) {
  // The tool's lines; the text after the last line feed is one only when it is not empty.
  std::vector<std::string_view> lines;
  for (std::string_view rest = output; !rest.empty();) {
    const std::size_t lf = rest.find('\n');
    lines.push_back(rest.substr(0, lf));
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
  const auto base = sys::parseLinkDetails(output, {}, 0);
  require(base.size() == std::min<std::size_t>(lines.size(), 9), "one key for each of nine lines");
  if (base.size() == 9) {
    require(sys::parseLinkDetails(output + "\n42\n", {}, 0) == base,
            "lines past the ninth are not read");
  }

  for (std::size_t i = 0; i < kTraffic.size(); ++i) {
    const sys::WanTraffic& wwan = kTraffic[i];
    const std::int64_t now = kNow[i];
    auto m = sys::parseLinkDetails(output, wwan, now);
    auto rest = base;
    if (lines.size() >= 3) {
      require(m.at("currentUsage") ==
                  clamp(__int128{base.at("currentUsage")} + wwan.RxBytes + wwan.TxBytes),
              "current usage adds wwan0's traffic, saturating");
      m.erase("currentUsage");
      rest.erase("currentUsage");
    }
    if (lines.size() >= 8) {
      std::int64_t start = 0;
      sys::readDecimal64(lines[7], start);
      require(m.at("linkTime") == clamp(__int128{now} - start),
              "link time is now minus the start, saturating");
      m.erase("linkTime");
      rest.erase("linkTime");
    }
    require(m == rest, "the other figures do not depend on traffic or time");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's size, so that any read past it is caught.
  const std::vector<std::uint8_t> bytes(data, data + size);
  checkBlock(bytes);
  checkUsage(std::string(bytes.begin(), bytes.end()));
  return 0;
}
