#include "common/thread.hpp"

#include <system_error>
#include <utility>

#include <pthread.h>

namespace common {

void SetThreadName(std::string_view name) {
  // The kernel's limit is 16 bytes with the terminator; a longer name is refused, not cut.
  const std::string shortName(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), shortName.c_str());
}

Result<std::thread> StartThread(std::string name, std::function<void()> fn) {
  try {
    return std::thread([name, fn = std::move(fn)] {
      SetThreadName(name);
      fn();
    });
  } catch (const std::system_error& e) {
    return Error(std::string("cannot start thread ") + name + ": " + e.what());
  }
}

}  // namespace common
