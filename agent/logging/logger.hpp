#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "logging/format.hpp"

namespace logging {

// The system log severities.
enum class Severity : int { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// A logger that writes one line per message to a file descriptor: the prefix, then the
// chosen decorations, then the message and a line feed.
class LineLogger {
public:
  enum Flag : unsigned {
    kDate = 1,       // 2009/01/23
    kTime = 2,       // 01:23:23
    kShortFile = 4,  // agent.cpp:23:
  };

  LineLogger(int fd, std::string prefix, unsigned flags);

  // Writes `text` (a line feed is added unless it ends in one) with `where` as the position.
  void Output(std::string_view text, const std::source_location& where);

private:
  int fd_;
  std::string prefix_;
  unsigned flags_;
};

// Chooses where messages go. With `logger`, every message goes to it and the system log is
// not used; otherwise the system log (facility syslog, tag `moduleName`), falling back to a
// line logger on standard output when the system log cannot be reached in 3 attempts.
// `splitLogLines` writes texts over 200 bytes as several messages. Call once, before any
// other thread logs; messages logged before it are dropped.
void InitLogger(std::string_view moduleName, std::shared_ptr<LineLogger> logger,
                bool splitLogLines);

// Hands a finished message to the chosen output routine. The public functions below call
// it; `where` is the position of their caller.
void Emit(Severity severity, std::string text, const std::source_location& where);

// The plain forms take any operands: Error("Failed to read: ", err). Each records the
// position of the code that called it.
#define ZRM_LOGGING_PLAIN(Name, Sev)                                                     \
  template <typename... Ts>                                                              \
  struct Name {                                                                          \
    explicit Name(const Ts&... operands,                                                 \
                  const std::source_location& where = std::source_location::current()) { \
      Emit(Sev, Sprint(operands...), where);                                             \
    }                                                                                    \
  };                                                                                     \
  template <typename... Ts>                                                              \
  Name(const Ts&...) -> Name<Ts...>;

// The formatted forms take a printf-style format: Errorf("Invalid URL %s: %v", url, err).
#define ZRM_LOGGING_FORMATTED(Name, Sev)                                                 \
  template <typename... Ts>                                                              \
  struct Name {                                                                          \
    explicit Name(std::string_view format, const Ts&... operands,                        \
                  const std::source_location& where = std::source_location::current()) { \
      Emit(Sev, Sprintf(format, operands...), where);                                    \
    }                                                                                    \
  };                                                                                     \
  template <typename... Ts>                                                              \
  Name(std::string_view, const Ts&...) -> Name<Ts...>;

ZRM_LOGGING_PLAIN(Error, Severity::Error)
ZRM_LOGGING_PLAIN(Warning, Severity::Warning)
ZRM_LOGGING_PLAIN(Notice, Severity::Notice)
ZRM_LOGGING_PLAIN(Info, Severity::Info)
ZRM_LOGGING_PLAIN(Debug, Severity::Debug)
ZRM_LOGGING_FORMATTED(Errorf, Severity::Error)
ZRM_LOGGING_FORMATTED(Warningf, Severity::Warning)
ZRM_LOGGING_FORMATTED(Noticef, Severity::Notice)
ZRM_LOGGING_FORMATTED(Infof, Severity::Info)
ZRM_LOGGING_FORMATTED(Debugf, Severity::Debug)

#undef ZRM_LOGGING_PLAIN
#undef ZRM_LOGGING_FORMATTED

}  // namespace logging
