// The system's host name calls. The host name belongs to the process's UTS namespace: the
// process tests and ./run start the daemon in a namespace of its own.
#include <unistd.h>

#include "gateway/vuvivi.h"
#include "objects/network.hpp"

int eips_sys_gethostname(char* name, std::size_t cap) {
  return gethostname(name, cap);
}

// On a lab PC the stand-in platform library decides: no client on the network may rename the
// PC unless the tests' opt-in says so.
int eips_sys_sethostname(const char* name, std::size_t length) {
  if (vuviviLabSetHostName != nullptr) {
    return vuviviLabSetHostName(name, length);
  }
  return sethostname(name, length);
}
