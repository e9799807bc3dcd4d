#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "logging/logger.hpp"

namespace conn {

// How limitPeriodicLog writes its message.
enum class LogType : int {
  PlainError = 0,       // the text as an error
  FormattedError = 1,   // the text as the format of an error
  PlainNotice = 2,      // the text as a notice
  FormattedNotice = 3,  // the text as the format of a notice
};

// How often the same text may be logged: a link that stays down would otherwise log every
// attempt, every 10 seconds, for as long as it lasts.
inline constexpr std::chrono::hours kLogLimitPeriod{1};

// Whether a message whose text (the format, not the filled-in message) is `text` may be
// logged at `now`; when it may, `now` is remembered as its last time. The first occurrence of
// a text is always logged.
bool timeToLog(const std::string& text,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Forgets when every text was logged (for tests that start several connections).
void resetLogLimit();

// Logs at most once per kLogLimitPeriod per text. The position logged is the caller's.
template <typename... Ts>
void limitPeriodicLog(LogType type, logging::FormatString text, const Ts&... args) {
  if (!timeToLog(std::string(text.text))) {
    return;
  }
  const bool formatted = type == LogType::FormattedError || type == LogType::FormattedNotice;
  const bool error = type == LogType::PlainError || type == LogType::FormattedError;
  std::string message;
  if (formatted) {
    message = logging::Sprintf(text.text, args...);
  } else {
    message = logging::Sprint(text.text, args...);
  }
  logging::Emit(error ? logging::Severity::Error : logging::Severity::Notice, std::move(message),
                text.where);
}

}  // namespace conn
