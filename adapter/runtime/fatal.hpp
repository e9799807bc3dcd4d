#pragma once

// Start-up cannot go on (a socket or timer could not be made): reports the routine and the
// step that failed and ends the process with status 1.
[[noreturn]] void eips_fatal(const char* routine, int step);
