#include "conn/clock_check.hpp"

#include <charconv>

#include "common/process.hpp"
#include "logging/logger.hpp"

namespace conn {
namespace {

std::string trimLineFeeds(std::string s) {
  const auto first = s.find_first_not_of('\n');
  if (first == std::string::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of('\n') - first + 1);
}

}  // namespace

bool ntpUpdateRequired(int year) {
  return baseYear - year >= maxYearDiffAllowed;
}

void updateDate(const ClockCheck& check) {
  const auto date = common::RunCommand({"/bin/sh", "-c", check.yearCommand});
  if (date.error) {
    logging::Error("Failed to get date, err: ", date.error);
    return;
  }
  const std::string text = trimLineFeeds(date.out);
  logging::Debugf("Got the year as: %v", text);
  int year = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), year);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    logging::Error("Error getting year: ", "not a year: \"" + text + "\"");
    return;
  }
  if (!ntpUpdateRequired(year)) {
    return;
  }
  logging::Notice("Server date/time not in sync, ntpdate command required");
  const auto ntp = common::RunCommand({"/bin/sh", "-c", check.ntpCommand()});
  if (ntp.error) {
    logging::Errorf("Failed to update date and time error: %s\n", ntp.error);
  }
}

}  // namespace conn
