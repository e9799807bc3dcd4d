#include "runtime/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include "runtime/log.hpp"

void eips_fatal(const char* routine, int step) {
  std::printf("FATAL: %s failed at step %d\n", routine, step);
  std::fflush(stdout);
  eips_logAlways(LOG_CRIT, "fatal: %s failed at step %d", routine, step);
  std::exit(1);
}
