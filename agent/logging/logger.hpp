#pragma once

#include <array>
#include <concepts>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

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
  std::mutex mu_;  // one line at a time, so lines from several threads never interleave
};

// Chooses where messages go. With `logger`, every message goes to it and the system log is
// not used; otherwise the system log (facility syslog, tag `moduleName`), falling back to a
// line logger on standard output when the system log cannot be reached in 3 attempts.
// `splitLogLines` writes texts over 200 bytes as several messages. Call once, before any
// other thread logs; messages logged before it are dropped.
void InitLogger(std::string_view moduleName, std::shared_ptr<LineLogger> logger,
                bool splitLogLines);

// Hands a finished message to the chosen output routine. The public functions below call
// it; `where` is the position of their caller. Dropped before InitLogger.
void Emit(Severity severity, std::string text, const std::source_location& where);

// The first operand of a plain form together with the position of the call. A default argument
// is evaluated where the call is written, so converting the first operand records the caller's
// position: a position parameter cannot follow a deduced operand pack, and class templates in
// place of functions would turn `Error(err);` into a declaration of `err`.
struct FirstOperand {
  template <typename T>
  FirstOperand(const T& operand,  // NOLINT(google-explicit-constructor)
               const std::source_location& at = std::source_location::current())
      : arg(operand), where(at) {}
  FormatArg arg;
  std::source_location where;
};

// The format of a formatted form together with the position of the call, for the same reason.
struct FormatString {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view> FormatString(  // NOLINT
      const S& format, const std::source_location& at = std::source_location::current())
      : text(format), where(at) {}
  std::string_view text;
  std::source_location where;
};

namespace detail {

template <typename... Ts>
void EmitPlain(Severity severity, FirstOperand&& first, const Ts&... rest) {
  const std::array<FormatArg, 1 + sizeof...(Ts)> args{std::move(first.arg), FormatArg(rest)...};
  Emit(severity, SprintArgs(args.data(), args.size()), first.where);
}

template <typename... Ts>
void EmitFormatted(Severity severity, const FormatString& format, const Ts&... operands) {
  Emit(severity, Sprintf(format.text, operands...), format.where);
}

}  // namespace detail

// The plain forms take one or more operands of any kind: Error("Failed to read: ", err).
template <typename... Ts>
void Error(FirstOperand first, const Ts&... rest) {
  detail::EmitPlain(Severity::Error, std::move(first), rest...);
}
template <typename... Ts>
void Warning(FirstOperand first, const Ts&... rest) {
  detail::EmitPlain(Severity::Warning, std::move(first), rest...);
}
template <typename... Ts>
void Notice(FirstOperand first, const Ts&... rest) {
  detail::EmitPlain(Severity::Notice, std::move(first), rest...);
}
template <typename... Ts>
void Info(FirstOperand first, const Ts&... rest) {
  detail::EmitPlain(Severity::Info, std::move(first), rest...);
}
template <typename... Ts>
void Debug(FirstOperand first, const Ts&... rest) {
  detail::EmitPlain(Severity::Debug, std::move(first), rest...);
}

// The formatted forms take a printf-style format: Errorf("Invalid URL %s: %v", url, err).
template <typename... Ts>
void Errorf(FormatString format, const Ts&... operands) {
  detail::EmitFormatted(Severity::Error, format, operands...);
}
template <typename... Ts>
void Warningf(FormatString format, const Ts&... operands) {
  detail::EmitFormatted(Severity::Warning, format, operands...);
}
template <typename... Ts>
void Noticef(FormatString format, const Ts&... operands) {
  detail::EmitFormatted(Severity::Notice, format, operands...);
}
template <typename... Ts>
void Infof(FormatString format, const Ts&... operands) {
  detail::EmitFormatted(Severity::Info, format, operands...);
}
template <typename... Ts>
void Debugf(FormatString format, const Ts&... operands) {
  detail::EmitFormatted(Severity::Debug, format, operands...);
}

}  // namespace logging
