#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace conn {

// A device that starts without a real-time clock runs in 1970 until something sets the
// time, and TLS refuses every certificate then; the check sets it from NTP first.
inline constexpr int baseYear = 2016;
inline constexpr int maxYearDiffAllowed = 10;

// The public time server the clock is set from when it is far behind.
inline constexpr const char* kDefaultNtpServer = "pool.ntp.org";

// The commands of the check: the year through /bin/sh -c (a fixed line), ntpdate directly,
// so that the server setting never reaches a shell.
struct ClockCheck {
  std::string yearCommand = "date +%Y";
  std::string ntpServer = kDefaultNtpServer;
  // Each command is killed after this long: an unreachable server or a stalled resolver must
  // not hold the connection procedure (and the cloud-connect switch behind it) for good.
  std::chrono::milliseconds timeLimit = std::chrono::seconds(30);

  std::vector<std::string> ntpCommand() const { return {"ntpdate", "-s", ntpServer}; }
};

// The NTP server of the "[Connection] NtpServer" setting: a host name or an IPv4 or IPv6
// address. Anything else is refused with a log line and the default is used.
std::string ntpServerSetting(const std::string& text);

// Reads the year of the system clock and, when it is baseYear - maxYearDiffAllowed or earlier,
// sets the clock from NTP. Failures are logged; connecting goes on in every case.
void updateDate(const ClockCheck& check);

// Whether the clock must be set for a clock showing `year`.
bool ntpUpdateRequired(int year);

}  // namespace conn
