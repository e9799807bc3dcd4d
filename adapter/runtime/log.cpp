#include "runtime/log.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "runtime/device_path.hpp"

namespace {

constexpr const char* kTag = "zrm20eip";
constexpr int kFacility = LOG_DAEMON;
constexpr std::uint64_t kNsPerToken = 1000000000ULL / kLogPerSecond;

int g_fd = -1;
LogSink g_sink = nullptr;
sockaddr_un g_address{};
bool g_haveAddress = false;
bool g_debug = false;
unsigned g_tokens = kLogBurst;
std::uint64_t g_lastRefillNs = 0;
std::uint64_t g_suppressed = 0;        // since the open
std::uint64_t g_suppressedUnsaid = 0;  // not yet reported

std::uint64_t nowNs() {
  timespec ts{};
  (void)clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

bool connectLog() {
  if (!g_haveAddress) {
    return false;
  }
  if (g_fd < 0) {
    g_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (g_fd < 0) {
      return false;
    }
  }
  if (connect(g_fd, reinterpret_cast<const sockaddr*>(&g_address), sizeof g_address) != 0) {
    (void)close(g_fd);
    g_fd = -1;
    return false;
  }
  return true;
}

// To the system log when it listens (one reconnect after it went away), else to standard error.
void emit(int priority, const char* text) {
  if (g_sink != nullptr) {
    g_sink(priority, text);
    return;
  }
  char line[1100];
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  (void)localtime_r(&t, &tm);
  char stamp[32];
  (void)std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  const int n = std::snprintf(line, sizeof line, "<%d>%s %s[%ld]: %s", kFacility | priority, stamp,
                              kTag, static_cast<long>(getpid()), text);
  const std::size_t len =
      n < 0 ? 0
            : (static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n)
                                                         : sizeof line - 1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (g_fd < 0 && !connectLog()) {
      break;
    }
    if (send(g_fd, line, len, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
      return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      ++g_suppressed;  // the log daemon is behind: drop rather than wait
      ++g_suppressedUnsaid;
      return;
    }
    (void)close(g_fd);
    g_fd = -1;
  }
  std::fprintf(stderr, "%s: %s\n", kTag, text);
}

bool takeToken() {
  const std::uint64_t now = nowNs();
  if (g_lastRefillNs == 0) {
    g_lastRefillNs = now;
  }
  const std::uint64_t earned = (now - g_lastRefillNs) / kNsPerToken;
  if (earned > 0) {
    g_tokens =
        earned >= kLogBurst - g_tokens ? kLogBurst : g_tokens + static_cast<unsigned>(earned);
    g_lastRefillNs += earned * kNsPerToken;
  }
  if (g_tokens == 0) {
    return false;
  }
  --g_tokens;
  return true;
}

void reportSuppressed() {
  if (g_suppressedUnsaid == 0) {
    return;
  }
  char text[96];
  std::snprintf(text, sizeof text, "%llu log lines suppressed (more than %u a second)",
                static_cast<unsigned long long>(g_suppressedUnsaid), kLogPerSecond);
  g_suppressedUnsaid = 0;
  emit(LOG_WARNING, text);
}

void vlog(bool limited, int priority, const char* format, va_list args) {
  if (priority == LOG_DEBUG && !g_debug) {
    return;
  }
  if (limited && !takeToken()) {
    ++g_suppressed;
    ++g_suppressedUnsaid;
    return;
  }
  reportSuppressed();
  char text[1024];
  (void)std::vsnprintf(text, sizeof text, format, args);
  emit(priority, text);
}

}  // namespace

void eips_logOpen(bool debug) {
  g_debug = debug;
  g_tokens = kLogBurst;
  g_lastRefillNs = 0;
  g_suppressed = 0;
  g_suppressedUnsaid = 0;
  g_address = sockaddr_un{};
  g_address.sun_family = AF_UNIX;
  g_haveAddress = eips_devicePath("/dev/log", g_address.sun_path, sizeof g_address.sun_path);
  (void)connectLog();
}

void eips_logClose() {
  reportSuppressed();
  if (g_fd >= 0) {
    (void)close(g_fd);
    g_fd = -1;
  }
}

bool eips_logDebug() {
  return g_debug;
}

void eips_log(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(true, priority, format, args);
  va_end(args);
}

void eips_logAlways(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(false, priority, format, args);
  va_end(args);
}

void eips_logSetSink(LogSink sink) {
  g_sink = sink;
}

std::uint64_t eips_logSuppressed() {
  return g_suppressed;
}
