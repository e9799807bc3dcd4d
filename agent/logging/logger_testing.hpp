#pragma once

// Hooks for the tests of this library; nothing in the agent calls them.

#include <chrono>
#include <string>

namespace logging {

// Forgets what InitLogger chose, so messages are dropped again, and restores the system log
// path and the pause between attempts.
void ResetLoggerForTest();

// Makes InitLogger look for the system log at `path` and wait `retryPause` after each failed
// attempt, instead of /dev/log and 1 second.
void SetSyslogTargetForTest(std::string path, std::chrono::milliseconds retryPause);

}  // namespace logging
