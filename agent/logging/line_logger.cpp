/*
 * Builds a log line in memory and writes it to a file descriptor. Output starts from the prefix,
 * adds date, time and source position as the flags ask, then the text and, unless it already ends
 * in one, a line feed. The mutex is taken only for the writing, so threads format in parallel but
 * their lines do not mix.
 */
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>

#include <unistd.h>

#include "logging/logger.hpp"
#include "logging/source_position.hpp"

namespace logging {

LineLogger::LineLogger(int fd, std::string prefix, unsigned flags)
    : fd_(fd), prefix_(std::move(prefix)), flags_(flags) {}

void LineLogger::Output(std::string_view text, const std::source_location& where) {
  std::string line = prefix_;
  if ((flags_ & (kDate | kTime)) != 0) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[64];
    if ((flags_ & kDate) != 0) {
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d ", local.tm_year + 1900, local.tm_mon + 1,
                    local.tm_mday);
      line += stamp;
    }
    if ((flags_ & kTime) != 0) {
      std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d ", local.tm_hour, local.tm_min,
                    local.tm_sec);
      line += stamp;
    }
  }
  if ((flags_ & kShortFile) != 0) {
    AppendSourcePosition(line, where);
    line += ": ";
  }
  line += text;
  if (text.empty() || text.back() != '\n') {
    line += '\n';
  }

  // A single write per line; the loop only finishes a write that a pipe or terminal cut short.
  const std::lock_guard lock(mu_);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd_, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // nowhere left to report that the log itself failed
    }
    // After a short write, say 4096 of 20001 bytes, the next pass sends the remaining 15905.
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace logging
