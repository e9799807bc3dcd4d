/*
 * Turns the raw statistics block and the usage tool's text into typed values, without touching
 * files or keeping state. parseShmData checks the length once and then reads through blockReader
 * at fixed offsets; parseLinkDetails gives each line its key by position and reads it with
 * readDecimal64. Sums and differences that do not fit 64 bits stop at the limit instead of
 * wrapping.
 */
#include "sys/counters_parse.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace sys {
namespace {

// Reads the block field by field at fixed offsets, little-endian whatever the host.
class blockReader {  // NOLINT(readability-identifier-naming)
public:
  // Keeps a view, not a copy, so the bytes must outlive the reader. The reads check no bounds: the
  // caller must have tested the size.
  explicit blockReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::int32_t i32(std::size_t offset) const {
    // Each byte is widened to unsigned before the shift; as a plain int, a high byte shifted by 24
    // would run into the sign bit. B5 FF FF FF becomes 0xFFFFFFB5, which the cast turns into -75.
    const std::uint32_t v = std::uint32_t{data_[offset]} | std::uint32_t{data_[offset + 1]} << 8 |
                            std::uint32_t{data_[offset + 2]} << 16 |
                            std::uint32_t{data_[offset + 3]} << 24;
    return static_cast<std::int32_t>(v);
  }
  std::uint8_t u8(std::size_t offset) const { return data_[offset]; }
  template <std::size_t N>
  void bytes(std::size_t offset, std::array<std::uint8_t, N>& out) const {
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
  }

private:
  std::span<const std::uint8_t> data_;
};

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which limit
  // was passed.
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // A difference overflows only when the signs differ: subtracting a negative b passes the upper
  // limit, a positive one the lower.
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

DecimalStatus readDecimal64(std::string_view s, std::int64_t& value) {
  value = 0;
  std::string_view digits = s;
  // from_chars takes a minus but no plus, so one plus is removed here. "+-5" and a lone "+" keep
  // theirs and end as Invalid.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') {
    digits.remove_prefix(1);
  }
  std::int64_t v = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The end test matters here too: twenty nines give the upper limit, but twenty nines followed by
  // "x" fall through to Invalid with value 0.
  if (res.ec == std::errc::result_out_of_range && res.ptr == digits.data() + digits.size()) {
    value = digits.front() == '-' ? std::numeric_limits<std::int64_t>::min()
                                  : std::numeric_limits<std::int64_t>::max();
    return DecimalStatus::OutOfRange;
  }
  // "3x" converts without an error but stops at the "x", so the end position is what rejects it.
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size() || digits.empty()) {
    return DecimalStatus::Invalid;
  }
  value = v;
  return DecimalStatus::Ok;
}

common::Result<ZrmSharedStat> parseShmData(std::span<const std::uint8_t> data) {
  // The only bounds check for all reads below: the last one is at offset 200 and so needs 201
  // bytes. Longer input is accepted and its tail ignored.
  if (data.size() < kSharedStatSize) {
    return common::Error("unexpected EOF: " + std::to_string(data.size()) + " of " +
                         std::to_string(kSharedStatSize) + " bytes");
  }
  const blockReader r(data);
  ZrmSharedStat s;
  s.EncapStats.DroppedSerialMsgs = r.i32(0);
  s.EncapStats.DroppedSerialBytes = r.i32(4);
  s.EncapStats.IPmessagesTx = r.i32(8);
  s.EncapStats.IPBytesTx = r.i32(12);
  s.EncapStats.SPBytesRx = r.i32(16);
  s.EncapStats.ModbusCRCerr = r.i32(20);
  s.EncapStats.SPBytesTx = r.i32(24);
  s.EncapStats.IPMsgsRx = r.i32(28);
  s.EncapStats.DroppedIPMsgs = r.i32(32);
  s.NetworkStats.WanStatus = r.i32(36);
  s.NetworkStats.VpnStatus = r.i32(40);
  // Each offset is the previous one plus the field's width: 44 + 24 = 68, 68 + 18 = 86, 86 + 20 =
  // 106. A changed array size in DeviceStat would make the reads overlap or leave gaps.
  r.bytes(44, s.DeviceStats.RadioFwVer);
  r.bytes(68, s.DeviceStats.PhoneNo);
  r.bytes(86, s.DeviceStats.ImeiNo);
  r.bytes(106, s.DeviceStats.CarrierName);
  // 126..127: padding the writer's compiler puts before the next 32-bit field.
  s.FirmwareStats.Major = r.i32(128);
  s.FirmwareStats.Minor = r.i32(132);
  s.FirmwareStats.Build = r.i32(136);
  s.FirmwareStats.Type = r.i32(140);
  s.CellularStats.SignalLevel = r.i32(144);
  r.bytes(148, s.CellularStats.ConnType);
  r.bytes(164, s.CellularStats.NetworkName);
  s.SystemStats.ServSts = r.u8(196);
  s.SystemStats.DomainServ = r.u8(197);
  s.SystemStats.RoamSts = r.u8(198);
  s.SystemStats.ServMode = r.u8(199);
  s.SystemStats.SimSts = r.u8(200);
  return s;
}

std::map<std::string, std::int64_t> parseLinkDetails(const std::string& output,
                                                     const WanTraffic& wwan, std::int64_t now) {
  // In the order of the tool's lines. The indexes 2 and 7 tested below point into this table, so
  // they must move with its entries.
  static const std::array<const char*, 9> kKeys = {
      "lastUpdate", "previousUsage",  "currentUsage", "sinceConnectedRX", "sinceConnectedTX",
      "todayUsage", "yesterdayUsage", "linkTime",     "disconnectCount"};
  std::map<std::string, std::int64_t> out;
  std::string_view rest = output;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const auto lf = rest.find('\n');
    // The text after the last line feed is a line only when it is not empty.
    if (lf == std::string_view::npos && rest.empty()) {
      break;
    }
    // A line that is not a number reads as 0, one too large as the nearest limit.
    std::int64_t v = 0;
    // The status is ignored on purpose of the fallback, as v is set in every case. Without a line
    // feed, lf is npos and substr takes the whole rest.
    readDecimal64(rest.substr(0, lf), v);
    if (i == 2) {
      // A line of 3 with 100 bytes received and 20 sent gives 123.
      v = saturatingAdd(saturatingAdd(v, wwan.RxBytes), wwan.TxBytes);
    } else if (i == 7) {
      // The tool prints when the link came up; the cloud wants how long it has been up.
      v = saturatingSub(now, v);
    }
    out[kKeys[i]] = v;
    if (lf == std::string_view::npos) {
      break;
    }
    // After a final line feed rest is empty, which ends the loop at the next pass; lines after the
    // ninth are not looked at.
    rest.remove_prefix(lf + 1);
  }
  return out;
}

}  // namespace sys
