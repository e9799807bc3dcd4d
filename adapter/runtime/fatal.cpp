#include "runtime/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include <syslog.h>

void eips_fatal(const char* routine, int step) {
  std::printf("FATAL: %s failed at step %d\n", routine, step);
  std::fflush(stdout);
  syslog(LOG_CRIT, "fatal: %s failed at step %d", routine, step);
  std::exit(1);
}
