#include "main/thread_stack.hpp"

#include <string>

#include <pthread.h>

#include "common/files.hpp"

namespace agent {

common::Error SetThreadStackSize(std::size_t size) {
  pthread_attr_t attr;
  if (int err = pthread_getattr_default_np(&attr); err != 0) {
    return common::Error("pthread_getattr_default_np: " + common::ErrnoText(err));
  }
  int err = pthread_attr_setstacksize(&attr, size);
  if (err == 0) {
    err = pthread_setattr_default_np(&attr);
  }
  pthread_attr_destroy(&attr);
  if (err != 0) {
    return common::Error("setting the thread stack size: " + common::ErrnoText(err));
  }
  return {};
}

}  // namespace agent
