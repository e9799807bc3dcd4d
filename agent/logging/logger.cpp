#include "logging/logger.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <unistd.h>

#include "logging/logger_testing.hpp"
#include "logging/source_position.hpp"
#include "logging/syslog_writer.hpp"

namespace logging {
namespace {

constexpr std::size_t maxCharacterForSyslog = 200;
constexpr int kOpenAttempts = 3;
constexpr const char* kDefaultSyslogPath = "/dev/log";
constexpr std::chrono::milliseconds kDefaultRetryPause{1000};

struct Outputs;
using OutputRoutine = void (*)(const Outputs&, Severity, std::string_view,
                               const std::source_location&);

void logMessage(const Outputs& out, Severity severity, std::string_view text,
                const std::source_location& where);

// What InitLogger chose. Never changed once published, so a message in flight keeps using
// the outputs it started with.
struct Outputs {
  std::unique_ptr<SyslogWriter> sysLog;
  std::shared_ptr<LineLogger> lineLogger;
  OutputRoutine route = logMessage;
};

struct LoggerState {
  std::mutex lock;
  std::shared_ptr<const Outputs> outputs;  // none before InitLogger: messages are dropped
  std::string syslogPath = kDefaultSyslogPath;
  std::chrono::milliseconds retryPause = kDefaultRetryPause;
};

// Never destroyed: detached tasks may still log while the process exits.
LoggerState& state() {
  static auto* s = new LoggerState();
  return *s;
}

void logMessage(const Outputs& out, Severity severity, std::string_view text,
                const std::source_location& where) {
  if (out.sysLog) {
    std::string line;
    line.reserve(text.size() + 32);
    AppendSourcePosition(line, where);
    line += ' ';
    line += text;
    // A message the daemon will not take even after a reconnect has nowhere else to go.
    (void)out.sysLog->Write(severity, line);
  } else if (out.lineLogger) {
    out.lineLogger->Output(text, where);
  }
}

// Long texts go out in pieces that a system log line holds. The cuts fall on byte
// positions, even inside a multi-byte character.
void printSplitLog(const Outputs& out, Severity severity, std::string_view text,
                   const std::source_location& where) {
  if (text.size() <= maxCharacterForSyslog) {
    logMessage(out, severity, text, where);
    return;
  }
  logMessage(out, severity, "*Start -->", where);
  while (text.size() > maxCharacterForSyslog) {
    const std::string piece = " -- " + std::string(text.substr(0, maxCharacterForSyslog)) + " -- ";
    logMessage(out, severity, piece, where);
    text.remove_prefix(maxCharacterForSyslog);
  }
  logMessage(out, severity, std::string(text) + " <-- END*", where);
}

void publish(std::shared_ptr<const Outputs> next) {
  const std::lock_guard lock(state().lock);
  state().outputs = std::move(next);
}

}  // namespace

void InitLogger(std::string_view moduleName, std::shared_ptr<LineLogger> logger,
                bool splitLogLines) {
  auto next = std::make_shared<Outputs>();
  if (splitLogLines) {
    next->route = printSplitLog;
  }
  if (logger) {
    next->lineLogger = std::move(logger);
    publish(std::move(next));
    return;
  }

  std::string path;
  std::chrono::milliseconds pause{};
  {
    const std::lock_guard lock(state().lock);
    path = state().syslogPath;
    pause = state().retryPause;
  }
  common::Error lastError;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    auto writer = SyslogWriter::Open(path, std::string(moduleName), Severity::Notice);
    if (writer) {
      next->sysLog = std::move(writer).value();
      publish(std::move(next));
      return;
    }
    lastError = writer.error();
    std::this_thread::sleep_for(pause);
  }

  // Standard error, dated like every other line a daemon prints there.
  LineLogger(STDERR_FILENO, "", LineLogger::kDate | LineLogger::kTime)
      .Output(Sprintf("Failed to create a new logger: %v", lastError),
              std::source_location::current());
  next->lineLogger =
      std::make_shared<LineLogger>(STDOUT_FILENO, std::string(moduleName),
                                   LineLogger::kDate | LineLogger::kTime | LineLogger::kShortFile);
  publish(std::move(next));
}

void Emit(Severity severity, std::string text, const std::source_location& where) {
  std::shared_ptr<const Outputs> out;
  {
    const std::lock_guard lock(state().lock);
    out = state().outputs;
  }
  if (out) {
    out->route(*out, severity, text, where);
  }
}

void ResetLoggerForTest() {
  const std::lock_guard lock(state().lock);
  state().outputs.reset();
  state().syslogPath = kDefaultSyslogPath;
  state().retryPause = kDefaultRetryPause;
}

void SetSyslogTargetForTest(std::string path, std::chrono::milliseconds pause) {
  const std::lock_guard lock(state().lock);
  state().syslogPath = std::move(path);
  state().retryPause = pause;
}

}  // namespace logging
