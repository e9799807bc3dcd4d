#include "conn/clock_check.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include <arpa/inet.h>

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

// A DNS name of letters, digits and hyphens, labels of 1 to 63 characters that neither begin
// nor end with a hyphen, 253 characters at most; one trailing dot allowed.
bool isHostName(std::string_view name) {
  if (name.ends_with('.')) {
    name.remove_suffix(1);
  }
  if (name.empty() || name.size() > 253) {
    return false;
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (const char c : label) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && c != '-') {
        return false;
      }
    }
    start = dot + 1;
  }
  return true;
}

bool isAddress(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

std::string ntpServerSetting(const std::string& text) {
  if (isAddress(text) || isHostName(text)) {
    return text;
  }
  logging::Errorf("Invalid NtpServer %q: not a host name or an IP address, using %s", text,
                  kDefaultNtpServer);
  return kDefaultNtpServer;
}

bool ntpUpdateRequired(int year) {
  return baseYear - year >= maxYearDiffAllowed;
}

void updateDate(const ClockCheck& check) {
  const auto date =
      common::RunCommand({"/bin/sh", "-c", check.yearCommand}, {.timeout = check.timeLimit});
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
  const auto ntp = common::RunCommand(check.ntpCommand(), {.timeout = check.timeLimit});
  if (ntp.error) {
    logging::Errorf("Failed to update date and time error: %s\n", ntp.error);
  }
}

}  // namespace conn
