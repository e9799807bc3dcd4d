#include "main/thread_stack.hpp"

#include <cstring>
#include <string>

#include <pthread.h>

namespace agent {

common::Error SetThreadStackSize(std::size_t size) {
  pthread_attr_t attr;
  if (int err = pthread_getattr_default_np(&attr); err != 0) {
    return common::Error(std::string("pthread_getattr_default_np: ") + std::strerror(err));
  }
  int err = pthread_attr_setstacksize(&attr, size);
  if (err == 0) {
    err = pthread_setattr_default_np(&attr);
  }
  pthread_attr_destroy(&attr);
  if (err != 0) {
    return common::Error(std::string("setting the thread stack size: ") + std::strerror(err));
  }
  return {};
}

}  // namespace agent
