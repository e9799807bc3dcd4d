#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "logging/logger.hpp"

namespace logging {

// How limitPeriodicLog writes its message.
enum class LogType : int {
  PlainError = 0,       // the text as an error
  FormattedError = 1,   // the text as the format of an error
  PlainNotice = 2,      // the text as a notice
  FormattedNotice = 3,  // the text as the format of a notice
};

// How often the same text may be logged: a failure that repeats for as long as a link stays
// down (or a device program stays missing) would otherwise log every attempt.
inline constexpr std::chrono::hours kLogLimitPeriod{1};

// Whether a message whose text (the format, not the filled-in message) is `text` may be
// logged at `now`; when it may, `now` is remembered as its last time. The first occurrence of
// a text is always logged.
bool timeToLog(const std::string& text,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Forgets when every text was logged (for tests that repeat a failure).
void resetLogLimit();

// Logs at most once per kLogLimitPeriod per text. The position logged is the caller's.
template <typename... Ts>
void limitPeriodicLog(LogType type, FormatString text, const Ts&... args) {
  if (!timeToLog(std::string(text.text))) {
    return;
  }
  const bool formatted = type == LogType::FormattedError || type == LogType::FormattedNotice;
  const bool error = type == LogType::PlainError || type == LogType::FormattedError;
  std::string message;
  if (formatted) {
    message = Sprintf(text.text, args...);
  } else {
    message = Sprint(text.text, args...);
  }
  Emit(error ? Severity::Error : Severity::Notice, std::move(message), text.where);
}

}  // namespace logging
