// The system's host name calls. The host name belongs to the process's UTS namespace: the
// process tests and ./run start the daemon in a namespace of its own.
#include <unistd.h>

#include "objects/network.hpp"

int eips_sys_gethostname(char* name, std::size_t cap) {
  return gethostname(name, cap);
}

int eips_sys_sethostname(const char* name, std::size_t length) {
  return sethostname(name, length);
}
