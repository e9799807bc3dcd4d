#include "logging/rate_limit.hpp"

#include <map>
#include <mutex>

namespace logging {
namespace {

std::mutex cacheMu;
// When each text was last logged, for the life of the process. Only a handful of fixed
// texts go through here, so the map stays small.
std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> cacheLogLimit;

}  // namespace

bool timeToLog(const std::string& text, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(cacheMu);
  const auto it = cacheLogLimit.find(text);
  if (it != cacheLogLimit.end() && now - it->second < kLogLimitPeriod) {
    return false;
  }
  cacheLogLimit[text] = now;
  return true;
}

void resetLogLimit() {
  std::lock_guard lock(cacheMu);
  cacheLogLimit.clear();
}

}  // namespace logging
