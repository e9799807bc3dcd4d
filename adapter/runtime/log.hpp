#pragma once

// The adapter's log: one line per event to the system log (the socket /dev/log, under
// DEVICE_ROOT when that is set; facility daemon, tag "zrm20eip" with the pid), or to standard
// error while no system log listens. A send never waits: the adapter serves the network from
// one thread, and a stalled log daemon must not stall it.
//
// Lines at LOG_DEBUG (the per-request traces) are kept only when debugging is on. Lines are
// rate-limited, so that a peer repeating a refused request cannot flood the log: a burst of
// kLogBurst lines, then kLogPerSecond a second; what is dropped is counted and the count is
// logged before the next line that passes.

#include <cstdint>

#include <syslog.h>  // the priorities: LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG

inline constexpr unsigned kLogBurst = 50;
inline constexpr unsigned kLogPerSecond = 10;

// Opens the log; `debug` keeps the LOG_DEBUG lines.
void eips_logOpen(bool debug);
void eips_logClose();
bool eips_logDebug();

// One line, rate-limited.
void eips_log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One line that always passes: start, stop and fatal errors.
void eips_logAlways(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Lines dropped by the rate limit since the log was opened.
std::uint64_t eips_logSuppressed();

// For tests: every line that passes goes to `sink` (the text alone) instead of the system log;
// nullptr restores it.
using LogSink = void (*)(int priority, const char* text);
void eips_logSetSink(LogSink sink);
